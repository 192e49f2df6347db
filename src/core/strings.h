// Small character helpers shared by the parsers of outside text; TrimSpace and the UTF-8
// clean-ups live in core/format.h. ASCII only: the formats they read (versions, label
// selectors, JSON numbers, XML names) define their digits in ASCII, whatever the locale says.
#pragma once

#include <string_view>

namespace jprov::core {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The name of an XML element without its namespace prefix ("m:settings" -> "settings").
constexpr std::string_view XmlLocalName(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace jprov::core
