/*
 * Decodes and encodes workspace symbols and the command that asks for work from the server.
 * Symbols are read straight from validated text by a cursor and nested mappers, with a tree built
 * only for "data"; command params go through a parsed tree. A symbol list is first walked once to
 * count its elements and note where some of them start. A short list is then decoded in order, a
 * long one by several threads that share the text and write to separate elements. Either way the
 * caller's list is replaced only when all of it has decoded.
 */
#include "lsp/protocol/workspace_symbol.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>

#include "core/memory.h"
#include "jsonrpc2/json.h"
#include "jsonrpc2/json_text.h"
#include "lsp/protocol/cursor.h"
#include "lsp/protocol/decode.h"

namespace jprov::lsp::protocol {

using core::Error;
using detail::Members;
using nlohmann::json;

namespace {
// Used both by the decoding error and by the exception in to_json, so the two name the same
// alternatives.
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

// The name passed down is "Range.start" or "Range.end", so a start of the wrong kind is reported
// under it. A bad member inside is named by its own record, as "Position.line".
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

// Unknown members are skipped, so an object with a "range" can match this form too. That is why it
// is tried after Location.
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
    // Each alternative fills a record of its own, so a failed attempt leaves no trace in out. An
    // absent range does not make Location fail; a range of the wrong kind does, as in
    // {"uri":"a","range":5}, which then matches the uri-only form.
    Location loc;
    if (kLocation.Decode(c, loc).Ok()) {
      out = std::move(loc);
      return Error();
    }
    // The failed attempt left the cursor somewhere inside the value, so the next one must start
    // over.
    c.Reset(start);
    PLocationMsgWorkspaceSymbol uri_only;
    if (kURIOnly.Decode(c, uri_only).Ok()) {
      out = std::move(uri_only);
      return Error();
    }
  }
  // Rewinds and skips the whole value, so the cursor stands behind it even though an error is
  // returned.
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
    // ReadU32 leaves its target alone on null, so a null tag becomes 0 and keeps its place in the
    // list.
    SymbolTag t = 0;
    if (auto e = detail::ReadU32(c, "WorkspaceSymbol.tags", t)) return e;
    tags.push_back(t);
  }
  out = std::move(tags);
  return Error();
}

// Takes the member's text and parses it into a tree, since its shape is not known here. A null is
// stored as null, which to_json leaves out.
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

// Gives the mapper the same shape as DecodeSymbolList, so that DecodeText can take either.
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
    // Copies the elements as they are, nulls included, and replaces earlier arguments.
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

// Past this many elements a symbol list is decoded on several threads, each a run of elements:
// the elements are independent, and a list of hundreds of thousands took most of a query.
constexpr size_t kParallelElements = 20000;
constexpr unsigned kMaxDecodeThreads = 4;
// Noting one start in 1024 keeps the index small: 20000 elements need 20 marks.
constexpr size_t kElementsPerMark = 1024;

// The elements of the array the cursor is in: their number, where every kElementsPerMark-th
// one starts (the first included) and where the array ends. The cursor is left where it was.
struct ElementMarks {
  size_t count = 0;
  std::vector<size_t> starts;
  size_t end = 0;
};

ElementMarks MarkElements(Cursor& c) {
  const size_t at = c.Pos();
  ElementMarks m;
  while (c.NextElement()) {
    // Noted after NextElement, so a mark points at the element itself and not at the separator
    // before it.
    if (m.count % kElementsPerMark == 0) m.starts.push_back(c.Pos());
    (void)c.Take();
    ++m.count;
  }
  m.end = c.Pos();
  c.Reset(at);
  return m;
}

// Decodes elements [from, to) of a list into syms, the first of them starting at `start`.
Error DecodeRun(std::string_view text, size_t start, std::vector<WorkspaceSymbol>& syms,
                size_t from, size_t to) {
  // An exception that left a thread's function would end the process, so it is turned into an
  // error that the caller can return.
  try {
    Cursor c(text);
    c.Reset(start);
    for (size_t i = from; i < to; ++i) {
      // The result is not needed, as the range was counted beforehand. For the first element the
      // cursor already stands in place; later calls move it on to the next one.
      c.NextElement();
      if (auto e = DecodeSymbol(c, syms[i])) return e;
    }
    return Error();
  } catch (const std::exception& e) {
    return Error::New(std::string("decoding symbols: ") + e.what());
  }
}

Error DecodeSymbolList(Cursor& c, std::vector<WorkspaceSymbol>& list) {
  Kind k = c.Peek();
  // Null empties the list, unlike the decoders above, which leave their target alone. The cursor
  // is not moved past it; both callers drop the cursor afterwards.
  if (k == Kind::kNull) {
    list.clear();
    return Error();
  }
  if (k != Kind::kArray)
    return detail::TypeError(k, c.Take(), "[]WorkspaceSymbol", "[]WorkspaceSymbol");
  c.BeginArray();
  // Sized once: a list growing by doubling held the old and the new buffer at once, the peak
  // of a large query.
  const ElementMarks marks = MarkElements(c);
  // hardware_concurrency may return 0 when the number is unknown; that leads to the
  // single-threaded branch below.
  const unsigned threads =
      std::min({kMaxDecodeThreads, std::thread::hardware_concurrency(),
                static_cast<unsigned>(std::min<size_t>(marks.starts.size(), kMaxDecodeThreads))});
  if (marks.count < kParallelElements || threads < 2) {
    std::vector<WorkspaceSymbol> syms;
    syms.reserve(marks.count);
    while (c.NextElement()) {
      syms.emplace_back();
      if (auto e = DecodeSymbol(c, syms.back())) return e;
    }
    list = std::move(syms);
    return Error();
  }
  // Each thread decodes a run of whole marks. Runs are in list order, so the failure of the
  // first run that fails is the one a decode from the start would have stopped at.
  std::vector<WorkspaceSymbol> syms;
  core::ReserveOnHugePages(syms, marks.count);
  // All elements must exist before the threads start: each thread then assigns only to its own
  // range, and the vector never moves, so no lock is needed. The failures have one slot per thread
  // for the same reason.
  syms.resize(marks.count);
  std::vector<Error> failures(threads);
  // Rounded up so that no mark is left over. With 20000 elements, 20 marks and 4 threads, per is
  // 5: the runs start at 0, 5120, 10240 and 15360, and the last is cut off at 20000 instead of
  // 20480.
  const size_t per = (marks.starts.size() + threads - 1) / threads;
  auto run = [&](unsigned t) {
    const size_t first_mark = std::min(marks.starts.size(), t * per);
    const size_t last_mark = std::min(marks.starts.size(), first_mark + per);
    // Rounding up can use up the marks early: 5 marks on 4 threads would give 2, 2, 1 and 0. An
    // empty run has no start to look up.
    if (first_mark == last_mark) return;
    failures[t] = DecodeRun(c.Text(), marks.starts[first_mark], syms, first_mark * kElementsPerMark,
                            std::min(marks.count, last_mark * kElementsPerMark));
  };
  {
    // The calling thread takes run 0 itself. Leaving this block joins the others, so the failures
    // and the symbols are complete before they are read below.
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(run, t);
    run(0);
  }
  for (auto& f : failures)
    if (f) return f;
  // The threads used cursors of their own, so this one still stands at the first element and is
  // moved to where a decode in order would have left it.
  c.Reset(marks.end);
  list = std::move(syms);
  return Error();
}

}  // namespace

Error Unmarshal(std::string_view text, std::vector<WorkspaceSymbol>& out) {
  return DecodeText(text, out, DecodeSymbolList);
}

// Saves the validation pass over a large result. The text must already have passed validation,
// because the cursor relies on it.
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
  // For a valueless variant both get_if calls below give nullptr, so without this test it would be
  // written as a null location.
  if (v.location.valueless_by_exception()) {
    throw std::invalid_argument(std::string("type <valueless> not one of ") +
                                kLocationAlternatives);
  }
  if (auto* loc = std::get_if<Location>(&v.location)) {
    j["location"] = *loc;
  } else if (auto* u = std::get_if<PLocationMsgWorkspaceSymbol>(&v.location)) {
    j["location"] = *u;
  } else {
    // No location is written as an explicit null, so the member is present in every symbol.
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
    // ordered_json keeps its members in a vector, so adding another key to j would invalidate this
    // reference; the loop must finish first.
    auto& args = j["arguments"] = nlohmann::ordered_json::array();
    for (const auto& a : v.arguments) args.push_back(nlohmann::ordered_json(a));
  }
}

}  // namespace jprov::lsp::protocol
