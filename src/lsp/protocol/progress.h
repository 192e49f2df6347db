// Server-sent progress and status: "$/progress", "window/workDoneProgress/create" and the
// JDT Language Server's "language/status".
// Thread rules: plain values; the functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "jsonrpc2/json_text.h"

namespace jprov::lsp::protocol {

// A progress token: a JSON number or string, held as received.
struct ProgressToken {
  nlohmann::json value;

  // The token as text: a string unchanged, a number in its shortest general form (7 stays 7,
  // 2500000 becomes 2.5e+06), so one progress meets itself under one key.
  std::string Text() const;
  friend bool operator==(const ProgressToken& a, const ProgressToken& b) {
    return a.value == b.value;
  }
};

struct ProgressParams {
  ProgressToken token;
  // One of the work-done values below, by its "kind", as received: decoded by the caller once
  // it knows the kind ("null" when absent).
  jsonrpc2::RawJSON value;
};

// The "kind" member of a progress value; none for a null value.
core::Error ProgressKind(std::string_view value, std::string& kind);

struct WorkDoneProgressCreateParams {
  ProgressToken token;
};

// The kinds of work-done progress values.
inline constexpr std::string_view kProgressBegin = "begin";
inline constexpr std::string_view kProgressReport = "report";
inline constexpr std::string_view kProgressEnd = "end";

struct WorkDoneProgressBegin {
  std::string kind{kProgressBegin};
  std::string title;
  bool cancellable = false;
  std::string message;
  uint32_t percentage = 0;
};

struct WorkDoneProgressReport {
  std::string kind{kProgressReport};
  bool cancellable = false;
  std::string message;
  uint32_t percentage = 0;
};

struct WorkDoneProgressEnd {
  std::string kind{kProgressEnd};
  std::string message;
};

// "language/status" params.
struct LanguageStatusParams {
  std::string type;
  std::string message;
};

core::Error Unmarshal(std::string_view text, ProgressParams& out);
core::Error Unmarshal(std::string_view text, WorkDoneProgressCreateParams& out);
core::Error Unmarshal(std::string_view text, WorkDoneProgressBegin& out);
core::Error Unmarshal(std::string_view text, WorkDoneProgressReport& out);
core::Error Unmarshal(std::string_view text, WorkDoneProgressEnd& out);
core::Error Unmarshal(std::string_view text, LanguageStatusParams& out);

void to_json(nlohmann::ordered_json& j, const ProgressToken& v);
void to_json(nlohmann::ordered_json& j, const ProgressParams& v);
void to_json(nlohmann::ordered_json& j, const WorkDoneProgressCreateParams& v);
void to_json(nlohmann::ordered_json& j, const WorkDoneProgressBegin& v);
void to_json(nlohmann::ordered_json& j, const WorkDoneProgressReport& v);
void to_json(nlohmann::ordered_json& j, const WorkDoneProgressEnd& v);
void to_json(nlohmann::ordered_json& j, const LanguageStatusParams& v);

}  // namespace jprov::lsp::protocol
