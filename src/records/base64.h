// Standard Base64 (RFC 4648, with padding), the form byte strings take in JSON and in
// google.protobuf.Struct. Pure functions; no thread rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace jprov::provider {

std::string Base64Encode(std::string_view bytes);
std::string Base64Encode(const std::vector<uint8_t>& bytes);
// Strict decoding (padding required); line feeds and carriage returns are skipped.
core::Result<std::string> Base64Decode(std::string_view text);

}  // namespace jprov::provider
