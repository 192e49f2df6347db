// JSON kept as text: the params and results of messages travel as RawJSON so that a caller
// decodes them into the type it chooses, once. The scanner here validates and walks JSON text
// without building a tree; it is iterative and caps nesting at kMaxJSONDepth.
// Thread rules: RawJSON is immutable and may be shared between threads; the functions are pure.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace jprov::jsonrpc2 {

// Deeper nesting is refused: nothing the language server sends comes close, and a bounded depth
// keeps every later recursive walk (decoding, printing) safe.
inline constexpr int kMaxJSONDepth = 1000;

// A JSON text, or nothing (empty). Copies share the bytes; a RawJSON cut from a received
// message keeps that message's body alive instead of copying it.
class RawJSON {
 public:
  RawJSON() = default;
  explicit RawJSON(std::string text);
  RawJSON(std::shared_ptr<const std::string> buf, size_t offset, size_t size);

  std::string_view View() const {
    return buf_ ? std::string_view(*buf_).substr(off_, len_) : std::string_view();
  }
  std::string Str() const { return std::string(View()); }
  bool empty() const { return len_ == 0; }

  friend bool operator==(const RawJSON& a, const RawJSON& b) { return a.View() == b.View(); }

 private:
  std::shared_ptr<const std::string> buf_;
  size_t off_ = 0;
  size_t len_ = 0;
};

// "unexpected end of JSON input": what decoding an empty or truncated text gives.
const core::Error& ErrUnexpectedEndOfJSON();

// Checks that text is exactly one JSON value, with optional white space around it.
core::Error ValidateJSON(std::string_view text);

// Validates text and returns it without insignificant white space.
core::Result<std::string> CompactJSON(std::string_view text);
// The same appended to out; out is unchanged on an error.
core::Error AppendCompactJSON(std::string& out, std::string_view text);
// Validates text and tells whether it is compact already (no insignificant white space), so
// that it can be sent as it is.
core::Result<bool> IsCompactJSON(std::string_view text);

// Calls fn with the text of each element of the JSON array in text, in order; stops at the
// first error fn returns. Fails when text is not a valid array.
core::Error ForEachArrayElement(std::string_view text,
                                const std::function<core::Error(std::string_view)>& fn);

// Appends s as a JSON string literal. Invalid UTF-8 is written as U+FFFD so the output is
// always valid JSON.
void AppendJSONString(std::string& out, std::string_view s);

namespace jsontext {

// Low-level pieces shared by the message decoder. Offsets index into the text given.
enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
// "null", "bool", "number", "string", "array", "object": for error texts.
const char* KindName(Kind k);

size_t SkipSpace(std::string_view s, size_t i);
// Scans one complete value starting at s[i] (no leading white space); *end gets the offset
// just past it.
core::Error ScanValue(std::string_view s, size_t i, size_t* end);
// Past the value that starts at i in text already validated, without checking it again (several
// times faster than ScanValue: only strings and brackets are followed).
size_t SkipValidatedValue(std::string_view s, size_t i);
Kind KindOf(char first);
// Decodes a validated string literal (quotes included) into UTF-8; bad UTF-8 and lone
// surrogates become U+FFFD.
std::string DecodeString(std::string_view literal);
// Calls fn(key, valueText) for each member of a validated object literal, in order.
core::Error ForEachMember(std::string_view object,
                          const std::function<core::Error(std::string, std::string_view)>& fn);

}  // namespace jsontext

}  // namespace jprov::jsonrpc2
