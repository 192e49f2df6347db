/*
 * Decodes and encodes progress and status messages. Text is validated first and then walked once
 * by a cursor, with one constant mapper per record saying which key fills which field. Progress is
 * decoded in two steps: ProgressParams keeps its value as raw text, ProgressKind reads the kind
 * out of that text, and the caller then picks the matching Unmarshal. The mappers are built once
 * and only read afterwards.
 */
#include "lsp/protocol/progress.h"

#include "core/format.h"
#include "jsonrpc2/json.h"
#include "lsp/protocol/cursor.h"

namespace jprov::lsp::protocol {

using core::Error;
using nlohmann::json;

std::string ProgressToken::Text() const {
  if (value.is_string()) return value.get<std::string>();
  // Every number goes through double, so 7 and 7.0 give the same text.
  if (value.is_number()) return core::FormatFloat(value.get<double>());
  if (value.is_null()) return "<nil>";
  return value.dump();
}

namespace {

using detail::Cursor;
using detail::Member;
using detail::ObjectMapper;

// The record type of the value depends on its kind, so only its text is kept. It is copied because
// Take returns a view. A null is kept as the text null, and nothing here can fail on its kind, so
// the name for errors is unused.
Error DecodeValueText(Cursor& c, std::string_view, ProgressParams& p) {
  p.value = jsonrpc2::RawJSON(std::string(c.Take()));
  return Error();
}

// The token may be a number or a string, so it is read as any value rather than by a typed member.
const ObjectMapper<ProgressParams> kProgressParams("ProgressParams", {
    Member<ProgressParams>::With("token",
                                 [](Cursor& c, std::string_view w, ProgressParams& p) {
                                   return detail::ReadAny(c, w, p.token.value);
                                 }),
    Member<ProgressParams>::With("value", DecodeValueText),
});

const ObjectMapper<WorkDoneProgressCreateParams> kCreateParams(
    "WorkDoneProgressCreateParams",
    {
        Member<WorkDoneProgressCreateParams>::With(
            "token",
            [](Cursor& c, std::string_view w, WorkDoneProgressCreateParams& p) {
              return detail::ReadAny(c, w, p.token.value);
            }),
    });

using Begin = WorkDoneProgressBegin;
// Members that are absent or null keep the record's defaults, so without a "kind" a fresh record
// still says "begin".
const ObjectMapper<Begin> kBegin("WorkDoneProgressBegin", {
    Member<Begin>::Str<&Begin::kind>("kind"),
    Member<Begin>::Str<&Begin::title>("title"),
    Member<Begin>::Bool<&Begin::cancellable>("cancellable"),
    Member<Begin>::Str<&Begin::message>("message"),
    Member<Begin>::U32<&Begin::percentage>("percentage"),
});

using Report = WorkDoneProgressReport;
// An absent percentage and a percentage of 0 cannot be told apart after decoding.
const ObjectMapper<Report> kReport("WorkDoneProgressReport", {
    Member<Report>::Str<&Report::kind>("kind"),
    Member<Report>::Bool<&Report::cancellable>("cancellable"),
    Member<Report>::Str<&Report::message>("message"),
    Member<Report>::U32<&Report::percentage>("percentage"),
});

using End = WorkDoneProgressEnd;
const ObjectMapper<End> kEnd("WorkDoneProgressEnd", {
    Member<End>::Str<&End::kind>("kind"),
    Member<End>::Str<&End::message>("message"),
});

using Status = LanguageStatusParams;
const ObjectMapper<Status> kStatus("LanguageStatusParams", {
    Member<Status>::Str<&Status::type>("type"),
    Member<Status>::Str<&Status::message>("message"),
});

// Stands for a progress value of whatever kind: the mapper skips members it does not know. Its
// kind starts empty, unlike in the full records, so a missing kind is not taken for one of them.
struct KindOnly {
  std::string kind;
};
const ObjectMapper<KindOnly> kKindOnly("progressValue", {
    Member<KindOnly>::Str<&KindOnly::kind>("kind"),
});

// Validation must come first because Cursor expects validated text. Invalid text fails here before
// out is touched.
template <class T>
Error DecodeText(std::string_view text, const ObjectMapper<T>& mapper, T& out) {
  if (auto e = jsonrpc2::ValidateJSON(text)) return e;
  Cursor c(text);
  return mapper.Decode(c, out);
}

}  // namespace

// An empty value succeeds and leaves kind alone. Null, or an object without "kind", sets it to the
// empty string; {"kind":"report","percentage":40} sets it to "report". On an error kind is
// unchanged.
Error ProgressKind(std::string_view value, std::string& kind) {
  if (value.empty()) return Error();
  KindOnly k;
  if (auto e = DecodeText(value, kKindOnly, k)) return e;
  kind = std::move(k.kind);
  return Error();
}

Error Unmarshal(std::string_view text, ProgressParams& out) {
  if (auto e = DecodeText(text, kProgressParams, out)) return e;
  // Without a "value" member the raw text of a fresh record is still empty. It becomes null here
  // so that it is valid JSON for the next step.
  if (out.value.empty()) out.value = jsonrpc2::RawJSON("null");
  return Error();
}
Error Unmarshal(std::string_view text, WorkDoneProgressCreateParams& out) {
  return DecodeText(text, kCreateParams, out);
}
Error Unmarshal(std::string_view text, WorkDoneProgressBegin& out) {
  return DecodeText(text, kBegin, out);
}
Error Unmarshal(std::string_view text, WorkDoneProgressReport& out) {
  return DecodeText(text, kReport, out);
}
Error Unmarshal(std::string_view text, WorkDoneProgressEnd& out) {
  return DecodeText(text, kEnd, out);
}
Error Unmarshal(std::string_view text, LanguageStatusParams& out) {
  return DecodeText(text, kStatus, out);
}

void to_json(nlohmann::ordered_json& j, const ProgressToken& v) {
  j = nlohmann::ordered_json(v.value);
}

void to_json(nlohmann::ordered_json& j, const ProgressParams& v) {
  // The raw text is parsed again to be embedded as JSON and not as a quoted string. Text that does
  // not parse is written as null, without an error.
  auto value = jsonrpc2::ParseJSON(v.value.empty() ? "null" : v.value.View());
  j = nlohmann::ordered_json{{"token", v.token},
                             {"value", nlohmann::ordered_json(value.Ok() ? value.Value() : nullptr)}};
}

void to_json(nlohmann::ordered_json& j, const WorkDoneProgressCreateParams& v) {
  j = nlohmann::ordered_json{{"token", v.token}};
}

void to_json(nlohmann::ordered_json& j, const WorkDoneProgressBegin& v) {
  j = nlohmann::ordered_json{{"kind", v.kind}, {"title", v.title}};
  if (v.cancellable) j["cancellable"] = true;
  if (!v.message.empty()) j["message"] = v.message;
  // Zero is left out; decoding into a fresh record gives 0 back.
  if (v.percentage) j["percentage"] = v.percentage;
}

void to_json(nlohmann::ordered_json& j, const WorkDoneProgressReport& v) {
  j = nlohmann::ordered_json{{"kind", v.kind}};
  if (v.cancellable) j["cancellable"] = true;
  if (!v.message.empty()) j["message"] = v.message;
  if (v.percentage) j["percentage"] = v.percentage;
}

// The kind is written as it stands in the record, with no check against "end".
void to_json(nlohmann::ordered_json& j, const WorkDoneProgressEnd& v) {
  j = nlohmann::ordered_json{{"kind", v.kind}};
  if (!v.message.empty()) j["message"] = v.message;
}

// Both members are written even when empty.
void to_json(nlohmann::ordered_json& j, const LanguageStatusParams& v) {
  j = nlohmann::ordered_json{{"type", v.type}, {"message", v.message}};
}

}  // namespace jprov::lsp::protocol
