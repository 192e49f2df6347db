// What the client prints: the provider's answers as data (JSON values, also written as YAML)
// and as text for people. Pure functions; no thread rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/options.h"
#include "core/error.h"
#include "library.pb.h"

namespace jprov::client {

// The path of a file URI, relative to project when it lies below it; other URIs as they are.
std::string DisplayPath(std::string_view uri, std::string_view project);

struct SnippetLine {
  int64_t number = 0;  // 1-based
  std::string text;
};
// The lines of a provider snippet ("\n  12  text" per line) numbered from first - context to
// last + context (1-based, inclusive). Lines that do not read "<number>  <text>" are skipped.
std::vector<SnippetLine> SnippetLines(std::string_view snip, int64_t first, int64_t last,
                                      int context);

// One incident: fileURI, file (DisplayPath), lineNumber and codeLocation when present,
// variables, isDependencyIncident when true, effort when present.
nlohmann::json IncidentToJson(const ::provider::IncidentContext& inc, std::string_view project);

// Dependencies: {"files": [{"fileURI", "dependencies": [...]}]}, files in URI order; each
// dependency with name, version and what else is set; the tree form nests "addedDeps".
nlohmann::json DependenciesToJson(const ::provider::DependencyResponse& resp);
nlohmann::json DependencyTreeToJson(const ::provider::DependencyDAGResponse& resp);

// The analysis as text: per rule its incidents with file:line and the snippet, then a summary.
// result: {"project", "mode", "rules": [{"ruleID", "description"?, "error"?, "incidents"}]}.
std::string AnalysisText(const nlohmann::json& result);
// Dependencies as text, one file after another; the tree indented by depth.
std::string DependenciesText(const nlohmann::json& deps);

// JSON (indented) or YAML; invalid UTF-8 inside is replaced (U+FFFD).
core::Result<std::string> Render(const nlohmann::json& value, OutputFormat format);

}  // namespace jprov::client
