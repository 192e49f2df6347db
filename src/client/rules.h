// Rules and provider settings from the command line: a rules file (a YAML list of
// {ruleID, condition}), --condition texts, and --setting KEY=VALUE pairs.
// Pure functions over their input; no thread rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace jprov::client {

struct Rule {
  std::string rule_id;
  std::string description;  // optional, shown in text output
  std::string capability;   // the condition's one capability key ("referenced")
  std::string condition;    // the YAML text Evaluate gets: the condition plus "ruleID"
};

// The keys of a condition that belong to the rule context rather than naming a capability.
bool IsRuleContextKey(std::string_view key);

// A rules file: a YAML list whose entries hold "ruleID" (unique, non-empty text) and
// "condition" (a map, or a text holding one, with exactly one capability key besides the rule
// context keys "tags", "template", "depLabelSelector"); "description" is optional and other
// keys are ignored. Errors name the file and the line.
core::Result<std::vector<Rule>> LoadRulesFile(const std::string& path);
core::Result<std::vector<Rule>> ParseRules(std::string_view yaml, std::string_view source);

// One --condition text as a rule with the given id.
core::Result<Rule> RuleFromCondition(std::string_view yaml, const std::string& rule_id);

// --setting KEY=VALUE pairs as the provider-specific settings map. VALUE is read as a YAML
// value, so true/false, numbers and [a, b] lists get their types; an empty VALUE is the empty
// text. A pair without "=" or with an empty KEY, or text that is not UTF-8, is an error.
core::Result<nlohmann::json> ParseSettings(const std::vector<std::string>& pairs);

}  // namespace jprov::client
