#include "lsp/protocol/workspace_symbol.h"

#include <stdexcept>

#include "jsonrpc2/json.h"
#include "jsonrpc2/json_text.h"
#include "lsp/protocol/cursor.h"
#include "lsp/protocol/decode.h"

namespace jprov::lsp::protocol {

using core::Error;
using detail::Members;
using nlohmann::json;

namespace {
constexpr const char* kLocationAlternatives = "[Location PLocationMsg_workspace_symbol]";
}

namespace {

using detail::Cursor;
using detail::Kind;

// Decoders over validated text. Each consumes one value; null leaves the target as it is.

using detail::Member;
using detail::ObjectMapper;

const ObjectMapper<Position> kPosition("Position", {
    Member<Position>::U32<&Position::line>("line"),
    Member<Position>::U32<&Position::character>("character"),
});

const ObjectMapper<Range> kRange("Range", {
    Member<Range>::With("start",
                        [](Cursor& c, std::string_view w, Range& r) {
                          return kPosition.Decode(c, w, r.start);
                        }),
    Member<Range>::With("end",
                        [](Cursor& c, std::string_view w, Range& r) {
                          return kPosition.Decode(c, w, r.end);
                        }),
});

const ObjectMapper<Location> kLocation("Location", {
    Member<Location>::Str<&Location::uri>("uri"),
    Member<Location>::With("range",
                           [](Cursor& c, std::string_view w, Location& l) {
                             return kRange.Decode(c, w, l.range);
                           }),
});

const ObjectMapper<PLocationMsg_workspace_symbol> kURIOnly(
    "PLocationMsg_workspace_symbol",
    {
        Member<PLocationMsg_workspace_symbol>::Str<&PLocationMsg_workspace_symbol::uri>("uri"),
    });

// Null: absent; else the first alternative that decodes, Location before the uri-only form.
Error decodeLocationUnion(Cursor& c, WorkspaceSymbolLocation& out) {
  Kind k = c.peek();
  const size_t start = c.pos();
  if (k == Kind::Null) {
    c.take();
    out = std::monostate();
    return Error();
  }
  if (k == Kind::Object) {
    Location loc;
    if (kLocation.Decode(c, loc).ok()) {
      out = std::move(loc);
      return Error();
    }
    c.reset(start);
    PLocationMsg_workspace_symbol uriOnly;
    if (kURIOnly.Decode(c, uriOnly).ok()) {
      out = std::move(uriOnly);
      return Error();
    }
  }
  c.reset(start);
  c.take();
  return Error::New(std::string("unmarshal failed to match one of ") + kLocationAlternatives);
}

Error decodeTags(Cursor& c, std::vector<SymbolTag>& out) {
  Kind k = c.peek();
  if (k != Kind::Array) {
    std::string_view text = c.take();
    return k == Kind::Null ? Error()
                           : detail::TypeError(k, text, "WorkspaceSymbol.tags", "[]uint32");
  }
  std::vector<SymbolTag> tags;
  c.beginArray();
  while (c.nextElement()) {
    SymbolTag t = 0;
    if (auto e = detail::ReadU32(c, "WorkspaceSymbol.tags", t)) return e;
    tags.push_back(t);
  }
  out = std::move(tags);
  return Error();
}

Error decodeData(Cursor& c, std::string_view, WorkspaceSymbol& out) {
  auto data = jsonrpc2::ParseJSON(c.take());
  if (!data.ok()) return data.error();
  out.data = std::move(data).value();
  return Error();
}

const ObjectMapper<WorkspaceSymbol> kSymbol("WorkspaceSymbol", {
    Member<WorkspaceSymbol>::Str<&WorkspaceSymbol::name>("name"),
    Member<WorkspaceSymbol>::U32<&WorkspaceSymbol::kind>("kind"),
    Member<WorkspaceSymbol>::With("tags",
                                  [](Cursor& c, std::string_view, WorkspaceSymbol& s) {
                                    return decodeTags(c, s.tags);
                                  }),
    Member<WorkspaceSymbol>::Str<&WorkspaceSymbol::containerName>("containerName"),
    Member<WorkspaceSymbol>::With("location",
                                  [](Cursor& c, std::string_view, WorkspaceSymbol& s) {
                                    return decodeLocationUnion(c, s.location);
                                  }),
    Member<WorkspaceSymbol>::With("data", decodeData),
});

Error decodeSymbol(Cursor& c, WorkspaceSymbol& out) { return kSymbol.Decode(c, out); }

template <class T, class F>
Error decodeText(std::string_view text, T& out, F&& decode) {
  if (auto e = jsonrpc2::ValidateJSON(text)) return e;
  Cursor c(text);
  return decode(c, out);
}

}  // namespace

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

Error Unmarshal(std::string_view text, WorkspaceSymbol& out) {
  return decodeText(text, out, decodeSymbol);
}

Error Unmarshal(std::string_view text, ExecuteCommandParams& out) {
  auto j = jsonrpc2::ParseJSON(text);
  if (!j.ok()) return j.error();
  return FromJSON(j.value(), out);
}

Error Unmarshal(std::string_view text, std::vector<WorkspaceSymbol>& out) {
  return decodeText(text, out, [](Cursor& c, std::vector<WorkspaceSymbol>& list) -> Error {
    Kind k = c.peek();
    if (k == Kind::Null) {
      list.clear();
      return Error();
    }
    if (k != Kind::Array)
      return detail::TypeError(k, c.take(), "[]WorkspaceSymbol", "[]WorkspaceSymbol");
    std::vector<WorkspaceSymbol> syms;
    c.beginArray();
    while (c.nextElement()) {
      syms.emplace_back();
      if (auto e = decodeSymbol(c, syms.back())) return e;
    }
    list = std::move(syms);
    return Error();
  });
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
