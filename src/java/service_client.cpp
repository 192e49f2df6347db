#include "java/service_client.h"

#include <nlohmann/json.hpp>

#include "core/duration.h"
#include "core/env.h"
#include "core/uri.h"
#include "jsonrpc2/errors.h"
#include "jsonrpc2/json.h"
#include "lsp/protocol/protocol.h"

namespace jprov::java {

using core::Error;
namespace protocol = lsp::protocol;

namespace {

// GRADLE_USER_HOME when set, else ~/.gradle; empty without a home directory.
std::string gradleUserHome() {
  std::string home = core::Getenv("GRADLE_USER_HOME");
  if (!home.empty()) return home;
  home = core::Getenv("HOME");
  return home.empty() ? std::string() : home + "/.gradle";
}

}  // namespace

javaServiceClient::~javaServiceClient() = default;

Error javaServiceClient::NotifyFileChanges(const core::Context&,
                                           const std::vector<provider::FileChange>&) {
  return Error();
}

Error javaServiceClient::Prepare(const core::Context& ctx,
                                 const std::vector<provider::ConditionsByCap>&) {
  log.info("waiting for JDTLS workspace to be ready");
  if (workspaceReady) {
    // A language server that has ended will never become ready: its end ends the wait.
    auto [waitCtx, cancelWait] = core::WithCancel(ctx);
    core::Context::Registration ended;
    if (process) ended = process->exitedContext().onDone([c = cancelWait] { c(); });
    bool ready = workspaceReady->wait(waitCtx);
    ended.reset();
    cancelWait();
    if (!ready && ctx.done()) {
      return Error::Wrap(ctx.err(),
                         "context cancelled while waiting for JDTLS workspace import to complete");
    }
    if (!ready) {
      std::string report = process->endReport();
      Error err = Error::New("language server ended while waiting for JDTLS workspace import to "
                             "complete" + (report.empty() ? "" : ": " + report));
      log.error(err, "language server is not running");
      return err;
    }
  }
  log.info("JDTLS workspace is ready, proceeding with evaluation");
  return Error();
}

Error javaServiceClient::initialization(const core::Context& ctx) {
  auto location = absolutePath(config.Location);
  if (!location.ok()) {
    log.error(location.error(), "unable to get path to analyize");
    return Error::Wrap(location.error(), "unable to get path to analyize");
  }
  nlohmann::json absBundles = nlohmann::json::array();
  for (const auto& b : bundles) {
    auto abs = absolutePath(b);
    if (!abs.ok()) {
      log.error(abs.error(), "unable to get path to bundles");
      return Error::Wrap(abs.error(), "unable to get path to bundles");
    }
    absBundles.push_back(*abs);
  }

  protocol::InitializeParams params;
  params.rootUri = core::FileURI(*location);
  params.capabilities.window.workDoneProgress = true;
  params.extendedClientCapabilities = {{"classFileContentsSupport", true}};
  nlohmann::json java = {
      {"configuration",
       {{"maven", {{"userSettings", mvnSettingsFile}, {"globalSettings", globalSettings}}}}},
      {"autobuild", {{"enabled", false}}},
      {"maven", {{"downloadSources", config.AnalysisMode != provider::SourceOnlyAnalysisMode}}},
  };
  if (gradleBuildTool) {
    java["import"] = {{"gradle",
                       {{"enabled", true},
                        {"wrapper", {{"enabled", true}}},
                        {"offline", {{"enabled", false}}},
                        {"java", {{"home", core::Getenv("JAVA8_HOME")}}},
                        {"user", {{"home", gradleUserHome()}}}}}};
  }
  params.initializationOptions = {
      {"bundles", absBundles},
      {"workspaceFolders", {params.rootUri}},
      {"settings", {{"java", java}}},
  };

  if (!rpc) {
    Error err = Error::New("no connection to the language server");
    log.error(err, "initialize failed");
    return err;
  }
  // One bound for all attempts: once it has run out, more attempts fail the same way.
  auto [initCtx, cancel] = core::WithTimeout(ctx, initializeTimeout);
  Error lastErr;
  bool answered = false;
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto call = rpc->Call(initCtx, "initialize", jsonrpc2::Marshal(params));
    protocol::InitializeResult result;
    Error err = jsonrpc2::Await(*call, initCtx, &result);
    if (!err) {
      answered = true;
      break;
    }
    lastErr = err;
    if (jsonrpc2::IsRPCClosed(err)) {
      log.error(err, "connection to the language server is closed, language server is not running");
    } else {
      log.error(err, "initialize failed");
    }
    if (initCtx.done()) {
      if (!ctx.done()) {
        log.error(err, "language server did not answer initialize in time", "timeout",
                  core::FormatDuration(initializeTimeout));
      }
      break;
    }
  }
  cancel();
  // Without an answer there is no session: the caller is told rather than handed a client
  // whose every request would fail.
  if (!answered) return Error::Wrap(lastErr, "language server did not answer initialize");
  if (Error err = rpc->Notify(ctx, "initialized", jsonrpc2::Marshal(protocol::InitializedParams{})))
    log.error(err, "initialize failed");
  log.v(2).info("java connection initialized");
  return Error();
}

Error javaServiceClient::shutdown() {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), shutdownTimeout);
  log.info("waiting for active RPC calls to complete");
  if (activeRPCCalls.wait(ctx)) {
    log.v(7).info("all active RPC calls completed");
  } else {
    log.info("timeout waiting for active RPC calls to complete, proceeding with shutdown");
  }
  if (!rpc) return Error::New("no connection to the language server");
  auto call = rpc->Call(ctx, "shutdown", jsonrpc2::RawJSON());
  if (Error err = call->Await(ctx)) {
    log.error(err, "failed to send shutdown request to language server");
    cancel();
    return err;
  }
  if (Error err = rpc->Notify(ctx, "exit", jsonrpc2::RawJSON())) {
    log.error(err, "failed to send exit notification to language server");
    cancel();
    return err;
  }
  cancel();
  return Error();
}

void javaServiceClient::Stop() {
  if (Error err = shutdown()) log.error(err, "failed to gracefully shutdown java provider");
  if (!process) return;
  if (process->exited().waitFor(exitTimeout)) return;
  log.info("language server did not exit in time, killing it", "timeout",
           core::FormatDuration(exitTimeout), "pid", process->pid());
  process->kill();
  if (!process->exited().waitFor(kKillWait)) {
    log.error(Error::New("language server still running after kill"),
              "unable to stop language server", "pid", process->pid());
  }
}

}  // namespace jprov::java
