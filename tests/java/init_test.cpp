// Init of javaProvider up to the language-server launch: the settings and their types, the
// rule-query time limit, the settings file, the trust-store step, failures, and pipe mode
// (a connection handed in, no process). Maven is a stand-in script on PATH that knows nothing,
// so no real build tool runs here; the launch itself is covered end to end.
#include "java/init.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/test_util.h"
#include "java/provider.h"
#include "java/service_client.h"
#include "jsonrpc2/peer.h"

namespace jprov::java {
namespace {

// Init without a language server to start, named or built in.
constexpr const char* kNoLanguageServer =
    "invalid lspServerPath provided, unable to init java provider: no language server "
    "(\"lspServerPath\" is not set and the built-in analysis server is not installed); set "
    "\"lspServerPath\" to the language server's start script";

namespace fs = std::filesystem;
using core::testing::ReadFile;
using core::testing::TempTree;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

provider::InitConfig WithSettings(json settings) {
  provider::InitConfig c;
  c.provider_specific_config = settings.get<provider::AnyMap>();
  return c;
}

TEST(ReadInitSettings, TypesOtherThanTheirOwnCountAsAbsent) {
  // Every setting of the right type, then every one of a wrong type.
  auto good = ReadInitSettings(WithSettings({
      {"encoding", "Shift_JIS"},
      {"bundles", "/b/one.jar,/b/two.jar"},
      {"workspace", "/ws"},
      {"mavenSettingsFile", "/s.xml"},
      {"mavenCacheDir", "/m2"},
      {"mavenInsecure", true},
      {"mavenCaFile", "/ca.pem"},
      {"lspServerPath", "/ls/bin/jdtls"},
      {"fernFlowerPath", "/ff.jar"},
      {"gradleSourcesTaskFile", "/task.gradle"},
      {"mavenIndexPath", "/index.txt"},
      {"depOpenSourceLabelsFile", "/oss.txt"},
      {"jvmMaxMem", "4g"},
  }));
  EXPECT_EQ(good.encoding, "Shift_JIS");
  EXPECT_THAT(good.bundles, ElementsAre("/b/one.jar", "/b/two.jar"));
  EXPECT_EQ(good.workspace, "/ws");
  EXPECT_EQ(good.maven_settings_file, "/s.xml");
  EXPECT_EQ(good.maven_cache_dir, "/m2");
  EXPECT_TRUE(good.maven_insecure);
  EXPECT_EQ(good.maven_ca_file, "/ca.pem");
  EXPECT_EQ(good.lsp_server_path, "/ls/bin/jdtls");
  EXPECT_EQ(good.fern_flower_path, "/ff.jar");
  EXPECT_EQ(good.gradle_sources_task_file, "/task.gradle");
  EXPECT_EQ(good.maven_index_path, "/index.txt");
  EXPECT_EQ(good.dep_open_source_labels_file, "/oss.txt");
  EXPECT_EQ(good.jvm_max_mem, "4g");

  auto bad = ReadInitSettings(WithSettings({
      {"encoding", 1},
      {"bundles", json::array({"/b/one.jar"})},
      {"workspace", true},
      {"mavenSettingsFile", json::object()},
      {"mavenCacheDir", nullptr},
      {"mavenInsecure", "true"},  // a text, not a bool
      {"mavenCaFile", 2.5},
      {"lspServerPath", json::array()},
      {"fernFlowerPath", 7},
      {"gradleSourcesTaskFile", false},
      {"mavenIndexPath", 3},
      {"depOpenSourceLabelsFile", json::array({"/oss.txt"})},
      {"jvmMaxMem", 4096},
  }));
  InitSettings defaults;
  EXPECT_EQ(bad.encoding, "");
  EXPECT_THAT(bad.bundles, ElementsAre(""));
  EXPECT_EQ(bad.workspace, "");
  EXPECT_EQ(bad.maven_settings_file, "");
  EXPECT_EQ(bad.maven_cache_dir, "");
  EXPECT_FALSE(bad.maven_insecure);
  EXPECT_EQ(bad.maven_ca_file, "");
  EXPECT_EQ(bad.lsp_server_path, "");
  EXPECT_EQ(bad.fern_flower_path, "/bin/fernflower.jar");
  EXPECT_EQ(bad.gradle_sources_task_file, "");
  EXPECT_EQ(bad.maven_index_path, std::nullopt);
  EXPECT_EQ(bad.dep_open_source_labels_file, "");
  EXPECT_EQ(bad.jvm_max_mem, "");

  // No settings map at all: the same defaults.
  auto none = ReadInitSettings(provider::InitConfig{});
  EXPECT_EQ(none.fern_flower_path, defaults.fern_flower_path);
  EXPECT_THAT(none.bundles, ElementsAre(""));
  EXPECT_EQ(none.maven_index_path, std::nullopt);
  // An empty text is a text: it is kept, not replaced by the default.
  EXPECT_EQ(ReadInitSettings(WithSettings({{"fernFlowerPath", ""}})).fern_flower_path, "");
  EXPECT_EQ(ReadInitSettings(WithSettings({{"mavenIndexPath", ""}})).maven_index_path, "");
}

TEST(ReadInitSettings, BundlesSplitAtEveryCommaUntrimmed) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {""}},
      {"/a.jar", {"/a.jar"}},
      {"/a.jar,/b.jar", {"/a.jar", "/b.jar"}},
      {"/a.jar, /b.jar ", {"/a.jar", " /b.jar "}},
      {",/a.jar,,", {"", "/a.jar", "", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadInitSettings(WithSettings({{"bundles", c.text}})).bundles, c.want) << c.text;
  }
}

TEST(ParseRuleQueryTimeout, Table) {
  using namespace std::chrono;
  struct Case {
    json value;  // discarded: the key is absent
    bool present;
    std::optional<core::Clock::duration> want;  // nullopt: an error
    std::string err;
  } cases[] = {
      {nullptr, false, 0s, ""},
      {nullptr, true, 0s, ""},
      {"", true, 0s, ""},
      {" \t ", true, 0s, ""},
      {"15m", true, 15min, ""},
      {"  15m\t", true, 15min, ""},
      {"1h30m", true, 90min, ""},
      {"90s", true, 90s, ""},
      {"2.5h", true, 150min, ""},
      {"300ms", true, 300ms, ""},
      {"0", true, 0s, ""},
      {"-1m", true, -1min, ""},  // accepted here; evaluation treats it as 0
      {900, true, std::nullopt,
       "providerSpecificConfig.ruleQueryTimeout must be a string, e.g. '15m'"},
      {true, true, std::nullopt,
       "providerSpecificConfig.ruleQueryTimeout must be a string, e.g. '15m'"},
      {json::array({"15m"}), true, std::nullopt,
       "providerSpecificConfig.ruleQueryTimeout must be a string, e.g. '15m'"},
      {"15", true, std::nullopt,
       "error parsing rule timeout ruleQueryTimeout: time: missing unit in duration \"15\""},
      {"1d", true, std::nullopt,
       "error parsing rule timeout ruleQueryTimeout: time: unknown unit \"d\" in duration \"1d\""},
      {"15 m", true, std::nullopt,
       "error parsing rule timeout ruleQueryTimeout: time: unknown unit \" m\" in duration "
       "\"15 m\""},
  };
  for (const auto& c : cases) {
    provider::InitConfig config = WithSettings({{"other", 1}});
    if (c.present) (*config.provider_specific_config)["ruleQueryTimeout"] = c.value;
    auto got = ParseRuleQueryTimeout(config);
    if (c.want) {
      ASSERT_TRUE(got.Ok()) << c.value.dump() << ": " << got.Error().Message();
      EXPECT_EQ(got.Value(), *c.want) << c.value.dump();
    } else {
      ASSERT_FALSE(got.Ok()) << c.value.dump();
      EXPECT_EQ(got.Error().Message(), c.err);
    }
  }
  EXPECT_EQ(ParseRuleQueryTimeout(provider::InitConfig{}).Value(), core::Clock::duration::zero());
}

// A provider, a home and temporary directory of the test's own, and a stand-in mvn that
// knows no local repository (so a Maven project gets a build tool without a real Maven run).
class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.Write("bin/mvn", "#!/bin/sh\nexit 1\n", 0755);
    env_.Set("PATH", (t_ / "bin") + ":" + core::Getenv("PATH"));
    env_.Set("HOME", t_ / "home");
    env_.Set("TMPDIR", t_ / "tmp");
    fs::create_directories(t_ / "home");
    fs::create_directories(t_ / "tmp");
    t_.Write("project/pom.xml",
             "<project><modelVersion>4.0.0</modelVersion><groupId>org.example</groupId>"
             "<artifactId>demo</artifactId><version>1.0</version></project>\n");
    t_.Write("project/src/main/java/org/example/App.java", "package org.example;\n");
    provider_ =
        std::make_shared<JavaProvider>(logs_.Logger(), "java", 10, 5, provider::Config{}, true);
  }

  provider::InitConfig Config(json settings, std::string mode = "source-only") {
    provider::InitConfig c = WithSettings(std::move(settings));
    c.location = t_ / "project";
    c.analysis_mode = std::move(mode);
    return c;
  }
  // A language server's start script whose launch finds its launcher jar (nothing runs it).
  std::string LanguageServer() {
    t_.Write("ls/plugins/org.eclipse.equinox.launcher_1.0.jar", "");
    t_.Write("decompiler.jar", "");
    return t_ / "ls/bin/jdtls";
  }
  core::Result<provider::BaseClient::InitResult> Init(const provider::InitConfig& c) {
    return provider_->Init(core::Context::Background(), logs_.Logger(), c);
  }
  std::vector<std::string> TempEntries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(t_ / "tmp")) out.push_back(e.path().filename());
    return out;
  }

  TempTree t_;
  core::testing::ScopedEnv env_;
  core::testing::LogCapture logs_;
  std::shared_ptr<JavaProvider> provider_;
};

TEST_F(InitTest, FailuresBeforeTheLaunch) {
  t_.Write("oss-dir/x", "");
  t_.Write("not-a-dir", "x");
  struct Case {
    std::string name;
    std::string mode;
    json settings;
    std::string location;  // "" : the Maven project
    std::string err;
    std::string logged;  // "" : nothing in particular
  } cases[] = {
      {"capitalised mode", "Full", json::object(), "", "invalid Analysis Mode", ""},
      {"unknown mode", "quick", json::object(), "", "invalid Analysis Mode", ""},
      {"no project",
       "source-only",
       {{"lspServerPath", LanguageServer()}},
       t_ / "home",
       "unable to get build tool",
       ""},
      {"artifact location without coordinates",
       "source-only",
       {{"lspServerPath", LanguageServer()}, {"fernFlowerPath", t_ / "decompiler.jar"}},
       "mvn://",
       "invalid maven coordinates in location mvn://, must be in format "
       "mvn://<group>:<artifact>:<version>:<classifier>@<path>",
       ""},
      {"labels list is a directory",
       "source-only",
       {{"depOpenSourceLabelsFile", t_ / "oss-dir"}},
       "",
       "open source dep list must be a file, not a directory",
       "failed to initialize dep labels lookup for open source packages"},
      {"labels list not a text",
       "source-only",
       {{"depOpenSourceLabelsFile", 5}},
       "",
       "unable to determine filePath from open source dep list",
       ""},
      {"CA bundle cannot be inspected",
       "source-only",
       {{"mavenCaFile", t_ / "not-a-dir/ca.pem"}},
       "",
       "failed inspecting CA bundle " + (t_ / "not-a-dir/ca.pem") + ": stat " +
           (t_ / "not-a-dir/ca.pem") + ": not a directory",
       ""},
      {"rule timeout a number",
       "source-only",
       {{"ruleQueryTimeout", 900}},
       "",
       "providerSpecificConfig.ruleQueryTimeout must be a string, e.g. '15m'",
       ""},
      {"rule timeout bad text",
       "source-only",
       {{"ruleQueryTimeout", "soon"}},
       "",
       "error parsing rule timeout ruleQueryTimeout: time: invalid duration \"soon\"",
       ""},
      {"no language server", "source-only", json::object(), "", kNoLanguageServer, ""},
      {"language server path not a text",
       "source-only",
       {{"lspServerPath", 1}},
       "",
       kNoLanguageServer,
       ""},
  };
  for (const auto& c : cases) {
    auto cfg = Config(c.settings, c.mode);
    if (!c.location.empty()) cfg.location = c.location;
    auto r = Init(cfg);
    ASSERT_FALSE(r.Ok()) << c.name;
    EXPECT_EQ(r.Error().Message(), c.err) << c.name;
    if (!c.logged.empty()) {
      EXPECT_THAT(logs_.Text(), HasSubstr(c.logged)) << c.name;
    }
  }
}

TEST_F(InitTest, EncodingIsSetBeforeLaterStepsAndResetWhenAbsent) {
  provider_->SetEncoding("UTF-16");
  // A bad mode fails before the encoding is touched.
  ASSERT_FALSE(Init(Config({{"encoding", "Shift_JIS"}}, "Full")).Ok());
  EXPECT_EQ(provider_->GetEncoding(), "UTF-16");
  // A later failure still leaves the new encoding in force.
  ASSERT_FALSE(Init(Config({{"encoding", "Shift_JIS"}})).Ok());
  EXPECT_EQ(provider_->GetEncoding(), "Shift_JIS");
  ASSERT_FALSE(Init(Config({{"encoding", 5}})).Ok());
  EXPECT_EQ(provider_->GetEncoding(), "");
}

TEST_F(InitTest, MissingOrEmptyCABundleBuildsNoTrustStore) {
  t_.Write("empty.pem", "");
  for (std::string ca : {t_ / "missing.pem", t_ / "empty.pem"}) {
    auto r = Init(Config({{"mavenCaFile", ca}}));
    ASSERT_FALSE(r.Ok());
    // Init went on past the trust store, to the language-server check.
    EXPECT_EQ(r.Error().Message(), kNoLanguageServer);
    EXPECT_THAT(logs_.Text(),
                HasSubstr("msg=\"no custom Maven CA bundle provided; skipping truststore build\""
                          " analysis-mode=source-only caCert=" +
                          ca));
  }
  EXPECT_THAT(TempEntries(), IsEmpty());
  EXPECT_THAT(logs_.Text(), Not(HasSubstr("building Maven/JDTLS truststore")));
}

TEST_F(InitTest, FailedTrustStoreLeavesNoDirectory) {
  env_.Set("JAVA_HOME", fs::canonical("/usr/lib/jvm/default-java").string());
  std::string ca = t_.Write("ca.pem", "no certificates here\n");
  auto r = Init(Config({{"mavenCaFile", ca}}));
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Error().Message(), "failed building truststore from CA bundle " + ca +
                                     ": no PEM certificates found in CA bundle " + ca);
  EXPECT_THAT(logs_.Text(), HasSubstr("building Maven/JDTLS truststore from custom CA bundle"));
  EXPECT_THAT(TempEntries(), IsEmpty());
}

TEST_F(InitTest, GlobalSettingsFileOnlyForACacheDirOrAnHTTPProxy) {
  std::string file = t_ / "home/.analyze/globalSettings.xml";
  // A proxy with only NoProxy: no settings file.
  auto c = Config(json::object());
  c.proxy = provider::Proxy{"", "", "localhost", false};
  ASSERT_FALSE(Init(c).Ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_THAT(logs_.Text(), Not(HasSubstr("proxy config received")));

  // A cache directory and a proxy with a password: the file, and a log without the password.
  c = Config({{"mavenCacheDir", t_ / "m2"}});
  c.proxy = provider::Proxy{"http://user:s3cret@proxy.example:3128", "", "", false};
  ASSERT_FALSE(Init(c).Ok());
  ASSERT_TRUE(fs::exists(file));
  std::string xml = ReadFile(file);
  EXPECT_THAT(xml, HasSubstr("<localRepository>" + (t_ / "m2") + "</localRepository>"));
  EXPECT_THAT(xml, HasSubstr("<host>proxy.example</host>"));
  std::string log = logs_.Text();
  EXPECT_THAT(log, HasSubstr("msg=\"using custom Maven local repository\""));
  EXPECT_THAT(log, HasSubstr("msg=\"proxy config received\""));
  EXPECT_THAT(log, HasSubstr("msg=\"generated Maven global settings file\""));
  EXPECT_THAT(log, HasSubstr("path=" + file));
  EXPECT_THAT(log, Not(HasSubstr("s3cret")));
  EXPECT_THAT(log, HasSubstr("REDACTED"));
}

TEST_F(InitTest, SettingsFileFailureFailsInit) {
  // The home directory is a file: the settings directory cannot be made.
  t_.Write("home-file", "x");
  env_.Set("HOME", t_ / "home-file");
  auto r = Init(Config({{"mavenCacheDir", t_ / "m2"}}));
  ASSERT_FALSE(r.Ok());
  EXPECT_THAT(r.Error().Message(), HasSubstr(t_ / "home-file"));
}

TEST_F(InitTest, LogLinesOfTheSettings) {
  // A language server whose launch fails: Init goes through every step before it.
  ASSERT_FALSE(Init(Config({{"mavenInsecure", true}, {"lspServerPath", LanguageServer()}})).Ok());
  std::string log = logs_.Text();
  EXPECT_THAT(log, HasSubstr("msg=\"maven insecure setting enabled\""));
  EXPECT_THAT(log, HasSubstr("msg=\"unable to find the maven index path in the provider "
                             "specific config\""));
  EXPECT_THAT(log, HasSubstr("msg=\"Pre-resolving Gradle dependencies to cache for JDTLS\""));
  EXPECT_THAT(log, HasSubstr("project=" + (t_ / "project")));
  EXPECT_THAT(log, HasSubstr("provider=java"));
}

TEST_F(InitTest, PipeModeClientIsReadyAtOnce) {
  auto pair = testing::DialSocketPair();
  t_.Write("project/src/main/java/org/example/Only.java", "package org.example;\n");
  auto c = Config({
      {"depOpenSourceLabelsFile", t_.Write("oss.txt", "^org\\.apache\\.\n")},
      {"mavenIndexPath", "/index.txt"},
      {"ruleQueryTimeout", "15m"},
      {"workspace", t_ / "ws"},
      {"bundles", "/b.jar"},
      {"includedPaths", json::array({"src/main/java/org/example/Only.java", "nope", 3})},
  });
  c.rpc = pair.conn;
  auto r = Init(c);
  ASSERT_TRUE(r.Ok()) << r.Error().Message();
  // The builtin configuration is empty in this mode.
  EXPECT_EQ(r->config.location, "");
  EXPECT_EQ(r->config.dependency_path, "");
  auto client = std::dynamic_pointer_cast<JavaServiceClient>(r->client);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->rpc, pair.conn);
  EXPECT_TRUE(client->workspace_ready && client->workspace_ready->Raised());
  EXPECT_EQ(client->process, nullptr);
  EXPECT_THAT(client->bundles, IsEmpty());
  EXPECT_EQ(client->workspace, "");
  EXPECT_NE(client->build_tool, nullptr);
  EXPECT_EQ(client->mvn_index_path, t_ / "oss.txt");  // the labels file, not the index
  EXPECT_EQ(client->rule_query_timeout, std::chrono::minutes(15));
  EXPECT_THAT(client->included_paths, ElementsAre("src/main/java/org/example"));
  EXPECT_EQ(client->config.location, t_ / "project");

  // Prepare does not wait, and nothing was sent to the peer (no handshake).
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(1));
  EXPECT_TRUE(client->Prepare(ctx, {}).Ok());
  EXPECT_EQ(pair.peer->Recv(std::chrono::milliseconds(200)), std::nullopt);
  cancel();

  // With only the index path, mvnIndexPath stays empty.
  auto pair2 = testing::DialSocketPair();
  auto c2 = Config({{"mavenIndexPath", "/index.txt"}});
  c2.rpc = pair2.conn;
  auto r2 = Init(c2);
  ASSERT_TRUE(r2.Ok()) << r2.Error().Message();
  EXPECT_EQ(std::dynamic_pointer_cast<JavaServiceClient>(r2->client)->mvn_index_path, "");
}

TEST_F(InitTest, FullModeResolvesSourcesAndKeepsTheLocationWhenThatFails) {
  // Maven fails: the failure is logged and the client keeps the project it was given.
  auto pair = testing::DialSocketPair();
  auto c = Config(json::object(), "full");
  c.rpc = pair.conn;
  auto r = Init(c);
  ASSERT_TRUE(r.Ok()) << r.Error().Message();
  auto client = std::dynamic_pointer_cast<JavaServiceClient>(r->client);
  EXPECT_EQ(client->config.location, t_ / "project");
  EXPECT_EQ(client->config.dependency_path, "");
  EXPECT_EQ(client->config.analysis_mode, "full");
  EXPECT_THAT(logs_.Text(), HasSubstr("msg=\"Resolving project\""));
  EXPECT_THAT(logs_.Text(), HasSubstr("msg=\"unable to resolve sources, continuing...\""));

  // Maven succeeds with nothing missing: the resolver's paths replace the configured ones.
  t_.Write("bin/mvn", "#!/bin/sh\nexit 0\n", 0755);
  auto pair2 = testing::DialSocketPair();
  auto c2 = Config(json::object(), "");
  c2.rpc = pair2.conn;
  auto r2 = Init(c2);
  ASSERT_TRUE(r2.Ok()) << r2.Error().Message();
  auto client2 = std::dynamic_pointer_cast<JavaServiceClient>(r2->client);
  EXPECT_EQ(client2->config.location, t_ / "project");
  EXPECT_EQ(client2->config.dependency_path, t_ / "home/.m2/repository");
}

}  // namespace
}  // namespace jprov::java
