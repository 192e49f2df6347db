// Small character and text helpers shared by the parsers of outside text. ASCII only: the
// formats they read (versions, label selectors, JSON numbers, tool output) define their blanks and
// digits in ASCII, whatever the locale says.
#pragma once

#include <string_view>

namespace jprov::core {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The name of an XML element without its namespace prefix ("m:settings" -> "settings").
constexpr std::string_view XmlLocalName(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace jprov::core
