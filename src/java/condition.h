// The input records of the "referenced" capability: the form in which a condition's YAML is
// read and the source of the capability's input schema. Plain values; no thread rules.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "records/capability.h"

namespace jprov::java {

struct element {
  std::string Name;   // "name"
  std::string Value;  // "value"
};

struct annotated {
  std::string Pattern;            // "pattern"
  std::vector<element> Elements;  // "elements", omit
};

struct referenceCondition {
  std::string Pattern;                 // "pattern"
  std::string Location;                // "location" (a location kind, GetLocationTypeFromString)
  annotated Annotated;                 // "annotated", omit
  std::vector<std::string> Filepaths;  // "filepaths"
};

struct javaCondition {
  referenceCondition Referenced;  // "referenced"
};

// Reads a condition's YAML text; other keys (the rule context) are ignored.
core::Result<javaCondition> ParseJavaCondition(std::string_view yaml);

// JSON of an annotation query: "elements" left out when empty.
void to_json(nlohmann::json& j, const element& e);
void to_json(nlohmann::json& j, const annotated& a);

// The schema description of javaCondition (and the records under it).
std::shared_ptr<const provider::RecordSchema> JavaConditionSchema();

}  // namespace jprov::java
