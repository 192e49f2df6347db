/*
 * Parses text into an nlohmann tree, turning blank input and the library's exceptions into error
 * results for the caller.
 */
#include "jsonrpc2/json.h"

namespace jprov::jsonrpc2 {

core::Result<nlohmann::json> ParseJSON(std::string_view text) {
  if (jsontext::SkipSpace(text, 0) == text.size()) return ErrUnexpectedEndOfJSON();
  try {
    return nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return core::Error::New(e.what());
  }
}

}  // namespace jprov::jsonrpc2
