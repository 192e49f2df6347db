/*
 * Turns YAML text into Rule values and KEY=VALUE pairs into a JSON settings object. Each condition
 * is parsed, checked and rebuilt as a fresh YAML map carrying its rule's id, and that map is
 * emitted as the text kept in Rule::condition. A rules file and a single condition share this
 * step, so both obey the same shape checks. The first problem found ends the work with an Error,
 * and no partial list is returned.
 */
#include "client/rules.h"

#include <set>

#include <yaml-cpp/yaml.h>

#include "core/format.h"
#include "core/fs.h"
#include "records/yaml.h"

namespace jprov::client {

namespace {

using core::Error;
using core::Result;

int LineOf(const YAML::Node& n) {
  auto mark = n.Mark();
  return mark.is_null() ? 0 : mark.line + 1;
}

std::string At(std::string_view source, const YAML::Node& n) {
  std::string out(source);
  if (int line = LineOf(n); line > 0) out += ": line " + std::to_string(line);
  return out;
}

// A parser exception becomes an Error here, so callers need only look at the Result. Empty text
// parses to a null node, which then fails the callers' map or list checks.
Result<YAML::Node> Load(std::string_view text, std::string_view source) {
  if (!core::ValidUTF8(text)) return Error::New(std::string(source) + ": not valid UTF-8 text");
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    std::string where(source);
    if (!e.mark.is_null())
      where += ": line " + std::to_string(e.mark.line + 1) + ", column " +
               std::to_string(e.mark.column + 1);
    return Error::New(where + ": " + e.msg);
  }
}

// The condition node (a map, or a text holding one) turned into the text Evaluate gets.
Result<Rule> MakeRule(const YAML::Node& cond_in, const std::string& rule_id,
                      std::string_view source) {
  YAML::Node cond = cond_in;
  if (cond.IsScalar()) {
    // A condition given as text is parsed on its own, so positions in a syntax error count from
    // the start of that text; the longer label says so.
    auto parsed = Load(cond.Scalar(), std::string(source) + " (condition of " + rule_id + ")");
    if (!parsed.Ok()) return parsed.Error();
    cond = *parsed;
  }
  if (!cond.IsMap())
    return Error::New(At(source, cond_in) + ": the condition of \"" + rule_id +
                      "\" is not a map such as {referenced: {pattern: ..., location: ...}}");
  Rule rule;
  rule.rule_id = rule_id;
  YAML::Node out(YAML::NodeType::Map);
  for (const auto& kv : cond) {
    if (!kv.first.IsScalar())
      return Error::New(At(source, kv.first) + ": a condition key must be a text");
    const std::string key = kv.first.Scalar();
    if (key == "ruleID") continue;  // the rule's own id wins
    if (!IsRuleContextKey(key)) {
      // With {referenced: ..., tags: ...} the first key becomes the capability and tags is just
      // copied. A second key outside the rule context stops here, since a Rule holds one
      // capability.
      if (!rule.capability.empty())
        return Error::New(At(source, kv.first) + ": the condition of \"" + rule_id +
                          "\" names two capabilities (\"" + rule.capability + "\" and \"" + key +
                          "\"); a condition has exactly one");
      rule.capability = key;
    }
    out[key] = YAML::Clone(kv.second);
  }
  if (rule.capability.empty())
    return Error::New(At(source, cond_in) + ": the condition of \"" + rule_id +
                      "\" names no capability (such as \"referenced\")");
  out["ruleID"] = rule_id;
  YAML::Emitter em;
  em << out;
  // The emitter records a failure in its state and does not throw it, so it must be asked before
  // its text is used.
  if (!em.good()) return Error::New(At(source, cond_in) + ": " + em.GetLastError());
  rule.condition = em.c_str();
  return rule;
}

}  // namespace

bool IsRuleContextKey(std::string_view key) {
  return key == "tags" || key == "template" || key == "ruleID" || key == "depLabelSelector";
}

Result<std::vector<Rule>> ParseRules(std::string_view yaml, std::string_view source) {
  auto root = Load(yaml, source);
  if (!root.Ok()) return root.Error();
  if (!root->IsSequence())
    return Error::New(std::string(source) +
                      ": expected a list of rules, each with ruleID and condition");
  std::vector<Rule> rules;
  std::set<std::string> seen;
  try {
    for (const auto& entry : *root) {
      if (!entry.IsMap())
        return Error::New(At(source, entry) + ": a rule is a map with ruleID and condition");
      YAML::Node id = entry["ruleID"];
      // IsDefined has to come first: a missing key gives an invalid node, and asking that for its
      // type throws.
      if (!id.IsDefined() || !id.IsScalar() || id.Scalar().empty())
        return Error::New(At(source, entry) + ": a rule without a ruleID");
      std::string rule_id = id.Scalar();
      if (!seen.insert(rule_id).second)
        return Error::New(At(source, id) + ": ruleID \"" + rule_id + "\" is used twice");
      YAML::Node cond = entry["condition"];
      if (!cond.IsDefined() || cond.IsNull())
        return Error::New(At(source, entry) + ": rule \"" + rule_id + "\" has no condition");
      auto rule = MakeRule(cond, rule_id, source);
      if (!rule.Ok()) return rule.Error();
      // A description that is not plain text is dropped without an error.
      if (YAML::Node d = entry["description"]; d.IsDefined() && d.IsScalar())
        rule->description = d.Scalar();
      rules.push_back(std::move(rule).Value());
    }
  } catch (const YAML::Exception& e) {
    return Error::New(std::string(source) + ": " + e.what());
  }
  if (rules.empty()) return Error::New(std::string(source) + ": the list of rules is empty");
  return rules;
}

Result<std::vector<Rule>> LoadRulesFile(const std::string& path) {
  auto text = core::ReadFile(path);
  if (!text.Ok()) return Error::Wrap(text.Error(), "cannot read the rules file");
  return ParseRules(*text, "rules file " + path);
}

Result<Rule> RuleFromCondition(std::string_view yaml, const std::string& rule_id) {
  std::string source = "--condition " + rule_id;
  auto node = Load(yaml, source);
  if (!node.Ok()) return node.Error();
  try {
    return MakeRule(*node, rule_id, source);
  } catch (const YAML::Exception& e) {
    return Error::New(source + ": " + e.what());
  }
}

Result<nlohmann::json> ParseSettings(const std::vector<std::string>& pairs) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& pair : pairs) {
    // The first "=" splits the pair, so a=b=c gives key a and value b=c.
    size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0)
      return Error::New("--setting \"" + pair + "\": expected KEY=VALUE");
    if (!core::ValidUTF8(pair)) return Error::New("--setting: not valid UTF-8 text");
    std::string key = pair.substr(0, eq);
    std::string value = pair.substr(eq + 1);
    // An empty YAML document reads as null, so the empty text is set here without parsing.
    if (value.empty()) {
      out[key] = "";
      continue;
    }
    auto parsed = provider::ParseYAML(value);
    if (!parsed.Ok()) return Error::Wrap(parsed.Error(), "--setting " + key);
    // A key given twice keeps its last value.
    out[key] = std::move(parsed).Value();
  }
  return out;
}

}  // namespace jprov::client
