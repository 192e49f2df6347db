#include "lsp/protocol/cursor.h"

#include <charconv>
#include <cstdint>

#include "jsonrpc2/json.h"

namespace jprov::lsp::protocol::detail {

using core::Error;
namespace jt = jsonrpc2::jsontext;

Kind Cursor::peek() {
  i_ = jt::SkipSpace(s_, i_);
  return i_ < s_.size() ? jt::KindOf(s_[i_]) : Kind::Null;
}

std::string_view Cursor::take() {
  i_ = jt::SkipSpace(s_, i_);
  size_t start = i_, end = i_;
  if (jt::ScanValue(s_, i_, &end)) end = s_.size();  // not reached for validated text
  i_ = end;
  return s_.substr(start, end - start);
}

void Cursor::beginObject() { i_ = jt::SkipSpace(s_, i_) + 1; }

bool Cursor::nextMember(std::string_view& key, std::string& scratch) {
  i_ = jt::SkipSpace(s_, i_);
  if (i_ >= s_.size() || s_[i_] == '}') {
    ++i_;
    return false;
  }
  if (s_[i_] == ',') i_ = jt::SkipSpace(s_, i_ + 1);  // valid text has commas only between
  std::string_view lit = take();
  if (lit.find('\\') == std::string_view::npos) {
    key = lit.substr(1, lit.size() - 2);
  } else {
    scratch = jt::DecodeString(lit);
    key = scratch;
  }
  i_ = jt::SkipSpace(s_, i_) + 1;  // ':'
  return true;
}

void Cursor::beginArray() { i_ = jt::SkipSpace(s_, i_) + 1; }

bool Cursor::nextElement() {
  i_ = jt::SkipSpace(s_, i_);
  if (i_ >= s_.size() || s_[i_] == ']') {
    ++i_;
    return false;
  }
  if (s_[i_] == ',') ++i_;
  return true;
}

std::string Cursor::readString() {
  std::string_view lit = take();
  if (lit.find('\\') == std::string_view::npos && lit.size() >= 2) {
    bool ascii = true;
    for (char ch : lit) ascii &= static_cast<unsigned char>(ch) < 0x80;
    if (ascii) return std::string(lit.substr(1, lit.size() - 2));
  }
  return jt::DecodeString(lit);
}


Error TypeError(Kind kind, std::string_view text, std::string_view where, std::string_view type) {
  std::string msg = "cannot unmarshal ";
  msg += jt::KindName(kind);
  if (kind == Kind::Number) msg.append(" ").append(text);
  msg.append(" into ").append(where).append(" of type ").append(type);
  return Error::New(std::move(msg));
}

Error ReadString(Cursor& c, std::string_view where, std::string& out) {
  Kind k = c.peek();
  if (k == Kind::String) {
    out = c.readString();
    return Error();
  }
  std::string_view text = c.take();
  if (k == Kind::Null) return Error();
  return TypeError(k, text, where, "string");
}

Error ReadU32(Cursor& c, std::string_view where, uint32_t& out) {
  Kind k = c.peek();
  std::string_view text = c.take();
  if (k == Kind::Null) return Error();
  if (k == Kind::Number) {
    // An integer literal only: "1.0", "1e2" and "-0" are not unsigned integers on the wire.
    uint64_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size() && v <= UINT32_MAX) {
      out = static_cast<uint32_t>(v);
      return Error();
    }
  }
  return TypeError(k, text, where, "uint32");
}

Error ReadBool(Cursor& c, std::string_view where, bool& out) {
  Kind k = c.peek();
  std::string_view text = c.take();
  if (k == Kind::Bool) {
    out = text == "true";
    return Error();
  }
  if (k == Kind::Null) return Error();
  return TypeError(k, text, where, "bool");
}

Error ReadAny(Cursor& c, std::string_view, nlohmann::json& out) {
  auto v = jsonrpc2::ParseJSON(c.take());
  if (!v.ok()) return v.error();
  out = std::move(v).value();
  return Error();
}

}  // namespace jprov::lsp::protocol::detail
