/*
 * Reads typed values from JSON text in one forward pass. A Cursor keeps the text and an offset;
 * callers peek at a value's kind and then consume it, and walk an object or array with a Begin
 * call followed by Next calls until one returns false. The text must be validated beforehand,
 * since steps over brackets and colons are not checked.
 */
#include "lsp/protocol/cursor.h"

#include <charconv>
#include <cstdint>

#include "jsonrpc2/json.h"

namespace jprov::lsp::protocol::detail {

using core::Error;
namespace jt = jsonrpc2::jsontext;

Kind Cursor::Peek() {
  i_ = jt::SkipSpace(s_, i_);
  return i_ < s_.size() ? jt::KindOf(s_[i_]) : Kind::kNull;
}

std::string_view Cursor::Take() {
  i_ = jt::SkipSpace(s_, i_);
  size_t start = i_;
  i_ = jt::SkipValidatedValue(s_, i_);
  return s_.substr(start, i_ - start);
}

void Cursor::BeginObject() { i_ = jt::SkipSpace(s_, i_) + 1; }

// After true the caller must consume the value before the next call. The key points into the text
// or, if it has escapes, into scratch, so it may change when scratch is reused.
bool Cursor::NextMember(std::string_view& key, std::string& scratch) {
  i_ = jt::SkipSpace(s_, i_);
  if (i_ >= s_.size() || s_[i_] == '}') {
    // Steps over the closing brace, leaving the cursor behind the object.
    ++i_;
    return false;
  }
  if (s_[i_] == ',') i_ = jt::SkipSpace(s_, i_ + 1);  // valid text has commas only between
  std::string_view lit = Take();
  if (lit.find('\\') == std::string_view::npos) {
    key = lit.substr(1, lit.size() - 2);
  } else {
    scratch = jt::DecodeString(lit);
    key = scratch;
  }
  i_ = jt::SkipSpace(s_, i_) + 1;  // ':'
  return true;
}

void Cursor::BeginArray() { i_ = jt::SkipSpace(s_, i_) + 1; }

bool Cursor::NextElement() {
  i_ = jt::SkipSpace(s_, i_);
  if (i_ >= s_.size() || s_[i_] == ']') {
    ++i_;
    return false;
  }
  if (s_[i_] == ',') ++i_;
  return true;
}

std::string Cursor::ReadString() {
  std::string_view lit = Take();
  if (lit.find('\\') == std::string_view::npos && lit.size() >= 2) {
    bool ascii = true;
    // A plain copy serves only ASCII without escapes; other literals go through DecodeString.
    for (char ch : lit) ascii &= static_cast<unsigned char>(ch) < 0x80;
    if (ascii) return std::string(lit.substr(1, lit.size() - 2));
  }
  return jt::DecodeString(lit);
}


Error TypeError(Kind kind, std::string_view text, std::string_view where, std::string_view type) {
  std::string msg = "cannot unmarshal ";
  msg += jt::KindName(kind);
  // The number is quoted because its kind alone would not explain the refusal of 4294967296 as
  // uint32.
  if (kind == Kind::kNumber) msg.append(" ").append(text);
  msg.append(" into ").append(where).append(" of type ").append(type);
  return Error::New(std::move(msg));
}

Error ReadString(Cursor& c, std::string_view where, std::string& out) {
  Kind k = c.Peek();
  if (k == Kind::kString) {
    out = c.ReadString();
    return Error();
  }
  // The value is consumed even when its kind is wrong, so the cursor stands behind it either way.
  std::string_view text = c.Take();
  if (k == Kind::kNull) return Error();
  return TypeError(k, text, where, "string");
}

Error ReadU32(Cursor& c, std::string_view where, uint32_t& out) {
  Kind k = c.Peek();
  std::string_view text = c.Take();
  if (k == Kind::kNull) return Error();
  if (k == Kind::kNumber) {
    // An integer literal only: "1.0", "1e2" and "-0" are not unsigned integers on the wire.
    uint64_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // Parsing in 64 bits lets the range be tested afterwards: 4294967295 passes and 4294967296
    // does not.
    if (r.ec == std::errc() && r.ptr == text.data() + text.size() && v <= UINT32_MAX) {
      out = static_cast<uint32_t>(v);
      return Error();
    }
  }
  return TypeError(k, text, where, "uint32");
}

Error ReadBool(Cursor& c, std::string_view where, bool& out) {
  Kind k = c.Peek();
  std::string_view text = c.Take();
  if (k == Kind::kBool) {
    out = text == "true";
    return Error();
  }
  if (k == Kind::kNull) return Error();
  return TypeError(k, text, where, "bool");
}

Error ReadAny(Cursor& c, std::string_view, nlohmann::json& out) {
  // Null is not skipped here but parsed like any other value and stored in out.
  auto v = jsonrpc2::ParseJSON(c.Take());
  if (!v.Ok()) return v.Error();
  out = std::move(v).Value();
  return Error();
}

}  // namespace jprov::lsp::protocol::detail
