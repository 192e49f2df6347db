// Rules files, --condition texts and --setting pairs as the client reads them.
#include "client/rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

using jprov::client::LoadRulesFile;
using jprov::client::ParseRules;
using jprov::client::ParseSettings;
using jprov::client::RuleFromCondition;
using ::testing::HasSubstr;

namespace {

// Both rules are checked by parsing the produced condition text again, so its layout may change
// but its content may not.
TEST(Rules, ConditionTextCarriesTheRuleIdAndTheRuleContext) {
  // The first rule gives its condition as a map, the second as a block of text that holds YAML
  // itself. The template key sits beside the capability and must travel along without being taken
  // for a second one.
  auto rules = ParseRules(R"(
- ruleID: calls
  description: Calls of StringUtils
  message: ignored by the client
  condition:
    referenced:
      pattern: org.apache.commons.lang3.StringUtils.*
      location: method_call
    template:
      trelvane.io/path-scope:
        filepaths: [src/A.java]
- ruleID: from-text
  condition: |
    ruleID: someone-else
    referenced: {pattern: "java.io.File", location: type}
)",
                          "rules.yaml");
  // These two asserts end the test before the indexing below could reach into a failed result or
  // past the end of the list.
  ASSERT_TRUE(rules.Ok()) << rules.Error().Message();
  ASSERT_EQ(rules->size(), 2u);

  const auto& calls = (*rules)[0];
  EXPECT_EQ(calls.rule_id, "calls");
  EXPECT_EQ(calls.description, "Calls of StringUtils");
  EXPECT_EQ(calls.capability, "referenced");
  YAML::Node sent = YAML::Load(calls.condition);
  // The condition in the file has no ruleID; the one found here was copied in from the rule around
  // it.
  EXPECT_EQ(sent["ruleID"].as<std::string>(), "calls");
  EXPECT_EQ(sent["referenced"]["pattern"].as<std::string>(),
            "org.apache.commons.lang3.StringUtils.*");
  EXPECT_EQ(sent["referenced"]["location"].as<std::string>(), "method_call");
  EXPECT_EQ(sent["template"]["trelvane.io/path-scope"]["filepaths"][0].as<std::string>(),
            "src/A.java");
  // The message belongs to the rule, outside the condition, and must not leak into what is sent.
  EXPECT_FALSE(sent["message"].IsDefined());

  // A condition written as text reads the same; the rule's own id wins over one inside it.
  const auto& text = (*rules)[1];
  EXPECT_EQ(text.capability, "referenced");
  YAML::Node sent2 = YAML::Load(text.condition);
  EXPECT_EQ(sent2["ruleID"].as<std::string>(), "from-text");
  EXPECT_EQ(sent2["referenced"]["pattern"].as<std::string>(), "java.io.File");
}

TEST(Rules, BadFilesSayWhatAndWhere) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"- ruleID: a\n  condition: [x\n", "rules.yaml: line 3, column 1: "},
      {"ruleID: a\ncondition: {referenced: {pattern: x}}\n",
       "rules.yaml: expected a list of rules, each with ruleID and condition"},
      {"[]\n", "rules.yaml: the list of rules is empty"},
      {"", "rules.yaml: expected a list of rules"},
      {"- just text\n", "rules.yaml: line 1: a rule is a map with ruleID and condition"},
      {"- condition: {referenced: {pattern: x}}\n", "rules.yaml: line 1: a rule without a ruleID"},
      {"- ruleID: [a]\n  condition: {referenced: {pattern: x}}\n", "a rule without a ruleID"},
      {"- ruleID: a\n", "rules.yaml: line 1: rule \"a\" has no condition"},
      {"- ruleID: a\n  condition: {referenced: {pattern: x}}\n"
       "- ruleID: b\n  condition: {referenced: {pattern: y}}\n"
       "- ruleID: a\n  condition: {referenced: {pattern: z}}\n",
       "rules.yaml: line 5: ruleID \"a\" is used twice"},
      {"- ruleID: a\n  condition: [1, 2]\n",
       "rules.yaml: line 2: the condition of \"a\" is not a map"},
      {"- ruleID: a\n  condition: \"just words\"\n", "the condition of \"a\" is not a map"},
      {"- ruleID: a\n  condition: {tags: {x: y}, ruleID: a}\n",
       "the condition of \"a\" names no capability (such as \"referenced\")"},
      {"- ruleID: a\n  condition:\n    referenced: {pattern: x}\n    dependency: {name: y}\n",
       "rules.yaml: line 4: the condition of \"a\" names two capabilities (\"referenced\" and "
       "\"dependency\")"},
      {"- ruleID: a\n  condition: \"referenced: [\"\n", "rules.yaml (condition of a): line 1"},
      {"- ruleID: caf\xe9\n  condition: {referenced: {pattern: x}}\n",
       "rules.yaml: not valid UTF-8 text"},
  };
  // Messages are matched as substrings because the syntax error cases fix the position but leave
  // the parser's own wording open.
  for (const auto& c : cases) {
    auto rules = ParseRules(c.text, "rules.yaml");
    // An accepted text has no error to inspect, so the assert stops the test there; a wrong
    // message lets the remaining cases run.
    ASSERT_FALSE(rules.Ok()) << c.text;
    EXPECT_THAT(rules.Error().Message(), HasSubstr(c.message)) << c.text;
  }
}

// The client's prefix comes first, then operation, path and reason, so the user sees which file
// could not be opened.
TEST(Rules, UnreadableFile) {
  auto rules = LoadRulesFile("/nonexistent/rules.yaml");
  ASSERT_FALSE(rules.Ok());
  EXPECT_EQ(rules.Error().Message(),
            "cannot read the rules file: open /nonexistent/rules.yaml: no such file or directory");
}

// The id passed by the caller ends up in the condition text, as it does for a rule from a file,
// and also names the option in error messages.
TEST(Rules, ConditionOption) {
  // The star needs no quotes here: YAML reads it as an alias only at the start of a value.
  auto rule =
      RuleFromCondition("referenced: {pattern: java.io.*, location: import}", "condition-2");
  ASSERT_TRUE(rule.Ok()) << rule.Error().Message();
  EXPECT_EQ(rule->capability, "referenced");
  EXPECT_EQ(YAML::Load(rule->condition)["ruleID"].as<std::string>(), "condition-2");

  auto bad = RuleFromCondition("referenced: {pattern: [", "condition-1");
  ASSERT_FALSE(bad.Ok());
  EXPECT_THAT(bad.Error().Message(), HasSubstr("--condition condition-1: line 1"));
}

// The key ends at the first equals sign, so "odd=/a=b" gives "/a=b". The rest is read as a YAML
// value: true becomes a boolean, 900 a number and a bracketed list an array, while 2g, 15m and the
// quoted '900' stay strings. An empty value becomes an empty string, not null.
TEST(Settings, ValuesAreTypedAsYaml) {
  auto s = ParseSettings({"lspServerPath=/opt/jdtls/bin/jdtls", "mavenInsecure=true",
                          "includedPaths=[src/main, lib]", "jvmMaxMem=2g", "ruleQueryTimeout=15m",
                          "number=900", "quoted='900'", "workspace=", "odd=/a=b"});
  ASSERT_TRUE(s.Ok()) << s.Error().Message();
  // On a mutable object, operator[] inserts null for a missing key, so a lost setting shows up
  // here as a failed comparison.
  EXPECT_EQ((*s)["lspServerPath"], "/opt/jdtls/bin/jdtls");
  EXPECT_EQ((*s)["mavenInsecure"], true);
  // nlohmann reads a brace list as an object only if every element is itself a pair that starts
  // with a string; two plain strings make an array.
  EXPECT_EQ((*s)["includedPaths"], nlohmann::json({"src/main", "lib"}));
  EXPECT_EQ((*s)["jvmMaxMem"], "2g");
  EXPECT_EQ((*s)["ruleQueryTimeout"], "15m");
  EXPECT_TRUE((*s)["number"].is_number());
  EXPECT_EQ((*s)["quoted"], "900");
  EXPECT_EQ((*s)["workspace"], "");
  EXPECT_EQ((*s)["odd"], "/a=b");
}

// A missing equals sign, an empty key and an empty argument are one error, which quotes the
// argument as given.
TEST(Settings, BadPairs) {
  for (const std::string bad : {"noequals", "=value", ""}) {
    auto s = ParseSettings({bad});
    ASSERT_FALSE(s.Ok()) << bad;
    EXPECT_EQ(s.Error().Message(), "--setting \"" + bad + "\": expected KEY=VALUE");
  }
  auto utf = ParseSettings({"k=caf\xe9"});
  ASSERT_FALSE(utf.Ok());
  // Unlike the cases above, this message does not repeat the argument, which is not printable as
  // UTF-8.
  EXPECT_EQ(utf.Error().Message(), "--setting: not valid UTF-8 text");
}

}  // namespace
