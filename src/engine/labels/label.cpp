/*
 * Splits labels into key and value, checks their characters and groups the values by key.
 * ParseLabels calls ParseLabel for each entry, which cuts first at "=" and then at "/", and passes
 * the pieces to ValidName and ValidPrefix. The pieces are views into the caller's text until
 * ParseLabel copies them into the KeyValue it returns.
 */
#include "engine/labels/label.h"

namespace jprov::engine::labels {
namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ^[a-zA-Z0-9]([-a-zA-Z0-9. ]*[a-zA-Z0-9+-])?$ (names and values).
bool ValidName(std::string_view s) {
  if (s.empty() || !IsAlnum(s.front())) return false;
  if (s.size() == 1) return true;
  // The loop leaves out both ends, which have rules of their own. "11+" passes because "+" is
  // allowed last, but "1+1" does not.
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    char c = s[i];
    if (!IsAlnum(c) && c != '-' && c != '.' && c != ' ') return false;
  }
  char last = s.back();
  return IsAlnum(last) || last == '+' || last == '-';
}

// ^(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?$ (key prefixes; may be empty).
bool ValidPrefix(std::string_view s) {
  if (s.empty()) return true;
  if (!IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    char c = s[i];
    if (!IsAlnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// Empty pieces are kept, so n separators give n + 1 parts. Even an empty string yields one part,
// which makes parts[0] valid in ParseLabel.
std::vector<std::string_view> Split(std::string_view s, char sep) {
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

core::Error Fail(const char* what, std::string_view text) {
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
  auto parts = Split(label, '=');
  if (parts.size() > 2) return Fail("invalid label", label);
  std::string_view key = parts[0];
  std::string_view value = parts.size() == 2 ? parts[1] : std::string_view();
  // An empty value is accepted, so "a=" parses the same as "a".
  if (!value.empty() && !ValidName(value)) return Fail("invalid label value", value);

  auto key_parts = Split(key, '/');
  if (key_parts.size() == 1) {
    if (!ValidName(key)) return Fail("invalid label key", key);
  } else if (key_parts.size() == 2) {
    // "/name" passes, because a prefix may be empty, but "prefix/" fails on its empty suffix.
    if (!ValidPrefix(key_parts[0])) return Fail("invalid label key prefix", key_parts[0]);
    if (!ValidName(key_parts[1])) return Fail("invalid label key suffix", key_parts[1]);
  } else {
    return Fail("invalid label key", key);
  }
  return KeyValue{std::string(key), std::string(value)};
}

ParseLabelsResult ParseLabels(const std::vector<std::string>& labels) {
  ParseLabelsResult out{{}, core::Error()};
  std::string errs;
  bool failed = false;
  // A bad label adds its message and the loop goes on. "a=1" and "a=2" together give a -> [1, 2],
  // duplicates included.
  for (const auto& l : labels) {
    auto kv = ParseLabel(l);
    if (!kv.Ok()) {
      if (failed) errs += ' ';
      errs += kv.Error().Message();
      failed = true;
      continue;
    }
    out.labels[kv->key].push_back(kv->value);
  }
  if (failed) out.err = core::Error::New("failed parsing, errors [" + errs + "]");
  return out;
}

}  // namespace jprov::engine::labels
