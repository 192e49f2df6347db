/*
 * Turns the provider's protobuf replies into JSON and JSON into what the user reads. The JSON form
 * is the common middle step: the text functions read its keys and never see the messages. A key
 * renamed in a converter must therefore be renamed in the text functions too. Optional keys are
 * left out when they have no value, so readers test for them first. Nothing here keeps state
 * between calls.
 */
#include "client/report.h"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <charconv>

#include "core/uri.h"
#include "records/yaml.h"

namespace jprov::client {

using nlohmann::json;

namespace {

// Goes through protobuf's own JSON text. A struct that cannot be converted gives an empty object,
// and the parse is told not to throw.
json StructToJson(const google::protobuf::Struct& s) {
  std::string text;
  if (!google::protobuf::util::MessageToJsonString(s, &text).ok()) return json::object();
  return json::parse(text, nullptr, false);
}

json PositionToJson(const ::provider::Position& p) {
  return {{"line", static_cast<int64_t>(p.line())},
          {"character", static_cast<int64_t>(p.character())}};
}

// The flat list passes true for with_indirect; the tree passes false, as nesting already shows
// what brought a dependency in. Empty fields get no key at all, which DepLine relies on.
json DependencyToJson(const ::provider::Dependency& d, bool with_indirect) {
  json out = {{"name", d.name()}};
  if (!d.version().empty()) out["version"] = d.version();
  if (!d.classifier().empty()) out["classifier"] = d.classifier();
  if (!d.type().empty()) out["type"] = d.type();
  if (with_indirect) out["indirect"] = d.indirect();
  if (!d.resolvedidentifier().empty()) out["resolvedIdentifier"] = d.resolvedidentifier();
  if (!d.fileuriprefix().empty()) out["fileURIPrefix"] = d.fileuriprefix();
  if (d.labels_size() > 0)
    out["labels"] = std::vector<std::string>(d.labels().begin(), d.labels().end());
  if (d.has_extras() && d.extras().fields_size() > 0) out["extras"] = StructToJson(d.extras());
  return out;
}

// Recurses once per level of the tree. A leaf gets no addedDeps key, and that ends the recursion
// in TreeText.
json TreeItemToJson(const ::provider::DependencyDAGItem& item) {
  json out = DependencyToJson(item.key(), false);
  if (item.addeddeps_size() > 0) {
    json added = json::array();
    for (const auto& child : item.addeddeps()) added.push_back(TreeItemToJson(child));
    out["addedDeps"] = std::move(added);
  }
  return out;
}

// Shared by the flat list and the tree, whose file messages differ only in how their dependencies
// are read; convert fills the array for one file.
template <class FileList, class Convert>
json FilesToJson(const FileList& files, Convert convert) {
  json list = json::array();
  for (const auto& f : files) {
    json deps = json::array();
    convert(f, deps);
    list.push_back({{"fileURI", f.fileuri()}, {"dependencies", std::move(deps)}});
  }
  // Sorting by URI makes the output independent of the order in which the provider sent the files;
  // entries with the same URI keep theirs.
  std::stable_sort(list.begin(), list.end(), [](const json& a, const json& b) {
    return a["fileURI"].get<std::string>() < b["fileURI"].get<std::string>();
  });
  return {{"files", std::move(list)}};
}

// A name "a:b" with version "1.2" and indirect true gives "a:b 1.2 (indirect)". Tree entries have
// no indirect key, so they take the default false.
std::string DepLine(const json& d) {
  std::string line = d.value("name", "");
  if (d.contains("version")) line += " " + d["version"].get<std::string>();
  if (d.contains("classifier")) line += " " + d["classifier"].get<std::string>();
  if (d.value("indirect", false)) line += " (indirect)";
  return line;
}

// Two spaces per level: items at depth 1 are indented by two, their children by four. A flat list
// has no addedDeps and prints as one level.
void TreeText(const json& items, int depth, std::string& out) {
  for (const auto& d : items) {
    out += std::string(2 * depth, ' ') + DepLine(d) + "\n";
    if (d.contains("addedDeps")) TreeText(d["addedDeps"], depth + 1, out);
  }
}

std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// With project "/w/app/", the path "/w/app/src/A.java" becomes "src/A.java", while
// "/w/application/X" stays whole because the character after the root is not a slash. An empty
// project leaves paths absolute, and a URI that is not a readable file URI is returned as it came.
std::string DisplayPath(std::string_view uri, std::string_view project) {
  if (!uri.starts_with("file:")) return std::string(uri);
  auto path = core::PathFromFileURI(uri);
  if (!path.Ok()) return std::string(uri);
  std::string p = *path;
  std::string root(project);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (!root.empty() && p.size() > root.size() + 1 && p.starts_with(root) && p[root.size()] == '/')
    return p.substr(root.size() + 1);
  return p;
}

// Reads lines made of a padded number, two spaces and the code. With first 10, last 12 and context
// 2, the lines numbered 8 to 14 are kept; "  9  int x;" gives number 9 and text "int x;".
std::vector<SnippetLine> SnippetLines(std::string_view snip, int64_t first, int64_t last,
                                      int context) {
  std::vector<SnippetLine> out;
  size_t from = 0;
  // The position goes one past the size to end the loop, so text after the last line feed is still
  // read.
  while (from <= snip.size()) {
    size_t nl = snip.find('\n', from);
    std::string_view line = snip.substr(from, nl == std::string_view::npos ? nl : nl - from);
    from = nl == std::string_view::npos ? snip.size() + 1 : nl + 1;
    size_t i = 0;
    while (i < line.size() && line[i] == ' ') ++i;
    int64_t number = 0;
    auto [end, ec] = std::from_chars(line.data() + i, line.data() + line.size(), number);
    if (ec != std::errc() || end == line.data() + i) continue;
    std::string_view rest(end, line.data() + line.size() - end);
    // A number directly followed by something else is not a line number. A bare number is kept: it
    // stands for an empty line of code.
    if (!rest.starts_with("  ") && !rest.empty()) continue;
    if (number < first - context || number > last + context) continue;
    out.push_back({number, std::string(rest.substr(std::min<size_t>(2, rest.size())))});
  }
  return out;
}

// Keeps the URI as sent beside the shortened path. Presence is tested rather than value, so a line
// number of 0 is written and an unset one is not.
json IncidentToJson(const ::provider::IncidentContext& inc, std::string_view project) {
  json out = {{"fileURI", inc.fileuri()}, {"file", DisplayPath(inc.fileuri(), project)}};
  if (inc.has_linenumber()) out["lineNumber"] = inc.linenumber();
  if (inc.has_codelocation())
    out["codeLocation"] = {{"startPosition", PositionToJson(inc.codelocation().startposition())},
                           {"endPosition", PositionToJson(inc.codelocation().endposition())}};
  if (inc.has_effort()) out["effort"] = inc.effort();
  if (inc.has_variables() && inc.variables().fields_size() > 0)
    out["variables"] = StructToJson(inc.variables());
  if (inc.isdependencyincident()) out["isDependencyIncident"] = true;
  return out;
}

json DependenciesToJson(const ::provider::DependencyResponse& resp) {
  return FilesToJson(resp.filedep(), [](const ::provider::FileDep& f, json& deps) {
    for (const auto& d : f.list().deps()) deps.push_back(DependencyToJson(d, true));
  });
}

json DependencyTreeToJson(const ::provider::DependencyDAGResponse& resp) {
  return FilesToJson(resp.filedagdep(), [](const ::provider::FileDAGDep& f, json& deps) {
    for (const auto& item : f.list()) deps.push_back(TreeItemToJson(item));
  });
}

// Each rule must hold either "error" or an "incidents" array, since the const lookup below does
// not check for a missing key. A failed rule counts in the total of rules but not as matched.
std::string AnalysisText(const json& result) {
  std::string out;
  size_t matched = 0, incidents = 0, failed = 0;
  const json& rules = result["rules"];
  for (const auto& rule : rules) {
    std::string id = rule.value("ruleID", "");
    if (rule.contains("error")) {
      ++failed;
      out += id + ": failed: " + rule["error"].get<std::string>() + "\n\n";
      continue;
    }
    const json& list = rule["incidents"];
    if (!list.empty()) ++matched;
    incidents += list.size();
    out += id + ": " +
           (list.empty() ? std::string("no incidents")
                         : Plural(list.size(), "incident", "incidents")) +
           "\n";
    if (rule.contains("description")) out += "  " + rule["description"].get<std::string>() + "\n";
    for (const auto& inc : list) {
      out += "  " + inc.value("file", inc.value("fileURI", ""));
      if (inc.contains("lineNumber")) out += ":" + std::to_string(inc["lineNumber"].get<int64_t>());
      out += "\n";
      if (inc.contains("snippetError"))
        out += "      (no snippet: " + inc["snippetError"].get<std::string>() + ")\n";
      if (!inc.contains("snippet")) continue;
      // An empty range, so that without a code location no line is marked with ">".
      int64_t first = 0, last = -1;
      if (inc.contains("codeLocation")) {
        first = inc["codeLocation"]["startPosition"]["line"].get<int64_t>() + 1;
        last = inc["codeLocation"]["endPosition"]["line"].get<int64_t>() + 1;
      }
      size_t width = 0;
      for (const auto& l : inc["snippet"])
        width = std::max(width, std::to_string(l["line"].get<int64_t>()).size());
      for (const auto& l : inc["snippet"]) {
        int64_t n = l["line"].get<int64_t>();
        std::string num = std::to_string(n);
        out += std::string(n >= first && n <= last ? "    > " : "      ") +
               std::string(width - num.size(), ' ') + num + "  " + l["text"].get<std::string>() +
               "\n";
      }
    }
    out += "\n";
  }
  // Gives for example "3 rules, 1 matched, 1 incident, 1 failed"; the last part appears only when
  // a rule failed.
  out += Plural(rules.size(), "rule", "rules") + ", " + std::to_string(matched) + " matched, " +
         Plural(incidents, "incident", "incidents");
  if (failed > 0) out += ", " + std::to_string(failed) + " failed";
  out += "\n";
  return out;
}

// Serves both the flat list and the tree, since both have the same outer form. Files are shown
// with absolute paths, as no project is given.
std::string DependenciesText(const json& deps) {
  std::string out;
  for (const auto& f : deps["files"]) {
    out += DisplayPath(f["fileURI"].get<std::string>(), "") + "\n";
    TreeText(f["dependencies"], 1, out);
  }
  if (deps["files"].empty()) out += "no dependencies\n";
  return out;
}

// Bytes that are not valid UTF-8 are replaced in the JSON output; by default the library would
// throw on them. Any format other than kYaml comes out as JSON.
core::Result<std::string> Render(const json& value, OutputFormat format) {
  if (format == OutputFormat::kYaml) return provider::EmitYAML(value);
  return value.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace jprov::client
