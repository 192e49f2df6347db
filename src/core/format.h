// Number and text forms shared by the logger, JSON-RPC ids and progress tokens.
#pragma once

#include <string>
#include <string_view>

namespace jprov::core {

// A double as "%v"/"%g" write it: shortest round-trip digits, exponent form when the
// decimal exponent is below -4 or at least 6 (2500000 -> "2.5e+06", 0.5 -> "0.5", 3 -> "3").
std::string FormatFloat(double v);

// True when s is valid UTF-8.
bool ValidUTF8(std::string_view s);

}  // namespace jprov::core
