#include "engine/labels/label.h"

namespace jprov::engine::labels {
namespace {

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ^[a-zA-Z0-9]([-a-zA-Z0-9. ]*[a-zA-Z0-9+-])?$ (names and values).
bool validName(std::string_view s) {
  if (s.empty() || !isAlnum(s.front())) return false;
  if (s.size() == 1) return true;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    char c = s[i];
    if (!isAlnum(c) && c != '-' && c != '.' && c != ' ') return false;
  }
  char last = s.back();
  return isAlnum(last) || last == '+' || last == '-';
}

// ^(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?$ (key prefixes; may be empty).
bool validPrefix(std::string_view s) {
  if (s.empty()) return true;
  if (!isAlnum(s.front()) || !isAlnum(s.back())) return false;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    char c = s[i];
    if (!isAlnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

core::Error fail(const char* what, std::string_view text) {
  std::string msg(what);
  msg += " '";
  msg += text;
  msg += "'";
  return core::Error::New(std::move(msg));
}

}  // namespace

std::string AsString(std::string_view key, std::string_view value) {
  std::string out(key);
  if (!value.empty()) {
    out += '=';
    out += value;
  }
  return out;
}

core::Result<KeyValue> ParseLabel(std::string_view label) {
  auto parts = split(label, '=');
  if (parts.size() > 2) return fail("invalid label", label);
  std::string_view key = parts[0];
  std::string_view value = parts.size() == 2 ? parts[1] : std::string_view();
  if (!value.empty() && !validName(value)) return fail("invalid label value", value);

  auto keyParts = split(key, '/');
  if (keyParts.size() == 1) {
    if (!validName(key)) return fail("invalid label key", key);
  } else if (keyParts.size() == 2) {
    if (!validPrefix(keyParts[0])) return fail("invalid label key prefix", keyParts[0]);
    if (!validName(keyParts[1])) return fail("invalid label key suffix", keyParts[1]);
  } else {
    return fail("invalid label key", key);
  }
  return KeyValue{std::string(key), std::string(value)};
}

ParseLabelsResult ParseLabels(const std::vector<std::string>& labels) {
  ParseLabelsResult out{{}, core::Error()};
  std::string errs;
  bool failed = false;
  for (const auto& l : labels) {
    auto kv = ParseLabel(l);
    if (!kv.ok()) {
      if (failed) errs += ' ';
      errs += kv.error().message();
      failed = true;
      continue;
    }
    out.labels[kv->key].push_back(kv->value);
  }
  if (failed) out.err = core::Error::New("failed parsing, errors [" + errs + "]");
  return out;
}

}  // namespace jprov::engine::labels
