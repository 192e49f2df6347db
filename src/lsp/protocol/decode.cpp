/*
 * Reads typed members out of a parsed JSON object and words the errors for values of the wrong
 * kind. Each typed reader looks its member up, leaves the field alone when there is nothing to
 * read, checks kind and range, and only then writes; the record and key names are joined for the
 * error text. Members holds a reference and a view, so the JSON object and the record name must
 * outlive it.
 */
#include "lsp/protocol/decode.h"

namespace jprov::lsp::protocol::detail {

using core::Error;

const char* KindName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// Only a number is quoted with its value: -1 for a line gives "cannot unmarshal number -1 into
// Position.line of type uint32".
Error TypeError(const json& v, std::string_view where, std::string_view type) {
  std::string text = "cannot unmarshal ";
  text += KindName(v);
  if (v.is_number()) text += " " + v.dump();
  text.append(" into ").append(where).append(" of type ").append(type);
  return Error::New(std::move(text));
}

// Success covers null too, so a caller must still test for null before it reads members.
Error ExpectObject(const json& v, std::string_view where, std::string_view type) {
  if (v.is_null() || v.is_object()) return Error();
  return TypeError(v, where, type);
}

std::string Members::Where(const char* key) const {
  std::string w(record_);
  w.append(".").append(key);
  return w;
}

const json* Members::Find(const char* key) const {
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

Error Members::Str(const char* key, std::string& out) const {
  const json* v = Find(key);
  if (!v) return Error();
  if (!v->is_string()) return TypeError(*v, Where(key), "string");
  out = v->get_ref<const std::string&>();
  return Error();
}

namespace {
// Integers only: 1.0 and 1e2 are not integers on the wire.
bool AsU32(const json& v, uint32_t& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > UINT32_MAX) return false;
    out = static_cast<uint32_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i < 0 || i > static_cast<int64_t>(UINT32_MAX)) return false;
    out = static_cast<uint32_t>(i);
    return true;
  }
  return false;
}
}  // namespace

Error Members::U32(const char* key, uint32_t& out) const {
  const json* v = Find(key);
  if (!v) return Error();
  if (!AsU32(*v, out)) return TypeError(*v, Where(key), "uint32");
  return Error();
}

Error Members::I32(const char* key, int32_t& out) const {
  const json* v = Find(key);
  if (!v) return Error();
  if (v->is_number_integer() || v->is_number_unsigned()) {
    // is_number_integer is true for unsigned values as well. Those are compared as uint64_t, since
    // 18446744073709551615 read as int64_t would turn into -1 and pass the range check.
    if (v->is_number_unsigned()
            ? v->get<uint64_t>() <= INT32_MAX
            : (v->get<int64_t>() >= INT32_MIN && v->get<int64_t>() <= INT32_MAX)) {
      out = static_cast<int32_t>(v->get<int64_t>());
      return Error();
    }
  }
  return TypeError(*v, Where(key), "int32");
}

Error Members::Boolean(const char* key, bool& out) const {
  const json* v = Find(key);
  if (!v) return Error();
  if (!v->is_boolean()) return TypeError(*v, Where(key), "bool");
  out = v->get<bool>();
  return Error();
}

Error Members::Any(const char* key, json& out) const {
  // Looks the member up directly because Find hides null: here a null on the wire overwrites out.
  auto it = obj_.find(key);
  if (it != obj_.end()) out = *it;
  return Error();
}

Error Members::U32List(const char* key, std::vector<uint32_t>& out) const {
  const json* v = Find(key);
  if (!v) return Error();
  if (!v->is_array()) return TypeError(*v, Where(key), "[]uint32");
  // Collected apart so that a bad element leaves out as it was. A null element counts as 0:
  // [1,null,3] gives 1, 0, 3.
  std::vector<uint32_t> list;
  list.reserve(v->size());
  for (const auto& e : *v) {
    uint32_t x = 0;
    if (!e.is_null() && !AsU32(e, x)) return TypeError(e, Where(key), "uint32");
    list.push_back(x);
  }
  out = std::move(list);
  return Error();
}

}  // namespace jprov::lsp::protocol::detail
