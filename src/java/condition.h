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

struct Element {
  std::string name;   // "name"
  std::string value;  // "value"
};

struct Annotated {
  std::string pattern;            // "pattern"
  std::vector<Element> elements;  // "elements", omit
};

struct ReferenceCondition {
  std::string pattern;                 // "pattern"
  std::string location;                // "location" (a location kind, GetLocationTypeFromString)
  Annotated annotated;                 // "annotated", omit
  std::vector<std::string> filepaths;  // "filepaths"
};

struct JavaCondition {
  ReferenceCondition referenced;  // "referenced"
};

// Reads a condition's YAML text; other keys (the rule context) are ignored.
core::Result<JavaCondition> ParseJavaCondition(std::string_view yaml);

// JSON of an annotation query: "elements" left out when empty.
void to_json(nlohmann::json& j, const Element& e);
void to_json(nlohmann::json& j, const Annotated& a);

// The schema description of javaCondition (and the records under it).
std::shared_ptr<const provider::RecordSchema> JavaConditionSchema();

}  // namespace jprov::java
