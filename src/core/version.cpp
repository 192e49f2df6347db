#include "core/version.h"

#include <algorithm>
#include <charconv>

#include "core/strings.h"

namespace jprov::core {
namespace {

bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
}

Error Malformed(std::string_view text) {
  std::string msg = "malformed version: \"";
  msg.append(text);
  msg.push_back('"');
  return Error::New(std::move(msg));
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsDigit(c)) return false;
  return true;
}

// Compares two dot-separated pre-release texts; neither is empty.
int ComparePrerelease(std::string_view a, std::string_view b) {
  while (true) {
    if (a.empty() && b.empty()) return 0;
    if (a.empty()) return -1;
    if (b.empty()) return 1;
    auto da = a.find('.'), db = b.find('.');
    std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    a = da == std::string_view::npos ? std::string_view() : a.substr(da + 1);
    b = db == std::string_view::npos ? std::string_view() : b.substr(db + 1);
    bool na = AllDigits(ia), nb = AllDigits(ib);
    int c = 0;
    if (na && nb) {
      // Compare as integers of any length: strip leading zeros, then length, then bytes.
      auto strip = [](std::string_view s) {
        size_t i = 0;
        while (i + 1 < s.size() && s[i] == '0') ++i;
        return s.substr(i);
      };
      ia = strip(ia);
      ib = strip(ib);
      if (ia.size() != ib.size())
        c = ia.size() < ib.size() ? -1 : 1;
      else
        c = ia.compare(ib);
    } else if (na != nb) {
      c = na ? -1 : 1;
    } else {
      c = ia.compare(ib);
    }
    if (c != 0) return c < 0 ? -1 : 1;
  }
}

}  // namespace

Result<Version> ParseVersion(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  Version v;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return Malformed(text);
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(s.data() + start, s.data() + i, n);
    if (ec != std::errc() || p != s.data() + i) return Malformed(text);
    v.segments.push_back(n);
    if (i < s.size() && s[i] == '.') {
      ++i;
      continue;
    }
    break;
  }
  if (i < s.size() && s[i] == '-') {
    size_t start = ++i;
    while (i < s.size() && s[i] != '+') {
      if (!IsIdentChar(s[i])) return Malformed(text);
      ++i;
    }
    if (i == start) return Malformed(text);
    v.prerelease.assign(s.substr(start, i - start));
  }
  if (i < s.size() && s[i] == '+') {
    size_t start = ++i;
    while (i < s.size()) {
      if (!IsIdentChar(s[i])) return Malformed(text);
      ++i;
    }
    if (i == start) return Malformed(text);
    v.metadata.assign(s.substr(start));
  }
  if (i != s.size()) return Malformed(text);
  return v;
}

int CompareVersions(const Version& a, const Version& b) {
  size_t n = std::max(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = i < a.segments.size() ? a.segments[i] : 0;
    uint64_t y = i < b.segments.size() ? b.segments[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.prerelease.empty() && b.prerelease.empty()) return 0;
  if (a.prerelease.empty()) return 1;
  if (b.prerelease.empty()) return -1;
  return ComparePrerelease(a.prerelease, b.prerelease);
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto zero = [] { return Version{{0}, {}, {}}; };
  auto pa = ParseVersion(a);
  auto pb = ParseVersion(b);
  return CompareVersions(pa.Ok() ? pa.Value() : zero(), pb.Ok() ? pb.Value() : zero());
}

}  // namespace jprov::core
