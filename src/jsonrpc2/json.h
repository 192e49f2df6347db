// Typed params and results over nlohmann::json. Kept apart from conn.h so that only code that
// encodes or decodes typed values pulls in the JSON library.
//
// Marshal(v) encodes with nlohmann::ordered_json, so records whose to_json writes members in
// a fixed order keep it (plain nlohmann::json objects keep their sorted keys). Unmarshal(text,
// out) is the customisation point of decoding: a type may bring its own overload (found by
// argument-dependent lookup), otherwise nlohmann's from_json is used.
// Thread rules: pure functions.
#pragma once

#include <exception>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "jsonrpc2/conn.h"
#include "jsonrpc2/json_text.h"

namespace jprov::jsonrpc2 {

// A value as JSON text. Invalid UTF-8 in strings is written as U+FFFD.
template <class T>
core::Result<RawJSON> Marshal(const T& value) {
  try {
    nlohmann::ordered_json j = value;
    return RawJSON(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  } catch (const std::exception& e) {
    return core::Error::New(e.what());
  }
}

// Parses text (one JSON value; empty text is "unexpected end of JSON input").
core::Result<nlohmann::json> ParseJSON(std::string_view text);

template <class T>
core::Error Unmarshal(std::string_view text, T& out) {
  auto j = ParseJSON(text);
  if (!j.Ok()) return j.Error();
  try {
    j.Value().get_to(out);
  } catch (const std::exception& e) {
    return core::Error::New(e.what());
  }
  return core::Error();
}

// The same for text already validated (the result of a decoded message): a type may bring an
// overload that does not check it again (an answer of many megabytes was scanned twice).
template <class T>
core::Error UnmarshalValidated(std::string_view validated, T& out) {
  return Unmarshal(validated, out);
}

// AsyncCall::Await with the result decoded into *out (a type with an Unmarshal overload or a
// nlohmann from_json): "json.Unmarshal error: %w" when it does not fit or is missing.
template <class T>
core::Error Await(AsyncCall& call, const core::Context& ctx, T* out) {
  return call.AwaitWith(ctx, [out](std::string_view text) -> core::Error {
    if (!out) return core::Error();
    return UnmarshalValidated(text, *out);  // a decoded message's result
  });
}

}  // namespace jprov::jsonrpc2
