// A pull cursor over JSON text that has already been validated: decoders walk the text once,
// straight into records, without building a tree. Positions can be saved and restored, which
// is how union members try one alternative after another.
// Thread rules: a cursor is used by one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "jsonrpc2/json_text.h"

namespace jprov::lsp::protocol::detail {

using jsonrpc2::jsontext::Kind;

class Cursor {
 public:
  explicit Cursor(std::string_view validated) : s_(validated) {}

  size_t Pos() const { return i_; }
  std::string_view Text() const { return s_; }
  void Reset(size_t pos) { i_ = pos; }

  // The kind of the next value.
  Kind Peek();
  // Skips the next value and returns its text.
  std::string_view Take();
  // Consumes '{'; then nextMember gives each key (false, and the '}' consumed, at the end).
  void BeginObject();
  bool NextMember(std::string_view& key, std::string& scratch);
  // Consumes '['; then nextElement is true before each element.
  void BeginArray();
  bool NextElement();

  std::string ReadString();
  std::string_view ReadNumber() { return Take(); }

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
core::Error ReadBool(Cursor& c, std::string_view where, bool& out);
// Any value, kept as a tree (null included, as the wire has it).
core::Error ReadAny(Cursor& c, std::string_view where, nlohmann::json& out);

// Decodes one JSON object into a record T, a line per member:
//
//   const ObjectMapper<Position> kPosition("Position", {
//       Member<Position>::U32<&Position::line>("line"),
//       Member<Position>::U32<&Position::character>("character"),
//   });
//   kPosition.Decode(cursor, "Range.start", out.start);
//
// A null value leaves the record as it is; another kind than an object fails as
// "cannot unmarshal <kind> into <where> of type <type>". Unknown members are skipped; a member
// of the wrong kind fails naming it as "<type>.<key>". The member names are built once.
template <class T>
struct Member {
  using Decoder = core::Error (*)(Cursor&, std::string_view where, T& record);
  const char* key;
  Decoder decode;

  template <auto kM>
  static Member Str(const char* key) {
    return {key, [](Cursor& c, std::string_view w, T& r) { return ReadString(c, w, r.*kM); }};
  }
  template <auto kM>
  static Member U32(const char* key) {
    return {key, [](Cursor& c, std::string_view w, T& r) { return ReadU32(c, w, r.*kM); }};
  }
  template <auto kM>
  static Member Bool(const char* key) {
    return {key, [](Cursor& c, std::string_view w, T& r) { return ReadBool(c, w, r.*kM); }};
  }
  template <auto kM>
  static Member Any(const char* key) {
    return {key, [](Cursor& c, std::string_view w, T& r) { return ReadAny(c, w, r.*kM); }};
  }
  // A member with a decoder of its own (a nested record, a union, a list).
  static Member With(const char* key, Decoder decode) { return {key, decode}; }
};

template <class T>
class ObjectMapper {
 public:
  ObjectMapper(std::string type, std::initializer_list<Member<T>> members)
      : type_(std::move(type)), members_(members) {
    for (const auto& m : members_) {
      keys_.emplace_back(m.key);
      where_.push_back(type_ + "." + m.key);
    }
  }

  core::Error Decode(Cursor& c, std::string_view where, T& out) const {
    Kind k = c.Peek();
    if (k != Kind::kObject) {
      std::string_view text = c.Take();
      return k == Kind::kNull ? core::Error() : TypeError(k, text, where, type_);
    }
    c.BeginObject();
    std::string_view key;
    std::string scratch;
    while (c.NextMember(key, scratch)) {
      size_t i = 0;
      while (i < keys_.size() && key != keys_[i]) ++i;
      if (i == members_.size()) {
        c.Take();
        continue;
      }
      if (auto err = members_[i].decode(c, where_[i], out)) return err;
    }
    return core::Error();
  }
  core::Error Decode(Cursor& c, T& out) const { return Decode(c, type_, out); }

 private:
  std::string type_;
  std::vector<Member<T>> members_;
  std::vector<std::string_view> keys_;  // each member's key, its length counted once
  std::vector<std::string> where_;      // "<type>.<key>" of each member
};

}  // namespace jprov::lsp::protocol::detail
