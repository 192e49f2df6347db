// A pull cursor over JSON text that has already been validated: decoders walk the text once,
// straight into records, without building a tree. Positions can be saved and restored, which
// is how union members try one alternative after another.
// Thread rules: a cursor is used by one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "jsonrpc2/json_text.h"

namespace jprov::lsp::protocol::detail {

using jsonrpc2::jsontext::Kind;

class Cursor {
 public:
  explicit Cursor(std::string_view validated) : s_(validated) {}

  size_t pos() const { return i_; }
  void reset(size_t pos) { i_ = pos; }

  // The kind of the next value.
  Kind peek();
  // Skips the next value and returns its text.
  std::string_view take();
  // Consumes '{'; then nextMember gives each key (false, and the '}' consumed, at the end).
  void beginObject();
  bool nextMember(std::string_view& key, std::string& scratch);
  // Consumes '['; then nextElement is true before each element.
  void beginArray();
  bool nextElement();

  std::string readString();
  std::string_view readNumber() { return take(); }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// "cannot unmarshal <kind>[ <number>] into <where> of type <type>".
core::Error TypeError(Kind kind, std::string_view text, std::string_view where,
                      std::string_view type);

// Members of the common kinds; null leaves out untouched. On failure the cursor is left
// somewhere inside the value.
core::Error ReadString(Cursor& c, std::string_view where, std::string& out);
core::Error ReadU32(Cursor& c, std::string_view where, uint32_t& out);

}  // namespace jprov::lsp::protocol::detail
