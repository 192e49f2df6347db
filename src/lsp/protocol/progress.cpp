#include "lsp/protocol/progress.h"

#include "core/format.h"
#include "jsonrpc2/json.h"
#include "lsp/protocol/decode.h"

namespace jprov::lsp::protocol {

using core::Error;
using detail::Members;
using nlohmann::json;

std::string ProgressToken::text() const {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return core::FormatFloat(value.get<double>());
  if (value.is_null()) return "<nil>";
  return value.dump();
}

Error FromJSON(const json& j, ProgressParams& out) {
  if (auto e = detail::ExpectObject(j, "ProgressParams", "ProgressParams")) return e;
  if (j.is_null()) return Error();
  Members m(j, "ProgressParams");
  if (auto e = m.any("token", out.token.value)) return e;
  return m.any("value", out.value);
}

Error FromJSON(const json& j, WorkDoneProgressCreateParams& out) {
  if (auto e =
          detail::ExpectObject(j, "WorkDoneProgressCreateParams", "WorkDoneProgressCreateParams"))
    return e;
  if (j.is_null()) return Error();
  return Members(j, "WorkDoneProgressCreateParams").any("token", out.token.value);
}

Error FromJSON(const json& j, WorkDoneProgressBegin& out) {
  if (auto e = detail::ExpectObject(j, "WorkDoneProgressBegin", "WorkDoneProgressBegin")) return e;
  if (j.is_null()) return Error();
  Members m(j, "WorkDoneProgressBegin");
  if (auto e = m.str("kind", out.kind)) return e;
  if (auto e = m.str("title", out.title)) return e;
  if (auto e = m.boolean("cancellable", out.cancellable)) return e;
  if (auto e = m.str("message", out.message)) return e;
  return m.u32("percentage", out.percentage);
}

Error FromJSON(const json& j, WorkDoneProgressReport& out) {
  if (auto e = detail::ExpectObject(j, "WorkDoneProgressReport", "WorkDoneProgressReport"))
    return e;
  if (j.is_null()) return Error();
  Members m(j, "WorkDoneProgressReport");
  if (auto e = m.str("kind", out.kind)) return e;
  if (auto e = m.boolean("cancellable", out.cancellable)) return e;
  if (auto e = m.str("message", out.message)) return e;
  return m.u32("percentage", out.percentage);
}

Error FromJSON(const json& j, WorkDoneProgressEnd& out) {
  if (auto e = detail::ExpectObject(j, "WorkDoneProgressEnd", "WorkDoneProgressEnd")) return e;
  if (j.is_null()) return Error();
  Members m(j, "WorkDoneProgressEnd");
  if (auto e = m.str("kind", out.kind)) return e;
  return m.str("message", out.message);
}

Error FromJSON(const json& j, LanguageStatusParams& out) {
  if (auto e = detail::ExpectObject(j, "LanguageStatusParams", "LanguageStatusParams")) return e;
  if (j.is_null()) return Error();
  Members m(j, "LanguageStatusParams");
  if (auto e = m.str("type", out.type)) return e;
  return m.str("message", out.message);
}

namespace {
template <class T>
Error unmarshalOne(std::string_view text, T& out) {
  auto j = jsonrpc2::ParseJSON(text);
  if (!j.ok()) return j.error();
  return FromJSON(j.value(), out);
}
}  // namespace

Error Unmarshal(std::string_view text, ProgressParams& out) { return unmarshalOne(text, out); }
Error Unmarshal(std::string_view text, WorkDoneProgressCreateParams& out) {
  return unmarshalOne(text, out);
}
Error Unmarshal(std::string_view text, WorkDoneProgressBegin& out) {
  return unmarshalOne(text, out);
}
Error Unmarshal(std::string_view text, WorkDoneProgressReport& out) {
  return unmarshalOne(text, out);
}
Error Unmarshal(std::string_view text, WorkDoneProgressEnd& out) { return unmarshalOne(text, out); }
Error Unmarshal(std::string_view text, LanguageStatusParams& out) {
  return unmarshalOne(text, out);
}

void to_json(nlohmann::ordered_json& j, const ProgressToken& v) {
  j = nlohmann::ordered_json(v.value);
}

void to_json(nlohmann::ordered_json& j, const ProgressParams& v) {
  j = nlohmann::ordered_json{{"token", v.token}, {"value", nlohmann::ordered_json(v.value)}};
}

void to_json(nlohmann::ordered_json& j, const WorkDoneProgressCreateParams& v) {
  j = nlohmann::ordered_json{{"token", v.token}};
}

void to_json(nlohmann::ordered_json& j, const WorkDoneProgressBegin& v) {
  j = nlohmann::ordered_json{{"kind", v.kind}, {"title", v.title}};
  if (v.cancellable) j["cancellable"] = true;
  if (!v.message.empty()) j["message"] = v.message;
  if (v.percentage) j["percentage"] = v.percentage;
}

void to_json(nlohmann::ordered_json& j, const WorkDoneProgressReport& v) {
  j = nlohmann::ordered_json{{"kind", v.kind}};
  if (v.cancellable) j["cancellable"] = true;
  if (!v.message.empty()) j["message"] = v.message;
  if (v.percentage) j["percentage"] = v.percentage;
}

void to_json(nlohmann::ordered_json& j, const WorkDoneProgressEnd& v) {
  j = nlohmann::ordered_json{{"kind", v.kind}};
  if (!v.message.empty()) j["message"] = v.message;
}

void to_json(nlohmann::ordered_json& j, const LanguageStatusParams& v) {
  j = nlohmann::ordered_json{{"type", v.type}, {"message", v.message}};
}

}  // namespace jprov::lsp::protocol
