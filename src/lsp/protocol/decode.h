// Helpers for decoding LSP records from nlohmann::json with the rules of the wire: a member
// that is absent or null leaves the field as it is, unknown members are ignored, and a member
// of the wrong kind fails with a text naming it ("cannot unmarshal string into
// Position.line of type uint32").
// Thread rules: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace jprov::lsp::protocol::detail {

using nlohmann::json;

const char* KindName(const json& v);
core::Error TypeError(const json& v, std::string_view where, std::string_view type);

// Reads members of one JSON object that belongs to the record named `record`.
class Members {
 public:
  Members(const json& obj, std::string_view record) : obj_(obj), record_(record) {}

  core::Error Str(const char* key, std::string& out) const;
  core::Error U32(const char* key, uint32_t& out) const;
  core::Error I32(const char* key, int32_t& out) const;
  core::Error Boolean(const char* key, bool& out) const;
  core::Error Any(const char* key, json& out) const;
  core::Error U32List(const char* key, std::vector<uint32_t>& out) const;
  // The member when present and not null, else nullptr.
  const json* Find(const char* key) const;
  std::string Where(const char* key) const;

 private:
  const json& obj_;
  std::string_view record_;
};

// For a whole value: null is fine (nothing to do), an object is required otherwise.
core::Error ExpectObject(const json& v, std::string_view where, std::string_view type);

}  // namespace jprov::lsp::protocol::detail
