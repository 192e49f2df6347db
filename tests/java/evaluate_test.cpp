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

using testing::Bg;

// The source directory is fixed at build time, so the tests do not depend on the directory they
// are run from.
const std::string kFixture = std::string(JPROV_TEST_SOURCE_DIR) + "/tests/fixtures/java-project";
constexpr const char* kDebianSettings = "/etc/maven/settings-debian.xml";

// A copy of the fixture project and a language server on it.
class Evaluation : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests work on a copy in their own temporary tree, so whatever the server or the client
    // writes there never reaches the fixture or another test.
    project_ = tmp_ / "project";
    fs::copy(kFixture, project_, fs::copy_options::recursive);
  }
  void TearDown() override {
    // The client is still null when a test ends before Start has built one.
    if (client_) client_->Stop();
  }

  // Starts the fake (with the environment set now) and builds the client as Init does.
  void Start() {
    // The server process gets its environment when it is launched, so a test must set its
    // FAKE_JDTLS variables before calling Start. Changing them afterwards has no effect on the
    // running fake.
    LaunchSettings s;
    s.lsp_server_path = testing::FakeScript();
    s.workspace = tmp_ / "ws";
    auto ls = LaunchLanguageServer(Bg(), log_.Logger(), s);
    ASSERT_TRUE(ls.Ok()) << ls.Error().Message();
    ASSERT_TRUE(ls->process->StartError().Ok());
    client_ = std::make_shared<JavaServiceClient>();
    // The client takes over the connection, the process and the readiness state of one launch;
    // they have to come from the same result, or the client would watch one server and talk to
    // another.
    client_->rpc = ls->rpc;
    client_->process = ls->process;
    client_->workspace_ready = ls->workspace_ready;
    client_->log = log_.Logger();
    client_->config.location = project_;
    client_->config.analysis_mode = provider::kFullAnalysisMode;
    client_->workspace = s.workspace;
    bldtool::MavenBaseTool base;
    // MakeSourcesJar puts its archives under the same repo directory, and RuleEntryArguments
    // expects this path in the query arguments. Change all three together.
    base.mvn_local_repo = tmp_ / "repo";
    base.log = log_.Logger().Named("mvn-bldtool");
    client_->build_tool = std::make_shared<bldtool::MavenBuildTool>(base, project_ + "/pom.xml");
    // Initialization comes before Prepare, and both must succeed before a test sends its first
    // query. Prepare gets a limit of 60 seconds so that a server that never becomes ready fails
    // the test instead of hanging it.
    ASSERT_TRUE(client_->Initialization(Bg()).Ok());
    auto [ctx, cancel] = core::WithTimeout(Bg(), 60s);
    ASSERT_TRUE(client_->Prepare(ctx, {}).Ok());
    cancel();
  }

  // Evaluate, checked against EvaluateDeferred: the same error, or the same incidents once
  // every pending one is taken.
  core::Result<provider::ProviderEvaluateResponse> Evaluate(const std::string& yaml) {
    // Each call here sends the query twice, once for each way of evaluating. Tests that count
    // messages or measure time call the client directly instead.
    auto now = client_->Evaluate(Bg(), "referenced", yaml);
    auto later = client_->EvaluateDeferred(Bg(), "referenced", yaml);
    EXPECT_EQ(now.Ok(), later.Ok()) << yaml;
    // When either call failed there are no two incident lists to compare. The messages are
    // compared only if both failed; a mismatch in outcome has already been reported above.
    if (!now.Ok() || !later.Ok()) {
      if (!now.Ok() && !later.Ok()) EXPECT_EQ(now.Error().Message(), later.Error().Message());
      return now;
    }
    EXPECT_EQ(now->matched, later->matched) << yaml;
    // The deferred answer must leave its own list empty and hand over its incidents through
    // pending, which may be null when there is nothing to take.
    EXPECT_TRUE(later->incidents.empty()) << yaml;
    std::vector<provider::IncidentContext> taken;
    if (later->pending) {
      for (size_t i = 0; i < later->pending->Size(); ++i) taken.push_back(later->pending->Take(i));
    }
    // Comparing the JSON text covers every serialized field as well as the order of the incidents.
    EXPECT_EQ(json(taken).dump(), json(now->incidents).dump()) << yaml;
    return now;
  }

  // Shortens a file URI to a path below the project. A path outside the project comes back in
  // full, and a URI that is no file URI is put in angle brackets, so that both stand out in a
  // failed comparison.
  std::string Rel(const std::string& uri) {
    auto p = core::PathFromFileURI(uri);
    if (!p.Ok()) return "<" + uri + ">";
    return p->rfind(project_ + "/", 0) == 0 ? p->substr(project_.size() + 1) : *p;
  }

  // Members are destroyed in reverse order: the client goes first, while the log it writes to and
  // the directory it works in still exist.
  TempTree tmp_;
  LogCapture log_;
  std::string project_;
  std::shared_ptr<JavaServiceClient> client_;
};

// An incident in short: file relative to the project, line, kind, name, package.
using Brief = std::tuple<std::string, int64_t, std::string, std::string, std::string>;

std::string Condition(const std::string& pattern, const std::string& location,
                      const std::string& extra = "") {
  // The extra text follows the location line directly. Indented by two spaces it adds to the
  // referenced part, as filepaths and annotated do; without indentation it starts a new top-level
  // key such as template or ruleID.
  return "referenced:\n  pattern: \"" + pattern + "\"\n  location: " + location + "\n" + extra;
}

TEST_F(Evaluation, LocationKinds) {
  Start();
  const std::string shop = "src/main/java/io/trelvane/shop/Shop.java";
  const std::string store = "src/main/java/io/trelvane/shop/Store.java";
  const std::string labels = "src/main/java/io/trelvane/shop/generated/Labels.java";
  const std::string item = "src/main/java/io/trelvane/shop/model/Item.java";
  struct Tc {
    std::string pattern, location;
    std::vector<Brief> want;
  };
  // Location names are accepted in upper and lower case. The expected incidents of a case must be
  // listed in sorted order, because the results are sorted before the comparison.
  const std::vector<Tc> cases = {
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
    auto got = Evaluate(Condition(c.pattern, c.location));
    ASSERT_TRUE(got.Ok()) << c.pattern << ": " << got.Error().Message();
    // A condition matches exactly when it has incidents; the last case, with none, checks the
    // other side.
    EXPECT_EQ(got->matched, !c.want.empty()) << c.pattern;
    std::vector<Brief> briefs;
    for (const auto& inc : got->incidents) {
      // A missing line number becomes -1, which no expected entry contains.
      briefs.emplace_back(Rel(inc.file_uri), inc.line_number.value_or(-1),
                          inc.variables.at("kind").get<std::string>(),
                          inc.variables.at("name").get<std::string>(),
                          inc.variables.at("package").get<std::string>());
      EXPECT_EQ(inc.variables.at("file"), inc.file_uri);
      EXPECT_THAT(inc.file_uri, StartsWith("file:///"));
      EXPECT_FALSE(inc.is_dependency_incident);
      ASSERT_TRUE(inc.code_location.has_value()) << c.pattern;
      EXPECT_EQ(inc.code_location->start_position.line + 1, inc.line_number.value_or(-1));
      EXPECT_GT(
          inc.code_location->end_position.character + 1000 * inc.code_location->end_position.line,
          inc.code_location->start_position.character + 1000 * inc.code_location->start_position.line);
    }
    std::sort(briefs.begin(), briefs.end());  // by file path, then line
    EXPECT_EQ(briefs, c.want) << c.pattern << " " << c.location;
  }
  EXPECT_TRUE(log_.Has("Symbols retrieved"));
  // Every call that raised the counter must have lowered it again by the time its answer is
  // returned.
  EXPECT_EQ(client_->active_rpc_calls.Count(), 0);
}

// Conditions of one client evaluated at once share the connection and the counter only.
TEST_F(Evaluation, ConcurrentConditions) {
  Start();
  const std::vector<std::pair<std::string, std::string>> conds = {
      {"org.apache.commons.lang3.StringUtils.*", "method_call"},
      {"org.apache.commons.lang3.StringUtils", "import"},
      {"io.trelvane.shop.model.Item", "constructor_call"},
      {"java.lang.Deprecated", "annotation"}};
  // Counts from running each condition alone serve as the reference for the concurrent runs, so no
  // numbers need to be kept here.
  std::vector<size_t> alone;
  for (const auto& [pattern, location] : conds) {
    auto r = Evaluate(Condition(pattern, location));
    ASSERT_TRUE(r.Ok()) << r.Error().Message();
    alone.push_back(r->incidents.size());
  }
  // Four conditions run three times each, twelve threads in all. Slot i belongs to condition i %
  // 4, so slots 1, 5 and 9 all hold the import query.
  std::vector<size_t> together(conds.size() * 3);
  {
    // A jthread joins when destroyed, so the closing brace of this block waits for all threads.
    // Reading the results inside the block would race with them.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < together.size(); ++i) {
      threads.emplace_back([&, i] {
        auto r = Evaluate(Condition(conds[i % conds.size()].first, conds[i % conds.size()].second));
        // Each thread writes only its own slot, so no lock is needed. A failed query leaves 999,
        // which cannot be taken for a real count.
        together[i] = r.Ok() ? r->incidents.size() : 999;
      });
    }
  }
  for (size_t i = 0; i < together.size(); ++i) EXPECT_EQ(together[i], alone[i % conds.size()]);
  EXPECT_EQ(client_->active_rpc_calls.Count(), 0);
}

TEST_F(Evaluation, PathScopesAndConditionFilepaths) {
  Start();
  const std::string main = project_ + "/src/main/java";
  const std::string generated = main + "/io/trelvane/shop/generated";
  struct Tc {
    std::string name, extra;
    std::vector<std::string> want_files;
  };
  // Unscoped, this pattern matches Shop.java, Store.java and Labels.java, so each case shows which
  // of the three its scope removes. The template scopes use absolute paths, the condition's own
  // filepaths bare file names.
  const std::vector<Tc> cases = {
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
        Evaluate(Condition("org.apache.commons.lang3.StringUtils.*", "method_call", c.extra));
    ASSERT_TRUE(got.Ok()) << c.name << ": " << got.Error().Message();
    std::vector<std::string> files;
    for (const auto& inc : got->incidents) files.push_back(Rel(inc.file_uri));
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.want_files) << c.name;
  }
}

// Messages the fake received, as JSON, in order.
std::vector<json> Received(const std::string& record) {
  // The record holds one message per line. A line that is not complete JSON makes the parse throw,
  // which fails the test.
  std::vector<json> out;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

TEST_F(Evaluation, RuleEntryArguments) {
  const std::string record = tmp_ / "record.jsonl";
  // Has to be set before Start, since the fake learns the record path from its environment.
  ScopedEnv env{{"FAKE_JDTLS_RECORD", record}};
  Start();
  // These two fields are set after Start and still show up in the recorded arguments, so the
  // client reads them for each query.
  client_->mvn_index_path = "/labels/open-source.txt";
  client_->included_paths = {"src/main/java"};
  struct Tc {
    std::string extra;
    bool want_open_source;
  };
  // Only a selector that leaves out open-source dependencies turns the flag off. One that cannot
  // be parsed does not fail the condition; the query goes out unrestricted.
  const std::vector<Tc> cases = {
      {"", true},  // no selector: logged, not restricted
      {"depLabelSelector: trelvane.io/dep-source=internal\n", false},
      {"depLabelSelector: trelvane.io/dep-source=open-source\n", true},
      {"depLabelSelector: \"((\"\n", true},
  };
  // One query each (the checked Evaluate asks twice).
  auto once = [&](const std::string& yaml) { return client_->Evaluate(Bg(), "referenced", yaml); };
  for (const auto& c : cases) {
    auto got = once(Condition("java.lang.String", "field", c.extra));
    ASSERT_TRUE(got.Ok()) << got.Error().Message();
  }
  auto annotated = once(Condition(
      "io.trelvane.shop.Shop.run", "METHOD",
      "  annotated:\n    pattern: java.lang.Override\n    elements:\n      - name: value\n"
      "        value: x\n"));
  ASSERT_TRUE(annotated.Ok()) << annotated.Error().Message();

  std::vector<json> args;
  // The record also holds the other traffic with the server, so only the command requests are
  // picked out. Their order is the order of the queries above, which lets args[i] be matched with
  // cases[i].
  for (const auto& m : Received(record)) {
    if (m.value("method", "") == "workspace/executeCommand") {
      EXPECT_EQ(m["params"]["command"], "io.trelvane.brisal.ruleEntry");
      ASSERT_EQ(m["params"]["arguments"].size(), 1u);
      args.push_back(m["params"]["arguments"][0]);
    }
  }
  // One request per case and one for the annotated query. Using the checked Evaluate would double
  // the number and shift the indexes below.
  ASSERT_EQ(args.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(args[i]["includeOpenSourceLibraries"], cases[i].want_open_source) << i;
  }
  // The whole object is compared, so an additional argument fails the test too. The location kind
  // travels as a number in text form: 12 for field here, 13 for METHOD below.
  EXPECT_EQ(args[0], json::parse(R"({"analysisMode":"full","includeOpenSourceLibraries":true,
      "includedPaths":["src/main/java"],"location":"12","mavenIndexPath":"/labels/open-source.txt",
      "mavenLocalRepo":")" + tmp_ / "repo" +
                                 R"(","project":"java","query":"java.lang.String"})"));
  EXPECT_EQ(args.back()["location"], "13");
  EXPECT_EQ(
      args.back()["annotationQuery"],
      json::parse(R"({"pattern":"java.lang.Override","elements":[{"name":"value","value":"x"}]})"));
  // Without an annotated part the key is left out instead of being sent empty.
  EXPECT_FALSE(args[0].contains("annotationQuery"));
  EXPECT_TRUE(log_.Has("could not construct dep label selector from condition context"));
}

// A sources archive made here, in the repository layout, beside an (empty) class archive.
std::string MakeSourcesJar(const TempTree& tmp) {
  // The path follows the Maven layout of group, artifact and version, with the sources archive
  // named after the class archive plus "-sources". The class archive can be empty because only its
  // path is used in these tests' symbols.
  const std::string dir = tmp / "repo/org/example/lib/1.0";
  tmp.Write("jarsrc/org/example/lib/Outer.java",
            "/*\n * Licence: package text in a comment.\n */\npackage org.example.lib;\n\n"
            "public class Outer {\n  public static class Inner {}\n}\n");
  tmp.Write("repo/org/example/lib/1.0/lib-1.0.jar", "");
  // With -C the archive's entries start at org/, so unpacking it in the version directory gives
  // org/example/lib/Outer.java there.
  core::Command jar("jar", {"cf", dir + "/lib-1.0-sources.jar", "-C", tmp / "jarsrc", "."});
  auto r = jar.CombinedOutput();
  EXPECT_TRUE(r.Ok()) << r.error.Message() << r.output;
  return dir + "/lib-1.0.jar";
}

TEST_F(Evaluation, DependencySymbolsResolveToUnpackedSources) {
  const std::string jar_path = MakeSourcesJar(tmp_);
  const std::string symbols = tmp_ / "symbols.json";
  const std::string base = "trelvane-jdt://" + jar_path + "?source-range=true&packageName=";
  // Two symbols from the same archive: a nested class with a range, and its outer class without
  // one. Both have to lead to Outer.java, since the part after the dollar sign has no source file
  // of its own.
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
  // The fake gets the path of the symbol file through its environment, so this too comes before
  // Start.
  ScopedEnv env{{"FAKE_JDTLS_SYMBOLS", symbols}};
  Start();

  auto got = Evaluate(Condition("org.example.lib.*", "class"));
  ASSERT_TRUE(got.Ok()) << got.Error().Message();
  ASSERT_EQ(got->incidents.size(), 2u);
  const std::string outer =
      core::FileURI(tmp_ / "repo/org/example/lib/1.0/org/example/lib/Outer.java");
  // The sources must really have been unpacked next to the archive; a URI alone would not prove
  // that.
  ASSERT_TRUE(fs::exists(tmp_ / "repo/org/example/lib/1.0/org/example/lib/Outer.java"));
  for (const auto& inc : got->incidents) {
    EXPECT_EQ(inc.file_uri, outer);
    EXPECT_TRUE(inc.is_dependency_incident);
    EXPECT_EQ(inc.variables.at("package"), "org.example.lib");
    EXPECT_EQ(inc.variables.at("kind"), "Class");
  }
  EXPECT_EQ(got->incidents[0].line_number, 7);
  ASSERT_TRUE(got->incidents[0].code_location.has_value());
  EXPECT_EQ(got->incidents[0].code_location->end_position.character, 30);
  EXPECT_EQ(got->incidents[1].line_number, 1);
  EXPECT_FALSE(got->incidents[1].code_location.has_value());

  // The same symbols under a path scope: outside every searched file, so dropped.
  auto scoped = Evaluate(
      Condition("org.example.lib.*", "class",
                "template:\n  trelvane.io/path-scope:\n    filepaths: [\"" + project_ + "\"]\n"));
  ASSERT_TRUE(scoped.Ok()) << scoped.Error().Message();
  EXPECT_FALSE(scoped->matched);
}

TEST_F(Evaluation, UnconvertibleSymbolsFailTheCondition) {
  const std::string symbols = tmp_ / "symbols.json";
  struct Tc {
    std::string symbol, want;
  };
  // The first URI lacks the source-range parameter. The second symbol has no location at all and
  // ends in the same error as the third, whose scheme is not supported.
  const std::vector<Tc> cases = {
      {R"({"name":"A","kind":5,"location":{"uri":"trelvane-jdt:///r/a.jar?packageName=A.class"}})",
       "unable to get trelvane-jdt source range query parameter"},
      {R"({"name":"A","kind":5})", "unknown scheme"},
      {R"({"name":"A","kind":5,"location":{"uri":"ftp://h/A.java"}})", "unknown scheme"},
  };
  ScopedEnv env{{"FAKE_JDTLS_SYMBOLS", symbols}};
  // A first version of the file is in place before the server starts; the loop then replaces it
  // for each case.
  std::ofstream(symbols) << "[" << cases[0].symbol << "]";
  Start();
  for (const auto& c : cases) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the query is sent. The fake picks up the new content without a restart.
    std::ofstream(symbols, std::ios::trunc) << "[" << c.symbol << "]";
    auto got = Evaluate(Condition("io.trelvane.shop.Shop", "class"));
    // One symbol that cannot be converted fails the whole condition; it is not skipped.
    ASSERT_FALSE(got.Ok()) << c.symbol;
    EXPECT_EQ(got.Error().Message(), c.want);
  }
  // Before asking: the condition's own faults.
  auto no_pattern = Evaluate("referenced:\n  location: class\n");
  ASSERT_FALSE(no_pattern.Ok());
  EXPECT_EQ(no_pattern.Error().Message(), "provided query pattern empty");
  auto bad_yaml = Evaluate("referenced: [1, 2");
  ASSERT_FALSE(bad_yaml.Ok());
  EXPECT_THAT(bad_yaml.Error().Message(), StartsWith("unable to get query info: "));
  // Here the YAML and the referenced part are fine and only the template has the wrong kind, so
  // the error carries a different prefix from the one above.
  auto bad_context = Evaluate(Condition("a.B", "class", "template: [1]\n"));
  ASSERT_FALSE(bad_context.Ok());
  EXPECT_THAT(bad_context.Error().Message(), StartsWith("unable to get condition context info: "));
}

TEST_F(Evaluation, LanguageServerDiesMidQuery) {
  ScopedEnv env{{"FAKE_JDTLS_CRASH", "query"}};
  Start();
  auto got = Evaluate(Condition("java.lang.String", "field"));
  ASSERT_FALSE(got.Ok());
  // The message joins the state of the connection with that of the process. The helper asks twice,
  // so the deferred query sent after the crash must report the same text.
  EXPECT_EQ(got.Error().Message(),
            "connection to the language server is closed, language server is not running");
  EXPECT_EQ(client_->active_rpc_calls.Count(), 0);
  // And every later query, now that the pipe is gone.
  ASSERT_TRUE(client_->process->Exited().WaitFor(10s));
  auto again = Evaluate(Condition("java.lang.String", "field"));
  ASSERT_FALSE(again.Ok());
  EXPECT_EQ(again.Error().Message(),
            "connection to the language server is closed, language server is not running");
}

TEST_F(Evaluation, SlowLanguageServerTimesOut) {
  ScopedEnv env{{"FAKE_JDTLS_QUERY_DELAY_MS", "6000"}};
  Start();
  // The limit lies well below the fake's delay of 6 seconds and is set after Start, so it applies
  // to the query alone.
  client_->rule_query_timeout = 2s;
  auto t0 = std::chrono::steady_clock::now();
  // Called directly, because the checked helper would send a second query and spoil the measured
  // time.
  auto got = client_->Evaluate(Bg(), "referenced",
                               Condition("java.lang.String", "field", "ruleID: slow-rule\n"));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(got.Ok());
  EXPECT_THAT(got.Error().Message(),
              StartsWith("trelvane rule entry timed out after 2s ruleID=slow-rule: "));
  EXPECT_THAT(got.Error().Message(), HasSubstr("deadline exceeded"));
  // The upper bound of 5 seconds is below the delay of 6, so passing it proves that the client
  // gave up without waiting for the answer. The lower bound shows that it did not give up early.
  EXPECT_LT(took, 5s);
  EXPECT_GE(took, 2s);
  // A query that timed out must release its place in the counter as well.
  EXPECT_EQ(client_->active_rpc_calls.Count(), 0);
  EXPECT_TRUE(log_.Has("Trelvane rule entry timed out waiting for workspace/executeCommand"));
}

// The real mvn, offline against Debian's repository, on a copy of the fixture.
TEST(DependencyQueries, FixtureWithMaven) {
  // A missing mvn fails this test; it is not skipped.
  auto mvn = core::LookPath("mvn");
  ASSERT_TRUE(mvn.Ok()) << mvn.Error().Message();
  TempTree tmp;
  fs::copy(kFixture, tmp / "project", fs::copy_options::recursive);
  fs::create_directories(tmp / "home");
  // Java does not take user.home from HOME, so both are pointed at the empty directory. Otherwise
  // Maven could pick up settings and a repository from the real home directory.
  ScopedEnv env{{"HOME", tmp / "home"}, {"MAVEN_OPTS", "-Duser.home=" + tmp / "home"}};
  LogCapture log;
  bldtool::BuildToolConfig cfg;
  cfg.config.location = tmp / "project";
  cfg.maven_settings_file = kDebianSettings;
  JavaServiceClient c;
  c.log = log.Logger();
  c.build_tool = bldtool::GetBuildTool(log.Logger(), cfg);
  ASSERT_NE(c.build_tool, nullptr);

  auto dag = c.GetDependenciesDAG(Bg());
  ASSERT_TRUE(dag.Ok()) << dag.Error().Message();
  const std::string pom = core::FileURI(tmp / "project/pom.xml");
  // The single module gives a single entry, keyed by the file URI of its POM.
  ASSERT_EQ(dag->size(), 1u);
  const auto& items = dag->at(pom);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].dep.name, "junit.junit");
  // Hamcrest is not at the top level here; it appears only as a child of junit, which makes the
  // flattened order below meaningful.
  ASSERT_EQ(items[0].added_deps.size(), 1u);
  EXPECT_EQ(items[0].added_deps[0].dep.name, "org.hamcrest.hamcrest");
  EXPECT_EQ(items[1].dep.name, "org.apache.commons.commons-lang3");

  auto flat = c.GetDependencies(Bg());
  ASSERT_TRUE(flat.Ok()) << flat.Error().Message();
  std::vector<std::string> names;
  for (const auto& d : flat->at(pom)) names.push_back(d.name);
  EXPECT_THAT(names, ElementsAre("junit.junit", "org.hamcrest.hamcrest",
                                 "org.apache.commons.commons-lang3"));
  EXPECT_TRUE(log.Has("using bldtooL"));

  // Where the POM declares it, through the dependency's own extras.
  JavaProvider p(log.Logger(), "java", 0, 9, provider::Config{}, true);
  // Index 2 is commons-lang3 in the flattened order checked above; in the tree it is the second
  // top-level item.
  const provider::Dep& lang3 = flat->at(pom)[2];
  auto loc = p.GetLocation(Bg(), lang3, "");
  ASSERT_TRUE(loc.Ok()) << loc.Error().Message();
  EXPECT_EQ(loc->start_position.line, 9);
}

}  // namespace
}  // namespace jprov::java
