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

const ObjectMapper<PLocationMsgWorkspaceSymbol> kURIOnly(
    "PLocationMsg_workspace_symbol",
    {
        Member<PLocationMsgWorkspaceSymbol>::Str<&PLocationMsgWorkspaceSymbol::uri>("uri"),
    });

// Null: absent; else the first alternative that decodes, Location before the uri-only form.
Error DecodeLocationUnion(Cursor& c, WorkspaceSymbolLocation& out) {
  Kind k = c.Peek();
  const size_t start = c.Pos();
  if (k == Kind::kNull) {
    c.Take();
    out = std::monostate();
    return Error();
  }
  if (k == Kind::kObject) {
    Location loc;
    if (kLocation.Decode(c, loc).Ok()) {
      out = std::move(loc);
      return Error();
    }
    c.Reset(start);
    PLocationMsgWorkspaceSymbol uri_only;
    if (kURIOnly.Decode(c, uri_only).Ok()) {
      out = std::move(uri_only);
      return Error();
    }
  }
  c.Reset(start);
  c.Take();
  return Error::New(std::string("unmarshal failed to match one of ") + kLocationAlternatives);
}

Error DecodeTags(Cursor& c, std::vector<SymbolTag>& out) {
  Kind k = c.Peek();
  if (k != Kind::kArray) {
    std::string_view text = c.Take();
    return k == Kind::kNull ? Error()
                           : detail::TypeError(k, text, "WorkspaceSymbol.tags", "[]uint32");
  }
  std::vector<SymbolTag> tags;
  c.BeginArray();
  while (c.NextElement()) {
    SymbolTag t = 0;
    if (auto e = detail::ReadU32(c, "WorkspaceSymbol.tags", t)) return e;
    tags.push_back(t);
  }
  out = std::move(tags);
  return Error();
}

Error DecodeData(Cursor& c, std::string_view, WorkspaceSymbol& out) {
  auto data = jsonrpc2::ParseJSON(c.Take());
  if (!data.Ok()) return data.Error();
  out.data = std::move(data).Value();
  return Error();
}

const ObjectMapper<WorkspaceSymbol> kSymbol("WorkspaceSymbol", {
    Member<WorkspaceSymbol>::Str<&WorkspaceSymbol::name>("name"),
    Member<WorkspaceSymbol>::U32<&WorkspaceSymbol::kind>("kind"),
    Member<WorkspaceSymbol>::With("tags",
                                  [](Cursor& c, std::string_view, WorkspaceSymbol& s) {
                                    return DecodeTags(c, s.tags);
                                  }),
    Member<WorkspaceSymbol>::Str<&WorkspaceSymbol::container_name>("containerName"),
    Member<WorkspaceSymbol>::With("location",
                                  [](Cursor& c, std::string_view, WorkspaceSymbol& s) {
                                    return DecodeLocationUnion(c, s.location);
                                  }),
    Member<WorkspaceSymbol>::With("data", DecodeData),
});

Error DecodeSymbol(Cursor& c, WorkspaceSymbol& out) { return kSymbol.Decode(c, out); }

template <class T, class F>
Error DecodeText(std::string_view text, T& out, F&& decode) {
  if (auto e = jsonrpc2::ValidateJSON(text)) return e;
  Cursor c(text);
  return decode(c, out);
}

}  // namespace

Error FromJSON(const json& j, ExecuteCommandParams& out) {
  if (auto e = detail::ExpectObject(j, "ExecuteCommandParams", "ExecuteCommandParams")) return e;
  if (j.is_null()) return Error();
  Members m(j, "ExecuteCommandParams");
  if (auto e = m.Str("command", out.command)) return e;
  if (const json* a = m.Find("arguments")) {
    if (!a->is_array())
      return detail::TypeError(*a, "ExecuteCommandParams.arguments", "[]interface {}");
    out.arguments.assign(a->begin(), a->end());
  }
  return Error();
}

Error Unmarshal(std::string_view text, WorkspaceSymbol& out) {
  return DecodeText(text, out, DecodeSymbol);
}

Error Unmarshal(std::string_view text, ExecuteCommandParams& out) {
  auto j = jsonrpc2::ParseJSON(text);
  if (!j.Ok()) return j.Error();
  return FromJSON(j.Value(), out);
}

namespace {

// The number of elements of the array the cursor is in, the cursor left where it was. Answers
// of hundreds of thousands of symbols are sized once from it: a list growing by doubling held
// the old and the new buffer at once, the peak of a large query.
size_t CountElements(Cursor& c) {
  const size_t at = c.Pos();
  size_t n = 0;
  while (c.NextElement()) {
    (void)c.Take();
    ++n;
  }
  c.Reset(at);
  return n;
}

Error DecodeSymbolList(Cursor& c, std::vector<WorkspaceSymbol>& list) {
  Kind k = c.Peek();
  if (k == Kind::kNull) {
    list.clear();
    return Error();
  }
  if (k != Kind::kArray)
    return detail::TypeError(k, c.Take(), "[]WorkspaceSymbol", "[]WorkspaceSymbol");
  std::vector<WorkspaceSymbol> syms;
  c.BeginArray();
  syms.reserve(CountElements(c));
  while (c.NextElement()) {
    syms.emplace_back();
    if (auto e = DecodeSymbol(c, syms.back())) return e;
  }
  list = std::move(syms);
  return Error();
}

}  // namespace

Error Unmarshal(std::string_view text, std::vector<WorkspaceSymbol>& out) {
  return DecodeText(text, out, DecodeSymbolList);
}

Error UnmarshalValidated(std::string_view validated, std::vector<WorkspaceSymbol>& out) {
  if (validated.empty()) return Unmarshal(validated, out);  // no result: the same error
  Cursor c(validated);
  return DecodeSymbolList(c, out);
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

void to_json(nlohmann::ordered_json& j, const PLocationMsgWorkspaceSymbol& v) {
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
  } else if (auto* u = std::get_if<PLocationMsgWorkspaceSymbol>(&v.location)) {
    j["location"] = *u;
  } else {
    j["location"] = nullptr;
  }
  if (!v.data.is_null()) j["data"] = v.data;
  j["name"] = v.name;
  j["kind"] = v.kind;
  if (!v.tags.empty()) j["tags"] = v.tags;
  if (!v.container_name.empty()) j["containerName"] = v.container_name;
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
