// Decoding helpers over yaml-cpp nodes for records read from YAML (conditions, rule contexts).
// Include from .cpp files only: it brings in yaml-cpp. Pure functions; no thread rules.
//
// Readers follow the usual struct decoding: an absent or null key leaves the field as it is;
// a value of the wrong kind is an error that names the key and the line.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "core/error.h"

namespace jprov::provider::yamlnode {

// The first document of text (a Null node for an empty text).
core::Result<YAML::Node> Load(std::string_view text);

// A node as "any value" (see ParseYAML). Fails on a non-scalar mapping key, on nesting
// deeper than 1000 levels and on documents whose aliases expand past 100000 nodes.
core::Result<nlohmann::json> ToJSON(const YAML::Node& node);

// The member key of a mapping; an invalid (undefined) node when absent.
YAML::Node Member(const YAML::Node& map, const char* key);

// A record must be a mapping (or null/absent, read as an empty record).
core::Error RequireMap(const YAML::Node& node, std::string_view what);

// Scalars into a string keep their text as written.
core::Error ReadString(const YAML::Node& map, const char* key, std::string& out);
core::Error ReadStringList(const YAML::Node& map, const char* key, std::vector<std::string>& out);
core::Error ReadAnyMap(const YAML::Node& map, const char* key,
                       std::map<std::string, nlohmann::json>& out);

// The 1-based line of a node for messages (0 when unknown).
int LineOf(const YAML::Node& node);

}  // namespace jprov::provider::yamlnode
