// ChainTemplate: what a rule's condition context carries per template name (the path scope
// among them). Plain value; no thread rules.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace jprov::engine {

// The template key under which a rule context carries its path scope.
inline constexpr const char* kPathScopeTemplate = "trelvane.io/path-scope";

struct ChainTemplate {
  std::vector<std::string> filepaths;            // "filepaths", omit
  std::map<std::string, nlohmann::json> extras;  // "extras", omit
  std::vector<std::string> excluded_paths;        // "excludedPaths", omit
};

// JSON mapping; YAML is decoded with the same keys (provider/yaml_node.h). from_json throws
// nlohmann::json::exception on a value of the wrong kind; callers catch it.
void to_json(nlohmann::json& j, const ChainTemplate& t);
void from_json(const nlohmann::json& j, ChainTemplate& t);

}  // namespace jprov::engine
