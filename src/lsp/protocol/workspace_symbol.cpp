#include "lsp/protocol/workspace_symbol.h"

#include <stdexcept>

#include "jsonrpc2/json.h"
#include "jsonrpc2/json_text.h"
#include "lsp/protocol/decode.h"

namespace jprov::lsp::protocol {

using core::Error;
using detail::Members;
using nlohmann::json;

namespace {
constexpr const char* kLocationAlternatives = "[Location PLocationMsg_workspace_symbol]";
}

Error FromJSON(const json& j, Position& out) {
  if (auto e = detail::ExpectObject(j, "Position", "Position")) return e;
  if (j.is_null()) return Error();
  Members m(j, "Position");
  if (auto e = m.u32("line", out.line)) return e;
  return m.u32("character", out.character);
}

Error FromJSON(const json& j, Location& out) {
  if (auto e = detail::ExpectObject(j, "Location", "Location")) return e;
  if (j.is_null()) return Error();
  Members m(j, "Location");
  if (auto e = m.str("uri", out.uri)) return e;
  if (const json* r = m.find("range")) {
    if (!r->is_object()) return detail::TypeError(*r, "Location.range", "Range");
    if (auto it = r->find("start"); it != r->end())
      if (auto e = FromJSON(*it, out.range.start)) return e;
    if (auto it = r->find("end"); it != r->end())
      if (auto e = FromJSON(*it, out.range.end)) return e;
  }
  return Error();
}

Error FromJSON(const json& j, WorkspaceSymbolLocation& out) {
  if (j.is_null()) {
    out = std::monostate();
    return Error();
  }
  if (j.is_object()) {
    Location loc;
    if (FromJSON(j, loc).ok()) {
      out = std::move(loc);
      return Error();
    }
    PLocationMsg_workspace_symbol uriOnly;
    if (Members(j, "PLocationMsg_workspace_symbol").str("uri", uriOnly.uri).ok()) {
      out = std::move(uriOnly);
      return Error();
    }
  }
  return Error::New(std::string("unmarshal failed to match one of ") + kLocationAlternatives);
}

Error FromJSON(const json& j, WorkspaceSymbol& out) {
  if (auto e = detail::ExpectObject(j, "WorkspaceSymbol", "WorkspaceSymbol")) return e;
  if (j.is_null()) return Error();
  Members m(j, "WorkspaceSymbol");
  if (auto it = j.find("location"); it != j.end())
    if (auto e = FromJSON(*it, out.location)) return e;
  if (auto e = m.any("data", out.data)) return e;
  if (auto e = m.str("name", out.name)) return e;
  if (auto e = m.u32("kind", out.kind)) return e;
  if (auto e = m.u32List("tags", out.tags)) return e;
  return m.str("containerName", out.containerName);
}

Error FromJSON(const json& j, ExecuteCommandParams& out) {
  if (auto e = detail::ExpectObject(j, "ExecuteCommandParams", "ExecuteCommandParams")) return e;
  if (j.is_null()) return Error();
  Members m(j, "ExecuteCommandParams");
  if (auto e = m.str("command", out.command)) return e;
  if (const json* a = m.find("arguments")) {
    if (!a->is_array())
      return detail::TypeError(*a, "ExecuteCommandParams.arguments", "[]interface {}");
    out.arguments.assign(a->begin(), a->end());
  }
  return Error();
}

namespace {
template <class T>
Error unmarshalOne(std::string_view text, T& out) {
  auto j = jsonrpc2::ParseJSON(text);
  if (!j.ok()) return j.error();
  return FromJSON(j.value(), out);
}
}  // namespace

Error Unmarshal(std::string_view text, WorkspaceSymbol& out) { return unmarshalOne(text, out); }
Error Unmarshal(std::string_view text, ExecuteCommandParams& out) {
  return unmarshalOne(text, out);
}

Error Unmarshal(std::string_view text, std::vector<WorkspaceSymbol>& out) {
  size_t i = jsonrpc2::jsontext::SkipSpace(text, 0);
  if (i >= text.size()) return jsonrpc2::ErrUnexpectedEndOfJSON();
  auto kind = jsonrpc2::jsontext::KindOf(text[i]);
  if (kind == jsonrpc2::jsontext::Kind::Null) {
    if (auto e = jsonrpc2::ValidateJSON(text)) return e;
    out.clear();
    return Error();
  }
  if (kind != jsonrpc2::jsontext::Kind::Array) {
    auto j = jsonrpc2::ParseJSON(text);
    if (!j.ok()) return j.error();
    return detail::TypeError(j.value(), "[]WorkspaceSymbol", "[]WorkspaceSymbol");
  }
  std::vector<WorkspaceSymbol> list;
  Error err = jsonrpc2::ForEachArrayElement(text, [&](std::string_view elem) -> Error {
    WorkspaceSymbol sym;
    if (auto e = Unmarshal(elem, sym)) return e;
    list.push_back(std::move(sym));
    return Error();
  });
  if (err) return err;
  out = std::move(list);
  return Error();
}

void to_json(nlohmann::ordered_json& j, const Position& v) {
  j = nlohmann::ordered_json{{"line", v.line}, {"character", v.character}};
}

void to_json(nlohmann::ordered_json& j, const Range& v) {
  j = nlohmann::ordered_json{{"start", v.start}, {"end", v.end}};
}

void to_json(nlohmann::ordered_json& j, const Location& v) {
  j = nlohmann::ordered_json{{"uri", v.uri}, {"range", v.range}};
}

void to_json(nlohmann::ordered_json& j, const PLocationMsg_workspace_symbol& v) {
  j = nlohmann::ordered_json{{"uri", v.uri}};
}

void to_json(nlohmann::ordered_json& j, const WorkspaceSymbol& v) {
  j = nlohmann::ordered_json::object();
  if (v.location.valueless_by_exception()) {
    throw std::invalid_argument(std::string("type <valueless> not one of ") +
                                kLocationAlternatives);
  }
  if (auto* loc = std::get_if<Location>(&v.location)) {
    j["location"] = *loc;
  } else if (auto* u = std::get_if<PLocationMsg_workspace_symbol>(&v.location)) {
    j["location"] = *u;
  } else {
    j["location"] = nullptr;
  }
  if (!v.data.is_null()) j["data"] = v.data;
  j["name"] = v.name;
  j["kind"] = v.kind;
  if (!v.tags.empty()) j["tags"] = v.tags;
  if (!v.containerName.empty()) j["containerName"] = v.containerName;
}

void to_json(nlohmann::ordered_json& j, const ExecuteCommandParams& v) {
  j = nlohmann::ordered_json::object();
  j["command"] = v.command;
  if (!v.arguments.empty()) {
    auto& args = j["arguments"] = nlohmann::ordered_json::array();
    for (const auto& a : v.arguments) args.push_back(nlohmann::ordered_json(a));
  }
}

}  // namespace jprov::lsp::protocol
