/*
 * Fixes the JSON and YAML forms of the provider records: which keys they use, which empty values
 * are left out, and which inputs are refused. Most tests build a record, compare its JSON with a
 * literal, read it back and compare the JSON again, so a round trip is judged by its keys.
 * Dependency trees are checked through ConvertDagItemsToList, which flattens them.
 * ProviderContextFromYAML reads the rule context out of condition text and reports bad input as an
 * error result, whereas the direct JSON conversions throw json::exception.
 */
#include "records/records.h"

#include <string>

#include <gtest/gtest.h>

#include "records/yaml.h"

namespace jprov::provider {
namespace {

using nlohmann::json;

// Whole maps are compared, so an empty value must be absent and not merely blank. The fourth Proxy
// value, true in the second case, yields no variable.
TEST(Proxy, ToEnvVarsHasOnlyTheNonEmptyValues) {
  struct Case {
    Proxy in;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {Proxy{}, {}},
      {Proxy{"http://h:3128", "", "", true}, {{"http_proxy", "http://h:3128"}}},
      {Proxy{"", "https://s", "localhost,.corp", false},
       {{"https_proxy", "https://s"}, {"no_proxy", "localhost,.corp"}}},
      {Proxy{"a", "b", "c", false}, {{"http_proxy", "a"}, {"https_proxy", "b"}, {"no_proxy", "c"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.ToEnvVars(), c.want);
}

Dep Named(std::string n, bool indirect = false) {
  Dep d;
  d.name = std::move(n);
  d.indirect = indirect;
  return d;
}

std::vector<std::string> Names(const std::vector<Dep>& deps) {
  std::vector<std::string> out;
  for (const auto& d : deps) out.push_back(d.name);
  return out;
}

// A node comes before its children, and a child's whole subtree before the next sibling: A, B,
// then B's child E, and only then D.
TEST(ConvertDagItemsToList, WalksDepthFirstInOrder) {
  // A has B and D; B has E.
  std::vector<DepDAGItem> tree{
      {Named("A"), {{Named("B", true), {{Named("E", true), {}}}}, {Named("D", true), {}}}}};
  auto flat = ConvertDagItemsToList(tree);
  EXPECT_EQ(Names(flat), (std::vector<std::string>{"A", "B", "E", "D"}));
  EXPECT_FALSE(flat[0].indirect);
  EXPECT_TRUE(flat[1].indirect);  // flags are kept as they are

  EXPECT_TRUE(ConvertDagItemsToList({}).empty());
}

// Nothing is merged: C hangs below both roots and is listed after each of them.
TEST(ConvertDagItemsToList, KeepsRepeatsAndSiblingRoots) {
  std::vector<DepDAGItem> tree{{Named("A"), {{Named("C"), {}}}}, {Named("B"), {{Named("C"), {}}}}};
  EXPECT_EQ(Names(ConvertDagItemsToList(tree)), (std::vector<std::string>{"A", "C", "B", "C"}));
}

TEST(DepJSON, LeavesEmptyValuesOut) {
  Dep d;
  // dump() tells an empty object from null: a default Dep must still be written as {}. A false
  // indirect is left out just like an empty string.
  EXPECT_EQ(json(d).dump(), "{}");

  d.name = "org.x:a";
  d.version = "1.2";
  d.SetFileUriPrefix("file:///m2/org/x");
  EXPECT_EQ(json(d),
            (json{{"name", "org.x:a"}, {"version", "1.2"}, {"prefix", "file:///m2/org/x"}}));
  EXPECT_FALSE(json(d).contains("labels"));

  d.SetLabels({"l1"});
  d.indirect = true;
  d.SetClassifier("c");
  d.SetType("jar");
  d.SetResolvedIdentifier("sha");
  d.MutableExtras() = {{"k", 1}};
  json full = d;
  EXPECT_EQ(full, (json{{"name", "org.x:a"},
                        {"version", "1.2"},
                        {"classifier", "c"},
                        {"type", "jar"},
                        {"indirect", true},
                        {"resolvedIdentifier", "sha"},
                        {"extras", {{"k", 1}}},
                        {"labels", {"l1"}},
                        {"prefix", "file:///m2/org/x"}}));
  Dep back = full.get<Dep>();
  EXPECT_EQ(json(back), full);

  // Details shared by several dependencies: a change to one copies them first, so the others
  // keep what they had, whichever of them changes and however the sharing came about.
  auto details = std::make_shared<DepDetails>(d.Details());
  // ShareDetails moves first and second to a separate block copied from d.Details(), which is why
  // d must still equal full at the end. third joins that block by copying second.
  Dep first = d, second = d;
  first.ShareDetails(details);
  second.ShareDetails(details);
  Dep third = second;
  first.SetLabels({"own"});
  second.SetResolvedIdentifier("own-sha");
  // first and second have blocks of their own by now, but the local details pointer still holds
  // the shared one. This write therefore has to copy too, although no other Dep uses that block.
  third.MutableExtras()["k"] = 2;
  EXPECT_EQ(json(first)["labels"], json({"own"}));
  EXPECT_EQ(json(first)["resolvedIdentifier"], "sha");
  EXPECT_EQ(json(second)["resolvedIdentifier"], "own-sha");
  EXPECT_EQ(json(second)["labels"], json({"l1"}));
  EXPECT_EQ(json(third)["extras"], json({{"k", 2}}));
  EXPECT_EQ(json(third)["resolvedIdentifier"], "sha");
  EXPECT_EQ(json(d), full);
  EXPECT_EQ(details->labels, std::vector<std::string>{"l1"});
  EXPECT_EQ(details->resolved_identifier, "sha");
  // Sole holder: changed in place, no copy.
  Dep sole;
  // The temporary pointer is gone after this statement, which leaves sole as the only holder. A
  // pointer kept alive here would force a copy in the setter below.
  sole.ShareDetails(std::make_shared<DepDetails>());
  // The address shows whether a copy was made. With a shared block the setter would switch to a
  // new one, and a reference taken from Details() earlier would not see the change.
  const DepDetails* before = &sole.Details();
  sole.SetType("pom");
  EXPECT_EQ(&sole.Details(), before);
}

TEST(DepJSON, YAMLHasTheSameKeys) {
  Dep d;
  d.name = "org.x:a";
  d.version = "1.0";
  auto y = EmitYAML(json(d));
  ASSERT_TRUE(y.Ok()) << y.Error().Message();
  // Keys come out sorted because nlohmann::json keeps object keys in order. The version is quoted
  // since a plain 1.0 would be read back as a number and no longer as the text 1.0.
  EXPECT_EQ(*y, "name: org.x:a\nversion: \"1.0\"\n");
  EXPECT_EQ(y->find("labels"), std::string::npos);
  auto back = ParseYAML(*y);
  ASSERT_TRUE(back.Ok());
  EXPECT_EQ(back->get<Dep>().version, "1.0");
}

TEST(DepJSON, RefusesValuesOfTheWrongKind) {
  // json::exception is the common base of the library's errors, so the test fixes that a wrong
  // kind throws, not which error it is.
  EXPECT_THROW(json({{"name", 5}}).get<Dep>(), json::exception);
  EXPECT_THROW(json({{"labels", "one"}}).get<Dep>(), json::exception);
  EXPECT_THROW(json("a string").get<Dep>(), json::exception);
  // null reads as absent
  EXPECT_EQ(json({{"name", nullptr}}).get<Dep>().name, "");
}

TEST(DepDAGItemJSON, KeysDepAndAddedDep) {
  DepDAGItem item{Named("A"), {{Named("B"), {}}}};
  // The extra level of braces puts the inner object in a list, so addedDep is an array with one
  // item. B has no children and therefore no addedDep key of its own.
  EXPECT_EQ(json(item),
            (json{{"dep", {{"name", "A"}}}, {"addedDep", {{{"dep", {{"name", "B"}}}}}}}));
  EXPECT_EQ(json(DepDAGItem{}).dump(), "{}");
  DepDAGItem back = json(item).get<DepDAGItem>();
  EXPECT_EQ(Names(ConvertDagItemsToList({back})), (std::vector<std::string>{"A", "B"}));
}

TEST(InitConfigJSON, OmitsOnlyTheOmittableKeys) {
  InitConfig c;
  // These three keys are written even when empty or false. The others, proxyConfig included,
  // appear only once they are set.
  EXPECT_EQ(json(c), (json{{"analysisMode", ""}, {"pipeName", ""}, {"initialized", false}}));
  c.location = "/src";
  c.dependency_path = "/deps";
  c.analysis_mode = "full";
  c.provider_specific_config = AnyMap{{"bundles", "a.jar"}};
  c.proxy = Proxy{"http://p", "", "", false};
  c.log_level = 6;
  json j = c;
  // Inside proxyConfig the key is httpproxy, unlike the http_proxy environment variable, and the
  // empty proxy values are left out.
  EXPECT_EQ(j, (json{{"location", "/src"},
                     {"dependencyPath", "/deps"},
                     {"analysisMode", "full"},
                     {"providerSpecificConfig", {{"bundles", "a.jar"}}},
                     {"proxyConfig", {{"httpproxy", "http://p"}}},
                     {"pipeName", ""},
                     {"initialized", false},
                     {"logLevel", 6}}));
  InitConfig back = j.get<InitConfig>();
  EXPECT_EQ(json(back), j);
  EXPECT_THROW(json({{"logLevel", 1.5}}).get<InitConfig>(), json::exception);
  // 1e20 is a whole number but lies above the largest unsigned 64-bit value, about 1.8e19.
  // Converting such a double to an integer is undefined in C++, so it has to be refused first.
  EXPECT_THROW(json({{"logLevel", 1e20}}).get<InitConfig>(), json::exception);
}

TEST(ConfigJSON, OmitsEmptyValues) {
  Config c;
  c.context_lines = 10;  // has no key of its own
  EXPECT_EQ(json(c).dump(), "{}");
  c.name = "java";
  c.use_socket = true;
  c.init_config.push_back(InitConfig{});
  json j = c;
  EXPECT_EQ(j.at("name"), "java");
  EXPECT_EQ(j.at("useSocket"), true);
  // An InitConfig with nothing set still counts as an entry, since only an empty list is left out.
  EXPECT_EQ(j.at("initConfig").size(), 1u);
  // The comparison is between JSON values, so context_lines, which does not survive the round
  // trip, makes no difference here.
  EXPECT_EQ(json(j.get<Config>()), j);
}

TEST(IncidentContextJSON, OptionalKeys) {
  IncidentContext c;
  c.file_uri = "file:///A.java";
  // A line number of 0 is written and not taken as unset, while location and externalLink stay out
  // until they have a value.
  c.line_number = 0;
  json j = c;
  EXPECT_EQ(
      j, (json{{"fileURI", "file:///A.java"}, {"lineNumber", 0}, {"IsDependencyIncident", false}}));
  c.code_location = engine::Location{{1, 2}, {3, 4}};
  c.links = {{"u", "t"}};
  json k = c;
  EXPECT_EQ(k.at("location"), (json{{"startPosition", {{"line", 1}, {"character", 2}}},
                                    {"endPosition", {{"line", 3}, {"character", 4}}}}));
  EXPECT_EQ(k.at("externalLink"), (json{{{"url", "u"}, {"title", "t"}}}));
  EXPECT_EQ(json(k.get<IncidentContext>()), k);
}

TEST(ConditionsByCapJSON, ConditionsTravelAsBase64) {
  // The length 2 is needed because the second condition starts with a NUL byte, where a plain C
  // string would end. Its bytes are not UTF-8 and could not travel as JSON text; as base64, 00 ff
  // becomes AP8=.
  ConditionsByCap c{"referenced", {"a: 1\n", std::string("\x00\xff", 2)}};
  json j = c;
  EXPECT_EQ(j, (json{{"cap", "referenced"}, {"conditions", {"YTogMQo=", "AP8="}}}));
  EXPECT_EQ(j.get<ConditionsByCap>().conditions, c.conditions);
  EXPECT_THROW(json({{"conditions", {"not base64!"}}}).get<ConditionsByCap>(), json::exception);
}

TEST(ProviderContext, ReadsTheRuleContextFromConditionYAML) {
  // The condition and its context share one document, so the referenced key has to be passed over.
  // The selector is quoted because a leading ! would start a YAML tag.
  const char* text = R"(referenced:
  pattern: org.x.*
  location: TYPE
tags:
  trelvane.io/target: quarkus
  count: 3
template:
  trelvane.io/path-scope:
    filepaths: [src/main/A.java, src/main/B.java]
    excludedPaths:
      - target/
    extras:
      n: 1.5
  other: ~
ruleID: 001
depLabelSelector: "!trelvane.io/dep-source=open-source"
)";
  auto c = ProviderContextFromYAML(text);
  ASSERT_TRUE(c.Ok()) << c.Error().Message();
  EXPECT_EQ(c->rule_id, "001");  // a string field keeps the text as written
  EXPECT_EQ(c->dep_label_selector, "!trelvane.io/dep-source=open-source");
  EXPECT_EQ(c->tags.at("trelvane.io/target"), "quarkus");
  // Tag values keep the type that YAML gives them, so 3 is an integer here, while ruleID 001 is
  // kept as text with its zeros.
  EXPECT_TRUE(c->tags.at("count").is_number_integer());
  ASSERT_EQ(c->templates.count(kPathScopeTemplate), 1u);
  const auto& scope = c->templates.at(kPathScopeTemplate);
  EXPECT_EQ(scope.filepaths, (std::vector<std::string>{"src/main/A.java", "src/main/B.java"}));
  EXPECT_EQ(scope.excluded_paths, (std::vector<std::string>{"target/"}));
  EXPECT_EQ(scope.extras.at("n"), 1.5);
  // A template whose value is null still makes an entry, one with empty lists.
  ASSERT_EQ(c->templates.count("other"), 1u);
  EXPECT_TRUE(c->templates.at("other").filepaths.empty());
}

TEST(ProviderContext, AbsentPartsAreEmptyAndJSONTextIsReadToo) {
  auto none = ProviderContextFromYAML("referenced:\n  pattern: a\n");
  ASSERT_TRUE(none.Ok()) << none.Error().Message();
  EXPECT_TRUE(none->tags.empty());
  EXPECT_TRUE(none->templates.empty());
  EXPECT_EQ(none->rule_id, "");

  // Empty text counts as a document without keys, not as an error.
  auto empty = ProviderContextFromYAML("");
  ASSERT_TRUE(empty.Ok());

  // JSON text goes through the same function, because YAML's flow syntax covers it.
  auto js = ProviderContextFromYAML(
      R"({"ruleID": "r1", "template": {"trelvane.io/path-scope": {"excludedPaths": ["x"]}}})");
  ASSERT_TRUE(js.Ok()) << js.Error().Message();
  EXPECT_EQ(js->rule_id, "r1");
  EXPECT_TRUE(js->templates.at(kPathScopeTemplate).filepaths.empty());
  EXPECT_EQ(js->templates.at(kPathScopeTemplate).excluded_paths, std::vector<std::string>{"x"});
}

TEST(ProviderContext, RefusesBadInput) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;  // part of the message
  };
  const Case cases[] = {
      {"malformed", "tags: [unclosed", "yaml:"},
      {"not a mapping", "- a\n- b\n", "cannot unmarshal !!seq"},
      {"tags as a list", "tags: [a, b]\n", "line 1: cannot unmarshal !!seq into map"},
      {"ruleID as a map", "ruleID:\n  a: b\n", "line 2: cannot unmarshal !!map into string"},
      {"template as a string", "template: x\n", "cannot unmarshal template"},
      {"filepaths as a string", "template:\n  s:\n    filepaths: a\n", "into []string"},
      {"billion laughs",
       "a: &a [x, x, x, x, x, x, x, x, x, x]\n"
       "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
       "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
       "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n"
       "f: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
       "g: &g [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\n"
       "tags: {k: *g}\n",
       "expands to more than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ProviderContextFromYAML(c.text);
    ASSERT_FALSE(got.Ok());
    EXPECT_NE(got.Error().Message().find(c.want), std::string::npos) << got.Error().Message();
  }
}

TEST(ProviderContextJSON, Keys) {
  ProviderContext c;
  c.rule_id = "r";
  // tags, template and ruleID are written even when empty; depLabelSelector is not.
  EXPECT_EQ(json(c),
            (json{{"tags", json::object()}, {"template", json::object()}, {"ruleID", "r"}}));
  c.dep_label_selector = "sel";
  c.templates["s"].filepaths = {"a"};
  json j = c;
  EXPECT_EQ(j.at("depLabelSelector"), "sel");
  // Within a template the empty excluded paths and extras leave no keys, so only filepaths
  // remains.
  EXPECT_EQ(j.at("template"), (json{{"s", {{"filepaths", {"a"}}}}}));
  ProviderContext back = j.get<ProviderContext>();
  EXPECT_EQ(json(back), j);
  EXPECT_THROW(json({{"template", {{"s", "x"}}}}).get<ProviderContext>(), json::exception);
}

}  // namespace
}  // namespace jprov::provider
