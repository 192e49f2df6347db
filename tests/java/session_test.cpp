// The language server started as a real child (the fake language server on its real command
// line) and the LSP session over its standard streams.
#include "java/service_client.h"

#include <chrono>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <signal.h>

#include <future>
#include <nlohmann/json.hpp>

#include "core/uri.h"
#include "java/log_follower.h"
#include "java/ls_test_util.h"
#include "java/provider.h"
#include "jsonrpc2/json.h"
#include "lsp/protocol/protocol.h"

namespace jprov::java {
namespace {

using namespace std::chrono_literals;
using core::Context;
using core::Error;
using nlohmann::json;
using testing::eventually;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempTree;
namespace protocol = lsp::protocol;

using testing::bg;

// Starts the fake language server on project and builds the client around it, as Init does.
std::shared_ptr<javaServiceClient> startClient(const TempTree& tmp, const LogCapture& log,
                                               const std::string& project) {
  LaunchSettings s;
  s.lspServerPath = testing::FakeScript();
  s.workspace = tmp / "ws";
  auto ls = launchLanguageServer(bg(), log.logger(), s);
  EXPECT_TRUE(ls.ok()) << ls.error().message();
  if (!ls.ok()) return nullptr;
  EXPECT_TRUE(ls->process->startError().ok());
  auto c = std::make_shared<javaServiceClient>();
  c->rpc = ls->rpc;
  c->process = ls->process;
  c->workspaceReady = ls->workspaceReady;
  c->log = log.logger();
  c->config.Location = project;
  c->config.AnalysisMode = provider::FullAnalysisMode;
  c->workspace = s.workspace;
  return c;
}

// The messages the fake received, in order.
std::vector<json> Received(const std::string& record) {
  std::vector<json> out;
  std::string text = testing::readFile(record);
  for (size_t p = 0; p < text.size();) {
    size_t nl = text.find('\n', p);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(json::parse(text.substr(p, nl - p)));
    p = nl + 1;
  }
  return out;
}

json FirstWithMethod(const std::vector<json>& msgs, const std::string& method) {
  for (const auto& m : msgs) {
    if (m.value("method", "") == method) return m;
  }
  return nullptr;
}

json ReplyTo(const std::vector<json>& msgs, const std::string& id) {
  for (const auto& m : msgs) {
    if (!m.contains("method") && m.value("id", json()) == id) return m;
  }
  return nullptr;
}

// A temporary tree, the environment the fake server reads its behaviour from, and the log.
class LanguageServerSession : public ::testing::Test {
 protected:
  // The fake server started on a small Java project, with these behaviour settings.
  std::shared_ptr<javaServiceClient> Start(
      std::initializer_list<std::pair<std::string, std::string>> fakeEnv = {}) {
    for (const auto& [k, v] : fakeEnv) env_.set(k, v);
    return startClient(tmp_, log_, testing::WriteJavaProject(tmp_));
  }
  // The same, after the initialize handshake.
  std::shared_ptr<javaServiceClient> StartInitialized(
      std::initializer_list<std::pair<std::string, std::string>> fakeEnv = {}) {
    auto c = Start(fakeEnv);
    if (c) {
      Error err = c->initialization(bg());
      EXPECT_TRUE(err.ok()) << err.message();
      if (!err.ok()) c->Stop();
      if (!err.ok()) return nullptr;
    }
    return c;
  }

  TempTree tmp_;
  ScopedEnv env_;
  LogCapture log_;
};

TEST_F(LanguageServerSession, EndToEnd) {
  TempTree& tmp = tmp_;
  LogCapture& log = log_;
  const std::string project = testing::WriteJavaProject(tmp);
  const std::string record = tmp / "record.jsonl";
  const std::string javaArgs = tmp / "java-args.txt";
  env_.set("JAVA_HOME", testing::RecordingJavaHome(tmp, javaArgs));
  env_.set("FAKE_JDTLS_RECORD", record);

  LaunchSettings s;
  s.lspServerPath = testing::FakeScript();
  s.workspace = tmp / "ws";
  s.jvmMaxMem = "2g";
  s.mavenInsecure = true;
  auto ls = launchLanguageServer(bg(), log.logger(), s);
  ASSERT_TRUE(ls.ok()) << ls.error().message();
  ASSERT_TRUE(ls->process->startError().ok()) << ls->process->startError().message();
  const int pid = ls->process->pid();
  ASSERT_GT(pid, 0);

  // The exact command line, as the java wrapper received it.
  const std::string home = testing::FakeHome();
  std::vector<std::string> want = {
      "-Declipse.application=org.eclipse.jdt.ls.core.id1",
      "-Dosgi.bundles.defaultStartLevel=4",
      "-Declipse.product=org.eclipse.jdt.ls.core.product",
      "-Dosgi.checkConfiguration=true",
      "-Dosgi.sharedConfiguration.area=" + home + "/config_linux",
      "-Dosgi.sharedConfiguration.area.readOnly=true",
      "-Dosgi.configuration.cascaded=true",
      "-Xms1g",
      "-XX:MaxRAMPercentage=70.0",
      "--add-modules=ALL-SYSTEM",
      "--add-opens",
      "java.base/java.util=ALL-UNNAMED",
      "--add-opens",
      "java.base/java.lang=ALL-UNNAMED",
      "-Djava.net.useSystemProxies=true",
      "-Dmaven.resolver.transport=wagon",
      "-Dmaven.wagon.http.ssl.insecure=true",
      "-Xmx2g",
      "-jar",
      home + "/plugins/org.eclipse.equinox.launcher_1.6.400.jar",
      "-configuration",
      "./",
      "-data",
      tmp / "ws",
  };
  // The wrapper records before it runs java; the launch does not wait for that.
  EXPECT_TRUE(eventually([&] { return testing::LastInvocation(javaArgs) == want; }))
      << testing::readFile(javaArgs);

  auto c = std::make_shared<javaServiceClient>();
  c->rpc = ls->rpc;
  c->process = ls->process;
  c->workspaceReady = ls->workspaceReady;
  c->log = log.logger();
  c->config.Location = project;
  c->config.AnalysisMode = provider::FullAnalysisMode;
  c->workspace = s.workspace;
  ASSERT_TRUE(c->initialization(bg()).ok());

  // The log follower copies the server's marker lines at level 5.
  LogCapture level5(5);
  javaProvider jp(level5.logger(), "java", 10, 5, provider::Config{}, false);
  jp.startLogFollower(c->workspace, level5.logger());

  // Ready by progress.
  auto [ctx, cancel] = core::WithTimeout(bg(), 60s);
  ASSERT_TRUE(c->Prepare(ctx, {}).ok());
  EXPECT_TRUE(log.has("all JDTLS initialization progress complete, workspace is ready"));
  // The nested numeric token ended first, under the key of its general form.
  EXPECT_TRUE(log.has("token=2.5e+06"));
  EXPECT_TRUE(log.has("message=built remainingActive=1 title=\"Building workspace\""));

  // One rule query through the connection.
  protocol::ExecuteCommandParams params;
  params.command = "io.trelvane.brisal.ruleEntry";
  params.arguments.push_back(json{{"query", "org.example.Util.helper(*)"},
                                  {"project", "java"},
                                  {"location", "2"},
                                  {"analysisMode", "full"},
                                  {"includeOpenSourceLibraries", true},
                                  {"mavenLocalRepo", ""}});
  auto call = c->rpc->Call(ctx, "workspace/executeCommand", jsonrpc2::Marshal(params));
  std::vector<protocol::WorkspaceSymbol> symbols;
  ASSERT_TRUE(jsonrpc2::Await(*call, ctx, &symbols).ok());
  ASSERT_EQ(symbols.size(), 1u);
  EXPECT_EQ(symbols[0].name, "org.example.Util.helper");
  EXPECT_EQ(symbols[0].kind, protocol::symbol_kind::Method);
  protocol::Location wantLoc{core::FileURI(project + "/src/main/java/org/example/Util.java"),
                             {{10, 4}, {10, 29}}};
  ASSERT_TRUE(std::holds_alternative<protocol::Location>(symbols[0].location));
  EXPECT_EQ(std::get<protocol::Location>(symbols[0].location), wantLoc);

  EXPECT_TRUE(eventually([&] { return level5.has("TRELVANE_LOG ruleEntry query=org.example"); }));
  EXPECT_FALSE(level5.has("!SESSION"));

  c->Stop();
  EXPECT_TRUE(c->process->exited().raised());
  EXPECT_TRUE(testing::processGone(pid));
  EXPECT_FALSE(log.has("killing it"));

  // What the server received: the handshake, our answers to its requests, the shutdown.
  auto msgs = Received(record);
  ASSERT_GE(msgs.size(), 4u);
  EXPECT_EQ(msgs[0]["method"], "initialize");
  EXPECT_EQ(msgs[1], json::parse(R"({"jsonrpc":"2.0","method":"initialized","params":{}})"));
  EXPECT_EQ(ReplyTo(msgs, "fake-create-import"),
            json::parse(R"({"jsonrpc":"2.0","id":"fake-create-import","result":null})"));
  json declined = ReplyTo(msgs, "fake-config-1");
  EXPECT_EQ(declined["error"]["code"], -32601) << declined;
  json shutdown = FirstWithMethod(msgs, "shutdown");
  EXPECT_FALSE(shutdown.contains("params")) << shutdown;
  EXPECT_EQ(msgs.back(), json::parse(R"({"jsonrpc":"2.0","method":"exit"})"));
}

TEST_F(LanguageServerSession, ReadinessByStatus) {
  auto c = StartInitialized({{"FAKE_JDTLS_READY", "status"}});
  ASSERT_NE(c, nullptr);
  auto [ctx, cancel] = core::WithTimeout(bg(), 60s);
  ASSERT_TRUE(c->Prepare(ctx, {}).ok());
  EXPECT_TRUE(log_.has("JDTLS reported ServiceReady via language/status"));
  EXPECT_FALSE(log_.has("all JDTLS initialization progress complete"));

  // Once ready, Prepare answers at once, whatever its context.
  auto [done, cancelDone] = core::WithCancel(bg());
  cancelDone();
  EXPECT_TRUE(c->Prepare(done, {}).ok());
  c->Stop();
  EXPECT_TRUE(testing::processGone(c->process->pid()));
}

TEST_F(LanguageServerSession, PrepareCancelledBeforeReadiness) {
  auto c = StartInitialized({{"FAKE_JDTLS_READY", "never"}});
  ASSERT_NE(c, nullptr);
  auto [ctx, cancel] = core::WithTimeout(bg(), 1500ms);
  core::Error err = c->Prepare(ctx, {});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(),
            "context cancelled while waiting for JDTLS workspace import to complete: context "
            "deadline exceeded");
  EXPECT_TRUE(core::is(err, core::DeadlineExceeded()));
  EXPECT_FALSE(c->workspaceReady->raised());
  c->Stop();
  EXPECT_TRUE(testing::processGone(c->process->pid()));
}

TEST_F(LanguageServerSession, InitializeParamsAsReceived) {
  const char* golden = R"({
    "jsonrpc": "2.0", "id": 1, "method": "initialize",
    "params": {
      "processId": 0,
      "rootUri": "ROOT",
      "capabilities": {"window": {"workDoneProgress": true}},
      "initializationOptions": {
        "bundles": ["CWD/rules/bundle.jar", "/opt/b2.jar", "CWD"],
        "workspaceFolders": ["ROOT"],
        "settings": {"java": {
          "configuration": {"maven": {"userSettings": "/u/settings.xml", "globalSettings": "GLOBAL"}},
          "autobuild": {"enabled": false},
          "maven": {"downloadSources": SOURCES}IMPORT
        }}
      },
      "extendedClientCapabilities": {"classFileContentsSupport": true}
    }})";
  const std::string gradleImport = R"(,
          "import": {"gradle": {"enabled": true, "wrapper": {"enabled": true},
                                "offline": {"enabled": false}, "java": {"home": "JAVA8"},
                                "user": {"home": "USERHOME"}}})";
  struct Case {
    std::string name, mode, globalSettings;
    bool gradle;
    std::optional<std::string> java8, gradleHome;
    std::string wantSources, wantJava8, wantUserHome;
  } cases[] = {
      {"maven full", "full", "", false, std::nullopt, std::nullopt, "true", "", ""},
      {"maven source-only", "source-only", "/home/u/.analyze/globalSettings.xml", false,
       std::nullopt, std::nullopt, "false", "", ""},
      {"gradle without JAVA8_HOME", "full", "", true, std::nullopt, "/gradle-home", "true", "",
       "/gradle-home"},
      {"gradle with JAVA8_HOME, home fallback", "full", "", true, "/jdk8", "", "true", "/jdk8",
       "HOME/.gradle"},
  };
  const std::string cwd = std::filesystem::current_path().string();
  for (const auto& c : cases) {
    TempTree tmp;
    const std::string record = tmp / "record.jsonl";
    ScopedEnv env{{"FAKE_JDTLS_RECORD", record}, {"HOME", tmp / "home"}};
    if (c.java8)
      env.set("JAVA8_HOME", *c.java8);
    else
      env.unset("JAVA8_HOME");
    if (c.gradleHome)
      env.set("GRADLE_USER_HOME", *c.gradleHome);
    else
      env.unset("GRADLE_USER_HOME");
    LogCapture log;
    const std::string project = testing::WriteJavaProject(tmp);
    auto client = startClient(tmp, log, project);
    ASSERT_NE(client, nullptr);
    client->config.AnalysisMode = c.mode;
    client->bundles = {"rules/bundle.jar", "/opt//b2.jar", ""};
    client->mvnSettingsFile = "/u/settings.xml";
    client->globalSettings = c.globalSettings;
    client->gradleBuildTool = c.gradle;
    ASSERT_TRUE(client->initialization(bg()).ok());
    client->Stop();

    std::string text = golden;
    auto replace = [&text](const std::string& from, const std::string& to) {
      for (size_t p; (p = text.find(from)) != std::string::npos;) text.replace(p, from.size(), to);
    };
    replace("IMPORT", c.gradle ? gradleImport : "");
    replace("ROOT", core::FileURI(project));
    replace("CWD", cwd);
    replace("GLOBAL", c.globalSettings);
    replace("SOURCES", c.wantSources);
    replace("JAVA8", c.wantJava8);
    replace("USERHOME", c.wantUserHome);
    replace("HOME", tmp / "home");
    auto msgs = Received(record);
    ASSERT_FALSE(msgs.empty()) << c.name;
    EXPECT_EQ(msgs[0], json::parse(text)) << c.name << "\n" << msgs[0].dump(2);
  }
}

TEST_F(LanguageServerSession, ServerThatExitsAtStart) {
  auto c = Start({{"FAKE_JDTLS_CRASH", "start"}});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->process->exited().waitFor(30s));
  EXPECT_TRUE(eventually([&] { return log_.has("language server process terminated"); }));
  EXPECT_TRUE(log_.has("exit status 3"));

  auto start = std::chrono::steady_clock::now();
  // No attempt can succeed: the handshake says so (Init then fails instead of registering a
  // client whose every request would fail), and no "initialized" follows.
  Error err = c->initialization(bg());
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.message(), ::testing::StartsWith("language server did not answer initialize: "));
  // Ten attempts, one line each (the error of a line may repeat the closed-connection text,
  // so lines are counted by their message).
  EXPECT_EQ(log_.count("msg=\"initialize failed\"") +
                log_.count("msg=\"connection to the language server is closed"),
            10u);
  // (The JVM may print warnings of its own first.)
  EXPECT_THAT(c->process->endReport(), ::testing::StartsWith("it ended with exit status 3; its last output:\n"));
  EXPECT_THAT(c->process->endReport(), ::testing::EndsWith("\nfake-jdtls: exiting at start as told"));
  c->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(log_.has("failed to gracefully shutdown java provider"));
  EXPECT_TRUE(testing::processGone(c->process->pid()));
}

TEST_F(LanguageServerSession, InitializeIsBounded) {
  auto c = Start({{"FAKE_JDTLS_INIT_DELAY_MS", "4000"}});
  ASSERT_NE(c, nullptr);
  c->initializeTimeout = 1s;
  auto start = std::chrono::steady_clock::now();
  Error err = c->initialization(bg());
  EXPECT_TRUE(core::is(err, core::DeadlineExceeded())) << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(log_.count("msg=\"initialize failed\""), 1u);
  EXPECT_TRUE(log_.has("language server did not answer initialize in time"));
  c->Stop();  // the server answers again once its delay is over
  EXPECT_FALSE(log_.has("killing it"));
  EXPECT_TRUE(testing::processGone(c->process->pid()));
}

// A server that dies while the workspace imports never becomes ready: Prepare says so at once
// (with how it ended) instead of waiting for its caller's whole deadline.
TEST_F(LanguageServerSession, PrepareEndsWhenTheServerEnds) {
  auto c = StartInitialized({{"FAKE_JDTLS_READY", "never"}});
  ASSERT_NE(c, nullptr);
  auto [ctx, cancel] = core::WithTimeout(bg(), 60s);
  auto prepared = std::async(std::launch::async, [&, ctx = ctx] { return c->Prepare(ctx, {}); });
  EXPECT_EQ(prepared.wait_for(500ms), std::future_status::timeout) << "not ready yet";
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(c->process->pid(), SIGKILL), 0);
  ASSERT_EQ(prepared.wait_for(10s), std::future_status::ready);
  Error err = prepared.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_THAT(err.message(),
              ::testing::StartsWith("language server ended while waiting for JDTLS workspace "
                                    "import to complete: it ended with signal: killed"));
  // The server's messages are not output to report.
  EXPECT_THAT(err.message(), ::testing::Not(::testing::HasSubstr("Content-Length")));
  // A caller's own deadline is still told apart.
  auto [gone, cancelGone] = core::WithCancel(bg());
  cancelGone();
  EXPECT_TRUE(core::is(c->Prepare(gone, {}), core::Canceled()));
  c->Stop();
}

TEST_F(LanguageServerSession, StopKillsServerThatOutlivesExit) {
  auto c = StartInitialized({{"FAKE_JDTLS_IGNORE_EXIT", "1"}});
  ASSERT_NE(c, nullptr);
  c->exitTimeout = 1s;
  const int pid = c->process->pid();
  c->Stop();
  EXPECT_TRUE(log_.has("language server did not exit in time, killing it"));
  EXPECT_FALSE(log_.has("failed to gracefully shutdown"));
  EXPECT_TRUE(c->process->exited().raised());
  EXPECT_TRUE(testing::processGone(pid));
}

TEST_F(LanguageServerSession, ShutdownGivesUpOnActiveCallsAfterItsBudget) {
  auto c = StartInitialized();
  ASSERT_NE(c, nullptr);
  c->shutdownTimeout = 1500ms;
  c->exitTimeout = 1s;
  c->activeRPCCalls.add(1);  // a rule query that never ends
  auto start = std::chrono::steady_clock::now();
  c->Stop();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, c->shutdownTimeout);
  EXPECT_LT(took, c->shutdownTimeout + 8s);
  EXPECT_TRUE(
      log_.has("timeout waiting for active RPC calls to complete, proceeding with shutdown"));
  EXPECT_TRUE(log_.has("failed to send shutdown request to language server"));
  EXPECT_TRUE(log_.has("failed to gracefully shutdown java provider"));
  EXPECT_TRUE(log_.has("killing it"));  // no "exit" was sent, so the server had to be killed
  EXPECT_TRUE(testing::processGone(c->process->pid()));
  c->activeRPCCalls.done();
}

}  // namespace
}  // namespace jprov::java
