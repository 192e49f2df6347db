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
using testing::Eventually;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempTree;
namespace protocol = lsp::protocol;

using testing::Bg;

// Starts the fake language server on project and builds the client around it, as Init does.
std::shared_ptr<JavaServiceClient> StartClient(const TempTree& tmp, const LogCapture& log,
                                               const std::string& project) {
  LaunchSettings s;
  s.lsp_server_path = testing::FakeScript();
  s.workspace = tmp / "ws";
  auto ls = LaunchLanguageServer(Bg(), log.Logger(), s);
  EXPECT_TRUE(ls.Ok()) << ls.Error().Message();
  // The EXPECT above records the failure without leaving the function, since ASSERT needs a void
  // return; the null pointer tells the caller to stop, which is why tests check for it with
  // ASSERT_NE.
  if (!ls.Ok()) return nullptr;
  EXPECT_TRUE(ls->process->StartError().Ok());
  auto c = std::make_shared<JavaServiceClient>();
  c->rpc = ls->rpc;
  c->process = ls->process;
  c->workspace_ready = ls->workspace_ready;
  c->log = log.Logger();
  c->config.location = project;
  c->config.analysis_mode = provider::kFullAnalysisMode;
  c->workspace = s.workspace;
  return c;
}

// The messages the fake received, in order.
std::vector<json> Received(const std::string& record) {
  // One JSON message per line. A last line without a newline is taken up to the end of the text,
  // after which p lies past the end and the loop stops. A half-written line would make json::parse
  // throw, so the tests read the record after Stop.
  std::vector<json> out;
  std::string text = testing::ReadFile(record);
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
  // A response carries an id but no method, which sets it apart from a request with the same id.
  // The id is compared as JSON, because asking for it as a string would throw on a numeric one.
  for (const auto& m : msgs) {
    if (!m.contains("method") && m.value("id", json()) == id) return m;
  }
  return nullptr;
}

// A temporary tree, the environment the fake server reads its behaviour from, and the log.
class LanguageServerSession : public ::testing::Test {
 protected:
  // The fake server started on a small Java project, with these behaviour settings.
  std::shared_ptr<JavaServiceClient> Start(
      std::initializer_list<std::pair<std::string, std::string>> fake_env = {}) {
    // Set before the launch, because the child gets its environment when it is started.
    for (const auto& [k, v] : fake_env) env_.Set(k, v);
    return StartClient(tmp_, log_, testing::WriteJavaProject(tmp_));
  }
  // The same, after the initialize handshake.
  std::shared_ptr<JavaServiceClient> StartInitialized(
      std::initializer_list<std::pair<std::string, std::string>> fake_env = {}) {
    auto c = Start(fake_env);
    if (c) {
      Error err = c->Initialization(Bg());
      EXPECT_TRUE(err.Ok()) << err.Message();
      // The handshake failed, but the process may still run; Stop ends it before the client is
      // dropped.
      if (!err.Ok()) c->Stop();
      if (!err.Ok()) return nullptr;
    }
    return c;
  }

  // Destroyed in reverse order after the test's own locals: the client goes first, then the log,
  // the environment and, last, the directory tree that the settings point into.
  TempTree tmp_;
  ScopedEnv env_;
  LogCapture log_;
};

TEST_F(LanguageServerSession, EndToEnd) {
  TempTree& tmp = tmp_;
  LogCapture& log = log_;
  const std::string project = testing::WriteJavaProject(tmp);
  const std::string record = tmp / "record.jsonl";
  const std::string java_args = tmp / "java-args.txt";
  env_.Set("JAVA_HOME", testing::RecordingJavaHome(tmp, java_args));
  env_.Set("FAKE_JDTLS_RECORD", record);

  LaunchSettings s;
  s.lsp_server_path = testing::FakeScript();
  s.workspace = tmp / "ws";
  // These two settings must show up in the command line below as -Xmx2g and
  // -Dmaven.wagon.http.ssl.insecure=true.
  s.jvm_max_mem = "2g";
  s.maven_insecure = true;
  auto ls = LaunchLanguageServer(Bg(), log.Logger(), s);
  ASSERT_TRUE(ls.Ok()) << ls.Error().Message();
  ASSERT_TRUE(ls->process->StartError().Ok()) << ls->process->StartError().Message();
  const int pid = ls->process->Pid();
  ASSERT_GT(pid, 0);

  // The exact command line, as the java wrapper received it.
  const std::string home = testing::FakeHome();
  // Compared as a whole vector, so order, count and the split of --add-opens and its value into
  // two arguments all matter.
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
  EXPECT_TRUE(Eventually([&] { return testing::LastInvocation(java_args) == want; }))
      << testing::ReadFile(java_args);

  auto c = std::make_shared<JavaServiceClient>();
  c->rpc = ls->rpc;
  c->process = ls->process;
  c->workspace_ready = ls->workspace_ready;
  c->log = log.Logger();
  c->config.location = project;
  c->config.analysis_mode = provider::kFullAnalysisMode;
  c->workspace = s.workspace;
  ASSERT_TRUE(c->Initialization(Bg()).Ok());

  // The log follower copies the server's marker lines at level 5.
  LogCapture level5(5);
  // This provider is here to run the follower; its own capture keeps the copied lines apart from
  // those the session writes to log.
  JavaProvider jp(level5.Logger(), "java", 10, 5, provider::Config{}, false);
  jp.StartLogFollower(c->workspace, level5.Logger());

  // Ready by progress.
  auto [ctx, cancel] = core::WithTimeout(Bg(), 60s);
  ASSERT_TRUE(c->Prepare(ctx, {}).Ok());
  EXPECT_TRUE(log.Has("all JDTLS initialization progress complete, workspace is ready"));
  // The nested numeric token ended first, under the key of its general form.
  EXPECT_TRUE(log.Has("token=2.5e+06"));
  // The nested piece of work ended while one token was still open, so readiness had to wait for
  // that one too.
  EXPECT_TRUE(log.Has("message=built remainingActive=1 title=\"Building workspace\""));

  // One rule query through the connection.
  protocol::ExecuteCommandParams params;
  params.command = "io.trelvane.brisal.ruleEntry";
  // The location goes over the wire as text: "2" is the number that GetLocationTypeFromString
  // gives for method_call.
  params.arguments.push_back(json{{"query", "org.example.Util.helper(*)"},
                                  {"project", "java"},
                                  {"location", "2"},
                                  {"analysisMode", "full"},
                                  {"includeOpenSourceLibraries", true},
                                  {"mavenLocalRepo", ""}});
  auto call = c->rpc->Call(ctx, "workspace/executeCommand", jsonrpc2::Marshal(params));
  std::vector<protocol::WorkspaceSymbol> symbols;
  ASSERT_TRUE(jsonrpc2::Await(*call, ctx, &symbols).Ok());
  ASSERT_EQ(symbols.size(), 1u);
  EXPECT_EQ(symbols[0].name, "org.example.Util.helper");
  EXPECT_EQ(symbols[0].kind, protocol::symbol_kind::kMethod);
  // LSP positions count from zero with the end excluded: {10, 4} to {10, 29} covers 25 character
  // positions on the eleventh line.
  protocol::Location want_loc{core::FileURI(project + "/src/main/java/org/example/Util.java"),
                             {{10, 4}, {10, 29}}};
  ASSERT_TRUE(std::holds_alternative<protocol::Location>(symbols[0].location));
  EXPECT_EQ(std::get<protocol::Location>(symbols[0].location), want_loc);

  // The follower copies lines on its own schedule, so the line is polled for. The check for
  // "!SESSION" comes after that: before anything was copied it would pass without meaning
  // anything.
  EXPECT_TRUE(Eventually([&] { return level5.Has("TRELVANE_LOG ruleEntry query=org.example"); }));
  EXPECT_FALSE(level5.Has("!SESSION"));

  // Stop comes before the record is read: by then the last message has been received and the
  // process has ended.
  c->Stop();
  EXPECT_TRUE(c->process->Exited().Raised());
  EXPECT_TRUE(testing::ProcessGone(pid));
  EXPECT_FALSE(log.Has("killing it"));

  // What the server received: the handshake, our answers to its requests, the shutdown.
  auto msgs = Received(record);
  ASSERT_GE(msgs.size(), 4u);
  EXPECT_EQ(msgs[0]["method"], "initialize");
  EXPECT_EQ(msgs[1], json::parse(R"({"jsonrpc":"2.0","method":"initialized","params":{}})"));
  EXPECT_EQ(ReplyTo(msgs, "fake-create-import"),
            json::parse(R"({"jsonrpc":"2.0","id":"fake-create-import","result":null})"));
  json declined = ReplyTo(msgs, "fake-config-1");
  // -32601 is JSON-RPC's "method not found", the form in which the peer sees a request that was
  // declined.
  EXPECT_EQ(declined["error"]["code"], -32601) << declined;
  json shutdown = FirstWithMethod(msgs, "shutdown");
  EXPECT_FALSE(shutdown.contains("params")) << shutdown;
  EXPECT_EQ(msgs.back(), json::parse(R"({"jsonrpc":"2.0","method":"exit"})"));
}

TEST_F(LanguageServerSession, ReadinessByStatus) {
  auto c = StartInitialized({{"FAKE_JDTLS_READY", "status"}});
  ASSERT_NE(c, nullptr);
  auto [ctx, cancel] = core::WithTimeout(Bg(), 60s);
  ASSERT_TRUE(c->Prepare(ctx, {}).Ok());
  EXPECT_TRUE(log_.Has("JDTLS reported ServiceReady via language/status"));
  // Readiness can come by two routes; the missing progress line shows that here the status message
  // alone raised the signal.
  EXPECT_FALSE(log_.Has("all JDTLS initialization progress complete"));

  // Once ready, Prepare answers at once, whatever its context.
  auto [done, cancelDone] = core::WithCancel(Bg());
  cancelDone();
  // The context is already cancelled, so success means that a raised signal takes precedence over
  // the context.
  EXPECT_TRUE(c->Prepare(done, {}).Ok());
  c->Stop();
  EXPECT_TRUE(testing::ProcessGone(c->process->Pid()));
}

TEST_F(LanguageServerSession, PrepareCancelledBeforeReadiness) {
  auto c = StartInitialized({{"FAKE_JDTLS_READY", "never"}});
  ASSERT_NE(c, nullptr);
  auto [ctx, cancel] = core::WithTimeout(Bg(), 1500ms);
  core::Error err = c->Prepare(ctx, {});
  ASSERT_FALSE(err.Ok());
  EXPECT_EQ(err.Message(),
            "context cancelled while waiting for JDTLS workspace import to complete: context "
            "deadline exceeded");
  // The text names what was waited for, and the cause stays reachable underneath, so a caller can
  // still tell a timeout from another failure.
  EXPECT_TRUE(core::Is(err, core::DeadlineExceeded()));
  // Giving up must leave the signal down, or a later Prepare would take the workspace for ready.
  EXPECT_FALSE(c->workspace_ready->Raised());
  c->Stop();
  EXPECT_TRUE(testing::ProcessGone(c->process->Pid()));
}

TEST_F(LanguageServerSession, InitializeParamsAsReceived) {
  // Upper-case words are placeholders filled in for each case. IMPORT follows a closing brace with
  // no comma, because the Gradle fragment brings its own; for Maven it is replaced by nothing and
  // the JSON stays valid.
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
  const std::string gradle_import = R"(,
          "import": {"gradle": {"enabled": true, "wrapper": {"enabled": true},
                                "offline": {"enabled": false}, "java": {"home": "JAVA8"},
                                "user": {"home": "USERHOME"}}})";
  struct Case {
    std::string name, mode, global_settings;
    bool gradle;
    // nullopt removes the variable from the environment, while a value sets it; the loop below
    // keeps the two apart.
    std::optional<std::string> java8, gradle_home;
    std::string want_sources, want_java8, want_user_home;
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
      env.Set("JAVA8_HOME", *c.java8);
    else
      env.Unset("JAVA8_HOME");
    if (c.gradle_home)
      env.Set("GRADLE_USER_HOME", *c.gradle_home);
    else
      env.Unset("GRADLE_USER_HOME");
    LogCapture log;
    const std::string project = testing::WriteJavaProject(tmp);
    auto client = StartClient(tmp, log, project);
    ASSERT_NE(client, nullptr);
    client->config.analysis_mode = c.mode;
    // A relative path is resolved against the working directory and a doubled slash is folded:
    // rules/bundle.jar becomes CWD/rules/bundle.jar and /opt//b2.jar becomes /opt/b2.jar.
    client->bundles = {"rules/bundle.jar", "/opt//b2.jar", ""};
    client->mvn_settings_file = "/u/settings.xml";
    client->global_settings = c.global_settings;
    client->gradle_build_tool = c.gradle;
    ASSERT_TRUE(client->Initialization(Bg()).Ok());
    client->Stop();

    std::string text = golden;
    auto replace = [&text](const std::string& from, const std::string& to) {
      // The search starts over after each replacement, so a replacement text must not contain its
      // own placeholder, or the loop would not end.
      for (size_t p; (p = text.find(from)) != std::string::npos;) text.replace(p, from.size(), to);
    };
    // The order matters. IMPORT goes first because its text brings in JAVA8 and USERHOME. USERHOME
    // goes before HOME, which is part of that word, and its value may itself be HOME/.gradle,
    // which the last call completes: with the tree at /t, USERHOME becomes HOME/.gradle and then
    // /t/home/.gradle.
    replace("IMPORT", c.gradle ? gradle_import : "");
    replace("ROOT", core::FileURI(project));
    replace("CWD", cwd);
    replace("GLOBAL", c.global_settings);
    replace("SOURCES", c.want_sources);
    replace("JAVA8", c.want_java8);
    replace("USERHOME", c.want_user_home);
    replace("HOME", tmp / "home");
    auto msgs = Received(record);
    ASSERT_FALSE(msgs.empty()) << c.name;
    EXPECT_EQ(msgs[0], json::parse(text)) << c.name << "\n" << msgs[0].dump(2);
  }
}

TEST_F(LanguageServerSession, ServerThatExitsAtStart) {
  auto c = Start({{"FAKE_JDTLS_CRASH", "start"}});
  ASSERT_NE(c, nullptr);
  // Wait for the end first; otherwise early attempts could still meet a live process, and what the
  // test covers would depend on timing.
  ASSERT_TRUE(c->process->Exited().WaitFor(30s));
  EXPECT_TRUE(Eventually([&] { return log_.Has("language server process terminated"); }));
  EXPECT_TRUE(log_.Has("exit status 3"));

  auto start = std::chrono::steady_clock::now();
  // No attempt can succeed: the handshake says so (Init then fails instead of registering a
  // client whose every request would fail), and no "initialized" follows.
  Error err = c->Initialization(Bg());
  ASSERT_FALSE(err.Ok());
  EXPECT_THAT(err.Message(), ::testing::StartsWith("language server did not answer initialize: "));
  // Ten attempts, one line each (the error of a line may repeat the closed-connection text,
  // so lines are counted by their message).
  EXPECT_EQ(log_.Count("msg=\"initialize failed\"") +
                log_.Count("msg=\"connection to the language server is closed"),
            10u);
  // (The JVM may print warnings of its own first.)
  EXPECT_THAT(c->process->EndReport(), ::testing::StartsWith("it ended with exit status 3; its last output:\n"));
  EXPECT_THAT(c->process->EndReport(), ::testing::EndsWith("\nfake-jdtls: exiting at start as told"));
  c->Stop();
  // The clock started after the exit, so ten attempts and the Stop together must fit in 5 s:
  // retries against a dead server may not wait long.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(log_.Has("failed to gracefully shutdown java provider"));
  EXPECT_TRUE(testing::ProcessGone(c->process->Pid()));
}

TEST_F(LanguageServerSession, InitializeIsBounded) {
  auto c = Start({{"FAKE_JDTLS_INIT_DELAY_MS", "4000"}});
  ASSERT_NE(c, nullptr);
  // 1 s against an answer delayed by 4 s: the call has to end between the two, and the 3 s limit
  // below shows that it did not wait for the answer.
  c->initialize_timeout = 1s;
  auto start = std::chrono::steady_clock::now();
  Error err = c->Initialization(Bg());
  EXPECT_TRUE(core::Is(err, core::DeadlineExceeded())) << err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // One line, not ten: once the time is used up, no further attempt is made.
  EXPECT_EQ(log_.Count("msg=\"initialize failed\""), 1u);
  EXPECT_TRUE(log_.Has("language server did not answer initialize in time"));
  c->Stop();  // the server answers again once its delay is over
  EXPECT_FALSE(log_.Has("killing it"));
  EXPECT_TRUE(testing::ProcessGone(c->process->Pid()));
}

// A server that dies while the workspace imports never becomes ready: Prepare says so at once
// (with how it ended) instead of waiting for its caller's whole deadline.
TEST_F(LanguageServerSession, PrepareEndsWhenTheServerEnds) {
  auto c = StartInitialized({{"FAKE_JDTLS_READY", "never"}});
  ASSERT_NE(c, nullptr);
  auto [ctx, cancel] = core::WithTimeout(Bg(), 60s);
  // ctx is a structured binding, which a C++17 lambda cannot capture directly, hence the
  // init-capture. Prepare runs on its own thread so that the test can kill the server meanwhile.
  auto prepared = std::async(std::launch::async, [&, ctx = ctx] { return c->Prepare(ctx, {}); });
  // A timeout here means that Prepare is really blocked before the kill, so its later return can
  // be put down to the kill.
  EXPECT_EQ(prepared.wait_for(500ms), std::future_status::timeout) << "not ready yet";
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(c->process->Pid(), SIGKILL), 0);
  ASSERT_EQ(prepared.wait_for(10s), std::future_status::ready);
  Error err = prepared.get();
  // Both limits lie far below the 60 s of ctx, so Prepare cannot have come back by its own
  // deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_THAT(err.Message(),
              ::testing::StartsWith("language server ended while waiting for JDTLS workspace "
                                    "import to complete: it ended with signal: killed"));
  // The server's messages are not output to report.
  EXPECT_THAT(err.Message(), ::testing::Not(::testing::HasSubstr("Content-Length")));
  // A caller's own deadline is still told apart.
  auto [gone, cancelGone] = core::WithCancel(Bg());
  cancelGone();
  // Here both conditions hold at once, server gone and context cancelled, and the context has to
  // win.
  EXPECT_TRUE(core::Is(c->Prepare(gone, {}), core::Canceled()));
  c->Stop();
}

TEST_F(LanguageServerSession, StopKillsServerThatOutlivesExit) {
  auto c = StartInitialized({{"FAKE_JDTLS_IGNORE_EXIT", "1"}});
  ASSERT_NE(c, nullptr);
  c->exit_timeout = 1s;
  const int pid = c->process->Pid();
  c->Stop();
  EXPECT_TRUE(log_.Has("language server did not exit in time, killing it"));
  // The "shutdown" request itself went through, so the graceful part counts as done even though
  // the process had to be killed.
  EXPECT_FALSE(log_.Has("failed to gracefully shutdown"));
  EXPECT_TRUE(c->process->Exited().Raised());
  EXPECT_TRUE(testing::ProcessGone(pid));
}

TEST_F(LanguageServerSession, ShutdownGivesUpOnActiveCallsAfterItsBudget) {
  auto c = StartInitialized();
  ASSERT_NE(c, nullptr);
  c->shutdown_timeout = 1500ms;
  c->exit_timeout = 1s;
  // The count stays above zero throughout Stop, so its wait for active calls runs into the budget.
  c->active_rpc_calls.Add(1);  // a rule query that never ends
  auto start = std::chrono::steady_clock::now();
  c->Stop();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, c->shutdown_timeout);
  // At least the 1.5 s budget must pass; the 8 s of slack leave room for the 1 s exit wait, the
  // kill and a slow machine.
  EXPECT_LT(took, c->shutdown_timeout + 8s);
  EXPECT_TRUE(
      log_.Has("timeout waiting for active RPC calls to complete, proceeding with shutdown"));
  // The waiting used up the budget, leaving no time for the request.
  EXPECT_TRUE(log_.Has("failed to send shutdown request to language server"));
  EXPECT_TRUE(log_.Has("failed to gracefully shutdown java provider"));
  EXPECT_TRUE(log_.Has("killing it"));  // no "exit" was sent, so the server had to be killed
  EXPECT_TRUE(testing::ProcessGone(c->process->Pid()));
  c->active_rpc_calls.Done();
}

}  // namespace
}  // namespace jprov::java
