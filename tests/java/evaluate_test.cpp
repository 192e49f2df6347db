// Rule queries end to end: the fake language server started on its real command line over a
// copy of the fixture project, the client built the way Init builds it, Evaluate on conditions
// as the engine sends them. Dependency queries run the real mvn offline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "bldtool/build_tool.h"
#include "bldtool/maven.h"
#include "core/env.h"
#include "core/process.h"
#include "core/uri.h"
#include "java/ls_test_util.h"
#include "java/provider.h"
#include "java/service_client.h"

namespace jprov::java {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Context;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempTree;

using testing::bg;

const std::string kFixture = std::string(JPROV_TEST_SOURCE_DIR) + "/tests/fixtures/java-project";
constexpr const char* kDebianSettings = "/etc/maven/settings-debian.xml";

// A copy of the fixture project and a language server on it.
class Evaluation : public ::testing::Test {
 protected:
  void SetUp() override {
    project = tmp / "project";
    fs::copy(kFixture, project, fs::copy_options::recursive);
  }
  void TearDown() override {
    if (client) client->Stop();
  }

  // Starts the fake (with the environment set now) and builds the client as Init does.
  void start() {
    LaunchSettings s;
    s.lspServerPath = testing::FakeScript();
    s.workspace = tmp / "ws";
    auto ls = launchLanguageServer(bg(), log.logger(), s);
    ASSERT_TRUE(ls.ok()) << ls.error().message();
    ASSERT_TRUE(ls->process->startError().ok());
    client = std::make_shared<javaServiceClient>();
    client->rpc = ls->rpc;
    client->process = ls->process;
    client->workspaceReady = ls->workspaceReady;
    client->log = log.logger();
    client->config.Location = project;
    client->config.AnalysisMode = provider::FullAnalysisMode;
    client->workspace = s.workspace;
    bldtool::mavenBaseTool base;
    base.mvnLocalRepo = tmp / "repo";
    base.log = log.logger().named("mvn-bldtool");
    client->buildTool = std::make_shared<bldtool::mavenBuildTool>(base, project + "/pom.xml");
    ASSERT_TRUE(client->initialization(bg()).ok());
    auto [ctx, cancel] = core::WithTimeout(bg(), 60s);
    ASSERT_TRUE(client->Prepare(ctx, {}).ok());
    cancel();
  }

  core::Result<provider::ProviderEvaluateResponse> evaluate(const std::string& yaml) {
    return client->Evaluate(bg(), "referenced", yaml);
  }

  std::string rel(const std::string& uri) {
    auto p = core::PathFromFileURI(uri);
    if (!p.ok()) return "<" + uri + ">";
    return p->rfind(project + "/", 0) == 0 ? p->substr(project.size() + 1) : *p;
  }

  TempTree tmp;
  LogCapture log;
  std::string project;
  std::shared_ptr<javaServiceClient> client;
};

// An incident in short: file relative to the project, line, kind, name, package.
using brief = std::tuple<std::string, int64_t, std::string, std::string, std::string>;

std::string condition(const std::string& pattern, const std::string& location,
                      const std::string& extra = "") {
  return "referenced:\n  pattern: \"" + pattern + "\"\n  location: " + location + "\n" + extra;
}

TEST_F(Evaluation, LocationKinds) {
  start();
  const std::string shop = "src/main/java/io/trelvane/shop/Shop.java";
  const std::string store = "src/main/java/io/trelvane/shop/Store.java";
  const std::string labels = "src/main/java/io/trelvane/shop/generated/Labels.java";
  const std::string item = "src/main/java/io/trelvane/shop/model/Item.java";
  struct tc {
    std::string pattern, location;
    std::vector<brief> want;
  };
  const std::vector<tc> cases = {
      {"org.apache.commons.lang3.StringUtils.*",
       "METHOD_CALL",
       {{shop, 16, "Method", "org.apache.commons.lang3.StringUtils.capitalize", "io.trelvane.shop"},
        {store, 5, "Method", "org.apache.commons.lang3.StringUtils.trim", "io.trelvane.shop"},
        {labels, 8, "Method", "org.apache.commons.lang3.StringUtils.upperCase",
         "io.trelvane.shop.generated"}}},
      {"io.trelvane.shop.model.Item",
       "constructor_call",
       {{shop, 12, "Constructor", "io.trelvane.shop.model.Item", "io.trelvane.shop"}}},
      {"java.lang.Deprecated",
       "annotation",
       {{shop, 10, "Class", "java.lang.Deprecated", "io.trelvane.shop"}}},
      {"io.trelvane.shop.Store",
       "inheritance",
       {{shop, 11, "Class", "io.trelvane.shop.Store", "io.trelvane.shop"}}},
      {"org.apache.commons.lang3.StringUtils",
       "import",
       {{shop, 8, "Module", "org.apache.commons.lang3.StringUtils", "io.trelvane.shop"},
        {labels, 3, "Module", "org.apache.commons.lang3.StringUtils",
         "io.trelvane.shop.generated"}}},
      {"java.lang.String",
       "variable_declaration",
       {{shop, 16, "Variable", "java.lang.String", "io.trelvane.shop"}}},
      // The package is the declaration's text: the blank before its semicolon stays.
      {"io.trelvane.shop.model.Item",
       "class",
       {{item, 3, "Class", "io.trelvane.shop.model.Item", "io.trelvane.shop.model "}}},
      {"org.nothing.*", "method_call", {}},
  };
  for (const auto& c : cases) {
    auto got = evaluate(condition(c.pattern, c.location));
    ASSERT_TRUE(got.ok()) << c.pattern << ": " << got.error().message();
    EXPECT_EQ(got->Matched, !c.want.empty()) << c.pattern;
    std::vector<brief> briefs;
    for (const auto& inc : got->Incidents) {
      briefs.emplace_back(rel(inc.FileURI), inc.LineNumber.value_or(-1),
                          inc.Variables.at("kind").get<std::string>(),
                          inc.Variables.at("name").get<std::string>(),
                          inc.Variables.at("package").get<std::string>());
      EXPECT_EQ(inc.Variables.at("file"), inc.FileURI);
      EXPECT_THAT(inc.FileURI, StartsWith("file:///"));
      EXPECT_FALSE(inc.IsDependencyIncident);
      ASSERT_TRUE(inc.CodeLocation.has_value()) << c.pattern;
      EXPECT_EQ(inc.CodeLocation->StartPosition.Line + 1, inc.LineNumber.value_or(-1));
      EXPECT_GT(
          inc.CodeLocation->EndPosition.Character + 1000 * inc.CodeLocation->EndPosition.Line,
          inc.CodeLocation->StartPosition.Character + 1000 * inc.CodeLocation->StartPosition.Line);
    }
    std::sort(briefs.begin(), briefs.end());  // by file path, then line
    EXPECT_EQ(briefs, c.want) << c.pattern << " " << c.location;
  }
  EXPECT_TRUE(log.has("Symbols retrieved"));
  EXPECT_EQ(client->activeRPCCalls.count(), 0);
}

// Conditions of one client evaluated at once share the connection and the counter only.
TEST_F(Evaluation, ConcurrentConditions) {
  start();
  const std::vector<std::pair<std::string, std::string>> conds = {
      {"org.apache.commons.lang3.StringUtils.*", "method_call"},
      {"org.apache.commons.lang3.StringUtils", "import"},
      {"io.trelvane.shop.model.Item", "constructor_call"},
      {"java.lang.Deprecated", "annotation"}};
  std::vector<size_t> alone;
  for (const auto& [pattern, location] : conds) {
    auto r = evaluate(condition(pattern, location));
    ASSERT_TRUE(r.ok()) << r.error().message();
    alone.push_back(r->Incidents.size());
  }
  std::vector<size_t> together(conds.size() * 3);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < together.size(); ++i) {
      threads.emplace_back([&, i] {
        auto r = evaluate(condition(conds[i % conds.size()].first, conds[i % conds.size()].second));
        together[i] = r.ok() ? r->Incidents.size() : 999;
      });
    }
  }
  for (size_t i = 0; i < together.size(); ++i) EXPECT_EQ(together[i], alone[i % conds.size()]);
  EXPECT_EQ(client->activeRPCCalls.count(), 0);
}

TEST_F(Evaluation, PathScopesAndConditionFilepaths) {
  start();
  const std::string main = project + "/src/main/java";
  const std::string generated = main + "/io/trelvane/shop/generated";
  struct tc {
    std::string name, extra;
    std::vector<std::string> wantFiles;
  };
  const std::vector<tc> cases = {
      {"included directory minus an excluded one",
       "template:\n  trelvane.io/path-scope:\n    filepaths: [\"" + main +
           "\"]\n    excludedPaths: [\"" + generated + "\"]\nruleID: scoped\n",
       {"src/main/java/io/trelvane/shop/Shop.java", "src/main/java/io/trelvane/shop/Store.java"}},
      {"exclusions alone",
       "template:\n  trelvane.io/path-scope:\n    excludedPaths: [\"" + generated + "\"]\n",
       {"src/main/java/io/trelvane/shop/Shop.java", "src/main/java/io/trelvane/shop/Store.java"}},
      {"included file",
       "template:\n  trelvane.io/path-scope:\n    filepaths: [\"" + main +
           "/io/trelvane/shop/Store.java\"]\n",
       {"src/main/java/io/trelvane/shop/Store.java"}},
      // One entry holding two names; a second entry is dropped.
      {"condition file paths",
       "  filepaths: [\"Store.java Labels.java\", \"Shop.java\"]\n",
       {"src/main/java/io/trelvane/shop/Store.java",
        "src/main/java/io/trelvane/shop/generated/Labels.java"}},
  };
  for (const auto& c : cases) {
    auto got =
        evaluate(condition("org.apache.commons.lang3.StringUtils.*", "method_call", c.extra));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    std::vector<std::string> files;
    for (const auto& inc : got->Incidents) files.push_back(rel(inc.FileURI));
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.wantFiles) << c.name;
  }
}

// Messages the fake received, as JSON, in order.
std::vector<json> received(const std::string& record) {
  std::vector<json> out;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

TEST_F(Evaluation, RuleEntryArguments) {
  const std::string record = tmp / "record.jsonl";
  ScopedEnv env{{"FAKE_JDTLS_RECORD", record}};
  start();
  client->mvnIndexPath = "/labels/open-source.txt";
  client->includedPaths = {"src/main/java"};
  struct tc {
    std::string extra;
    bool wantOpenSource;
  };
  const std::vector<tc> cases = {
      {"", true},  // no selector: logged, not restricted
      {"depLabelSelector: trelvane.io/dep-source=internal\n", false},
      {"depLabelSelector: trelvane.io/dep-source=open-source\n", true},
      {"depLabelSelector: \"((\"\n", true},
  };
  for (const auto& c : cases) {
    auto got = evaluate(condition("java.lang.String", "field", c.extra));
    ASSERT_TRUE(got.ok()) << got.error().message();
  }
  auto annotated = evaluate(condition(
      "io.trelvane.shop.Shop.run", "METHOD",
      "  annotated:\n    pattern: java.lang.Override\n    elements:\n      - name: value\n"
      "        value: x\n"));
  ASSERT_TRUE(annotated.ok()) << annotated.error().message();

  std::vector<json> args;
  for (const auto& m : received(record)) {
    if (m.value("method", "") == "workspace/executeCommand") {
      EXPECT_EQ(m["params"]["command"], "io.trelvane.brisal.ruleEntry");
      ASSERT_EQ(m["params"]["arguments"].size(), 1u);
      args.push_back(m["params"]["arguments"][0]);
    }
  }
  ASSERT_EQ(args.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(args[i]["includeOpenSourceLibraries"], cases[i].wantOpenSource) << i;
  }
  EXPECT_EQ(args[0], json::parse(R"({"analysisMode":"full","includeOpenSourceLibraries":true,
      "includedPaths":["src/main/java"],"location":"12","mavenIndexPath":"/labels/open-source.txt",
      "mavenLocalRepo":")" + tmp / "repo" +
                                 R"(","project":"java","query":"java.lang.String"})"));
  EXPECT_EQ(args.back()["location"], "13");
  EXPECT_EQ(
      args.back()["annotationQuery"],
      json::parse(R"({"pattern":"java.lang.Override","elements":[{"name":"value","value":"x"}]})"));
  EXPECT_FALSE(args[0].contains("annotationQuery"));
  EXPECT_TRUE(log.has("could not construct dep label selector from condition context"));
}

// A sources archive made here, in the repository layout, beside an (empty) class archive.
std::string makeSourcesJar(const TempTree& tmp) {
  const std::string dir = tmp / "repo/org/example/lib/1.0";
  tmp.write("jarsrc/org/example/lib/Outer.java",
            "/*\n * Licence: package text in a comment.\n */\npackage org.example.lib;\n\n"
            "public class Outer {\n  public static class Inner {}\n}\n");
  tmp.write("repo/org/example/lib/1.0/lib-1.0.jar", "");
  core::Command jar("jar", {"cf", dir + "/lib-1.0-sources.jar", "-C", tmp / "jarsrc", "."});
  auto r = jar.combinedOutput();
  EXPECT_TRUE(r.ok()) << r.error.message() << r.output;
  return dir + "/lib-1.0.jar";
}

TEST_F(Evaluation, DependencySymbolsResolveToUnpackedSources) {
  const std::string jarPath = makeSourcesJar(tmp);
  const std::string symbols = tmp / "symbols.json";
  const std::string base = "trelvane-jdt://" + jarPath + "?source-range=true&packageName=";
  json extra = json::array({{{"name", "org.example.lib.Outer$Inner"},
                             {"kind", 5},
                             {"location",
                              {{"uri", base + "org.example.lib.Outer$Inner.class"},
                               {"range",
                                {{"start", {{"line", 6}, {"character", 2}}},
                                 {"end", {{"line", 6}, {"character", 30}}}}}}}},
                            {{"name", "org.example.lib.Outer"},
                             {"kind", 5},
                             {"location", {{"uri", base + "org.example.lib.Outer.class"}}}}});
  std::ofstream(symbols) << extra.dump();
  ScopedEnv env{{"FAKE_JDTLS_SYMBOLS", symbols}};
  start();

  auto got = evaluate(condition("org.example.lib.*", "class"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->Incidents.size(), 2u);
  const std::string outer =
      core::FileURI(tmp / "repo/org/example/lib/1.0/org/example/lib/Outer.java");
  ASSERT_TRUE(fs::exists(tmp / "repo/org/example/lib/1.0/org/example/lib/Outer.java"));
  for (const auto& inc : got->Incidents) {
    EXPECT_EQ(inc.FileURI, outer);
    EXPECT_TRUE(inc.IsDependencyIncident);
    EXPECT_EQ(inc.Variables.at("package"), "org.example.lib");
    EXPECT_EQ(inc.Variables.at("kind"), "Class");
  }
  EXPECT_EQ(got->Incidents[0].LineNumber, 7);
  ASSERT_TRUE(got->Incidents[0].CodeLocation.has_value());
  EXPECT_EQ(got->Incidents[0].CodeLocation->EndPosition.Character, 30);
  EXPECT_EQ(got->Incidents[1].LineNumber, 1);
  EXPECT_FALSE(got->Incidents[1].CodeLocation.has_value());

  // The same symbols under a path scope: outside every searched file, so dropped.
  auto scoped = evaluate(
      condition("org.example.lib.*", "class",
                "template:\n  trelvane.io/path-scope:\n    filepaths: [\"" + project + "\"]\n"));
  ASSERT_TRUE(scoped.ok()) << scoped.error().message();
  EXPECT_FALSE(scoped->Matched);
}

TEST_F(Evaluation, UnconvertibleSymbolsFailTheCondition) {
  const std::string symbols = tmp / "symbols.json";
  struct tc {
    std::string symbol, want;
  };
  const std::vector<tc> cases = {
      {R"({"name":"A","kind":5,"location":{"uri":"trelvane-jdt:///r/a.jar?packageName=A.class"}})",
       "unable to get trelvane-jdt source range query parameter"},
      {R"({"name":"A","kind":5})", "unknown scheme"},
      {R"({"name":"A","kind":5,"location":{"uri":"ftp://h/A.java"}})", "unknown scheme"},
  };
  ScopedEnv env{{"FAKE_JDTLS_SYMBOLS", symbols}};
  std::ofstream(symbols) << "[" << cases[0].symbol << "]";
  start();
  for (const auto& c : cases) {
    std::ofstream(symbols, std::ios::trunc) << "[" << c.symbol << "]";
    auto got = evaluate(condition("io.trelvane.shop.Shop", "class"));
    ASSERT_FALSE(got.ok()) << c.symbol;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // Before asking: the condition's own faults.
  auto noPattern = evaluate("referenced:\n  location: class\n");
  ASSERT_FALSE(noPattern.ok());
  EXPECT_EQ(noPattern.error().message(), "provided query pattern empty");
  auto badYAML = evaluate("referenced: [1, 2");
  ASSERT_FALSE(badYAML.ok());
  EXPECT_THAT(badYAML.error().message(), StartsWith("unable to get query info: "));
  auto badContext = evaluate(condition("a.B", "class", "template: [1]\n"));
  ASSERT_FALSE(badContext.ok());
  EXPECT_THAT(badContext.error().message(), StartsWith("unable to get condition context info: "));
}

TEST_F(Evaluation, LanguageServerDiesMidQuery) {
  ScopedEnv env{{"FAKE_JDTLS_CRASH", "query"}};
  start();
  auto got = evaluate(condition("java.lang.String", "field"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "connection to the language server is closed, language server is not running");
  EXPECT_EQ(client->activeRPCCalls.count(), 0);
  // And every later query, now that the pipe is gone.
  ASSERT_TRUE(client->process->exited().waitFor(10s));
  auto again = evaluate(condition("java.lang.String", "field"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "connection to the language server is closed, language server is not running");
}

TEST_F(Evaluation, SlowLanguageServerTimesOut) {
  ScopedEnv env{{"FAKE_JDTLS_QUERY_DELAY_MS", "6000"}};
  start();
  client->ruleQueryTimeout = 2s;
  auto t0 = std::chrono::steady_clock::now();
  auto got = evaluate(condition("java.lang.String", "field", "ruleID: slow-rule\n"));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(),
              StartsWith("trelvane rule entry timed out after 2s ruleID=slow-rule: "));
  EXPECT_THAT(got.error().message(), HasSubstr("deadline exceeded"));
  EXPECT_LT(took, 5s);
  EXPECT_GE(took, 2s);
  EXPECT_EQ(client->activeRPCCalls.count(), 0);
  EXPECT_TRUE(log.has("Trelvane rule entry timed out waiting for workspace/executeCommand"));
}

// The real mvn, offline against Debian's repository, on a copy of the fixture.
TEST(DependencyQueries, FixtureWithMaven) {
  auto mvn = core::LookPath("mvn");
  ASSERT_TRUE(mvn.ok()) << mvn.error().message();
  TempTree tmp;
  fs::copy(kFixture, tmp / "project", fs::copy_options::recursive);
  fs::create_directories(tmp / "home");
  ScopedEnv env{{"HOME", tmp / "home"}, {"MAVEN_OPTS", "-Duser.home=" + tmp / "home"}};
  LogCapture log;
  bldtool::BuildToolConfig cfg;
  cfg.Config.Location = tmp / "project";
  cfg.MavenSettingsFile = kDebianSettings;
  javaServiceClient c;
  c.log = log.logger();
  c.buildTool = bldtool::GetBuildTool(log.logger(), cfg);
  ASSERT_NE(c.buildTool, nullptr);

  auto dag = c.GetDependenciesDAG(bg());
  ASSERT_TRUE(dag.ok()) << dag.error().message();
  const std::string pom = core::FileURI(tmp / "project/pom.xml");
  ASSERT_EQ(dag->size(), 1u);
  const auto& items = dag->at(pom);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Dep.Name, "junit.junit");
  ASSERT_EQ(items[0].AddedDeps.size(), 1u);
  EXPECT_EQ(items[0].AddedDeps[0].Dep.Name, "org.hamcrest.hamcrest");
  EXPECT_EQ(items[1].Dep.Name, "org.apache.commons.commons-lang3");

  auto flat = c.GetDependencies(bg());
  ASSERT_TRUE(flat.ok()) << flat.error().message();
  std::vector<std::string> names;
  for (const auto& d : flat->at(pom)) names.push_back(d.Name);
  EXPECT_THAT(names, ElementsAre("junit.junit", "org.hamcrest.hamcrest",
                                 "org.apache.commons.commons-lang3"));
  EXPECT_TRUE(log.has("using bldtooL"));

  // Where the POM declares it, through the dependency's own extras.
  javaProvider p(log.logger(), "java", 0, 9, provider::Config{}, true);
  const provider::Dep& lang3 = flat->at(pom)[2];
  auto loc = p.GetLocation(bg(), lang3, "");
  ASSERT_TRUE(loc.ok()) << loc.error().message();
  EXPECT_EQ(loc->StartPosition.Line, 9);
}

}  // namespace
}  // namespace jprov::java
