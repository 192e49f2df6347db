// What the client prints: snippet lines, paths, the analysis text and the dependency forms.
#include "client/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

using jprov::client::AnalysisText;
using jprov::client::DependenciesText;
using jprov::client::DependencyTreeToJson;
using jprov::client::DisplayPath;
using jprov::client::OutputFormat;
using jprov::client::Render;
using jprov::client::SnippetLines;
using nlohmann::json;

namespace {

// As the provider writes one: a line feed before each line, numbers right-aligned.
const char* k_snip = "\n 8  int a;\n 9  \n10  call(a,  b);\n11  }\n12  // end";

// Flattens the result to number and text pairs, in the order returned, so that one EXPECT_EQ can
// compare a whole list and print it when it differs.
std::vector<std::pair<int64_t, std::string>> Pairs(std::string_view snip, int64_t first,
                                                   int64_t last, int context) {
  std::vector<std::pair<int64_t, std::string>> out;
  for (const auto& l : SnippetLines(snip, first, last, context)) out.emplace_back(l.number, l.text);
  return out;
}

TEST(Snippet, LinesAroundTheIncident) {
  using P = std::vector<std::pair<int64_t, std::string>>;
  // The two spaces between number and text belong to the provider's layout and are dropped; the
  // two spaces inside the call are source text and must stay.
  EXPECT_EQ(Pairs(k_snip, 10, 10, 0), (P{{10, "call(a,  b);"}}));
  EXPECT_EQ(Pairs(k_snip, 10, 10, 1), (P{{9, ""}, {10, "call(a,  b);"}, {11, "}"}}));
  EXPECT_EQ(Pairs(k_snip, 9, 11, 0), (P{{9, ""}, {10, "call(a,  b);"}, {11, "}"}}));
  EXPECT_EQ(Pairs(k_snip, 8, 8, 10).size(), 5u);
  EXPECT_TRUE(Pairs("", 1, 1, 2).empty());
  EXPECT_TRUE(Pairs("\nnot numbered\n12x  nope", 12, 12, 2).empty());
}

// The project must match up to a slash, so /pp is not below /p, and a trailing slash on the
// project changes nothing. The project itself keeps its full path instead of becoming empty.
// Percent escapes are decoded for file URIs, while a URI with another scheme passes through
// unchanged.
TEST(Paths, RelativeToTheProjectWhenBelowIt) {
  struct Case {
    std::string uri, project, shown;
  } cases[] = {
      {"file:///p/src/A.java", "/p", "src/A.java"},
      {"file:///p/src/A.java", "/p/", "src/A.java"},
      {"file:///pp/src/A.java", "/p", "/pp/src/A.java"},
      {"file:///p", "/p", "/p"},
      {"file:///p/a%20b.java", "/p", "a b.java"},
      {"trelvane-jdt://contents/x.jar?className=A", "/p",
       "trelvane-jdt://contents/x.jar?className=A"},
      {"file:///q/A.java", "", "/q/A.java"},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayPath(c.uri, c.project), c.shown) << c.uri;
}

TEST(Analysis, TextGroupsIncidentsByRule) {
  json result = json::parse(R"({
    "project": "/p", "mode": "full",
    "rules": [
      {"ruleID": "calls", "description": "Calls of run",
       "incidents": [
         {"file": "src/A.java", "fileURI": "file:///p/src/A.java", "lineNumber": 10,
          "codeLocation": {"startPosition": {"line": 9, "character": 4},
                           "endPosition": {"line": 9, "character": 12}},
          "snippet": [{"line": 9, "text": "int a;"}, {"line": 10, "text": "run(a);"},
                      {"line": 11, "text": "}"}]},
         {"file": "src/B.java", "fileURI": "file:///p/src/B.java", "lineNumber": 3,
          "snippetError": "GetCodeSnip failed: gone"}]},
      {"ruleID": "none", "incidents": []},
      {"ruleID": "broken", "error": "unable to get query info: bad"}
    ]})");
  // Snippet numbers are right-aligned, so 9 gets an extra blank beside 10. A missing snippet costs
  // its incident a note but not its place in the count. In the last line the rule without
  // incidents adds to the 3 rules, but neither to matched nor to failed.
  EXPECT_EQ(AnalysisText(result),
            "calls: 2 incidents\n"
            "  Calls of run\n"
            "  src/A.java:10\n"
            "       9  int a;\n"
            "    > 10  run(a);\n"
            "      11  }\n"
            "  src/B.java:3\n"
            "      (no snippet: GetCodeSnip failed: gone)\n"
            "\n"
            "none: no incidents\n"
            "\n"
            "broken: failed: unable to get query info: bad\n"
            "\n"
            "3 rules, 1 matched, 2 incidents, 1 failed\n");
  // The YAML is parsed back instead of compared as text, which leaves key order and quoting free.
  // The error text contains a colon and a blank, so it comes back whole only if the writer quoted
  // it.
  auto yaml = Render(result, OutputFormat::kYaml);
  ASSERT_TRUE(yaml.Ok()) << yaml.Error().Message();
  YAML::Node back = YAML::Load(*yaml);
  EXPECT_EQ(back["rules"][0]["incidents"][0]["lineNumber"].as<int>(), 10);
  EXPECT_EQ(back["rules"][2]["error"].as<std::string>(), "unable to get query info: bad");
}

TEST(Dependencies, TreeSortedByFileAndIndented) {
  ::provider::DependencyDAGResponse resp;
  // The z file is added before the a file, so the order expected below can come from sorting alone
  // and not from the order of insertion.
  resp.set_successful(true);
  auto* second = resp.add_filedagdep();
  second->set_fileuri("file:///z/pom.xml");
  second->add_list()->mutable_key()->set_name("z.only");
  auto* first = resp.add_filedagdep();
  first->set_fileuri("file:///a/pom.xml");
  auto* junit = first->add_list();
  junit->mutable_key()->set_name("junit.junit");
  junit->mutable_key()->set_version("4.13.2");
  junit->mutable_key()->add_labels("trelvane.io/dep-source=open-source");
  auto* hamcrest = junit->add_addeddeps();
  hamcrest->mutable_key()->set_name("org.hamcrest.hamcrest-core");
  hamcrest->mutable_key()->set_version("1.3");
  // A third level shows that nesting is followed beyond the direct addedDeps. It has no version,
  // so its line must end right after the name.
  hamcrest->add_addeddeps()->mutable_key()->set_name("deeper");

  json deps = DependencyTreeToJson(resp);
  ASSERT_EQ(deps["files"].size(), 2u);
  EXPECT_EQ(deps["files"][0]["fileURI"], "file:///a/pom.xml");
  EXPECT_EQ(deps["files"][0]["dependencies"][0]["labels"][0], "trelvane.io/dep-source=open-source");
  EXPECT_EQ(deps["files"][0]["dependencies"][0]["addedDeps"][0]["name"],
            "org.hamcrest.hamcrest-core");
  // The text is made from the JSON, not from the response. It turns the file URI into a path,
  // indents by two more blanks per level and leaves the labels out, though the JSON keeps them.
  EXPECT_EQ(DependenciesText(deps),
            "/a/pom.xml\n"
            "  junit.junit 4.13.2\n"
            "    org.hamcrest.hamcrest-core 1.3\n"
            "      deeper\n"
            "/z/pom.xml\n"
            "  z.only\n");
}

}  // namespace
