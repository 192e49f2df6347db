/*
 * Runs a client's session with its language server from handshake to exit. Initialization builds
 * the settings from the client's fields and sends initialize, then initialized. Prepare blocks
 * until the workspace_ready signal is raised or the wait is cut short, and Stop ends the session
 * through Shutdown before it deals with the process. The fields rpc, process and workspace_ready
 * must be in place before these calls; a null process means there is no child to watch or kill.
 */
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
std::string GradleUserHome() {
  std::string home = core::Getenv("GRADLE_USER_HOME");
  if (!home.empty()) return home;
  home = core::Getenv("HOME");
  return home.empty() ? std::string() : home + "/.gradle";
}

}  // namespace

JavaServiceClient::~JavaServiceClient() = default;

Error JavaServiceClient::NotifyFileChanges(const core::Context&,
                                           const std::vector<provider::FileChange>&) {
  return Error();
}

Error JavaServiceClient::Prepare(const core::Context& ctx,
                                 const std::vector<provider::ConditionsByCap>&) {
  log.Info("waiting for JDTLS workspace to be ready");
  // Without a signal there is nothing to wait for, and Prepare reports success at once.
  if (workspace_ready) {
    // A language server that has ended will never become ready: its end ends the wait.
    auto [waitCtx, cancelWait] = core::WithCancel(ctx);
    core::Context::Registration ended;
    // The callback holds its own copy of the cancel function, so the exit of the process wakes the
    // wait below. Without a process, only the signal or ctx can end it.
    if (process) ended = process->ExitedContext().OnDone([c = cancelWait] { c(); });
    bool ready = workspace_ready->Wait(waitCtx);
    ended.Reset();
    cancelWait();
    // ctx is tested first, so when the caller cancelled and the server also ended, the
    // cancellation is reported.
    if (!ready && ctx.Done()) {
      return Error::Wrap(ctx.Err(),
                         "context cancelled while waiting for JDTLS workspace import to complete");
    }
    if (!ready) {
      // Not ready with ctx still live means the exit callback cancelled the wait. That callback is
      // registered only with a process, so process is not null here.
      std::string report = process->EndReport();
      Error err = Error::New("language server ended while waiting for JDTLS workspace import to "
                             "complete" + (report.empty() ? "" : ": " + report));
      log.Error(err, "language server is not running");
      return err;
    }
  }
  log.Info("JDTLS workspace is ready, proceeding with evaluation");
  return Error();
}

Error JavaServiceClient::Initialization(const core::Context& ctx) {
  auto location = AbsolutePath(config.location);
  if (!location.Ok()) {
    log.Error(location.Error(), "unable to get path to analyize");
    return Error::Wrap(location.Error(), "unable to get path to analyize");
  }
  nlohmann::json abs_bundles = nlohmann::json::array();
  // One bad bundle path fails the handshake before anything is sent.
  for (const auto& b : bundles) {
    auto abs = AbsolutePath(b);
    if (!abs.Ok()) {
      log.Error(abs.Error(), "unable to get path to bundles");
      return Error::Wrap(abs.Error(), "unable to get path to bundles");
    }
    abs_bundles.push_back(*abs);
  }

  protocol::InitializeParams params;
  params.root_uri = core::FileURI(*location);
  params.capabilities.window.work_done_progress = true;
  params.extended_client_capabilities = {{"classFileContentsSupport", true}};
  // nlohmann reads a list of string-led pairs as an object, so the double braces around "enabled"
  // matter: with single braces the value would be the array ["enabled", false].
  nlohmann::json java = {
      {"configuration",
       {{"maven", {{"userSettings", mvn_settings_file}, {"globalSettings", global_settings}}}}},
      {"autobuild", {{"enabled", false}}},
      {"maven", {{"downloadSources", config.analysis_mode != provider::kSourceOnlyAnalysisMode}}},
  };
  if (gradle_build_tool) {
    java["import"] = {{"gradle",
                       {{"enabled", true},
                        {"wrapper", {{"enabled", true}}},
                        {"offline", {{"enabled", false}}},
                        {"java", {{"home", core::Getenv("JAVA8_HOME")}}},
                        {"user", {{"home", GradleUserHome()}}}}}};
  }
  params.initialization_options = {
      {"bundles", abs_bundles},
      {"workspaceFolders", {params.root_uri}},
      {"settings", {{"java", java}}},
  };

  if (!rpc) {
    Error err = Error::New("no connection to the language server");
    log.Error(err, "initialize failed");
    return err;
  }
  // One bound for all attempts: once it has run out, more attempts fail the same way.
  auto [initCtx, cancel] = core::WithTimeout(ctx, initialize_timeout);
  Error last_err;
  bool answered = false;
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto call = rpc->Call(initCtx, "initialize", jsonrpc2::Marshal(params));
    protocol::InitializeResult result;
    Error err = jsonrpc2::Await(*call, initCtx, &result);
    if (!err) {
      answered = true;
      break;
    }
    last_err = err;
    // A closed connection changes only the log text; the loop still goes on until an answer, the
    // tenth attempt or the end of initCtx.
    if (jsonrpc2::IsRPCClosed(err)) {
      log.Error(err, "connection to the language server is closed, language server is not running");
    } else {
      log.Error(err, "initialize failed");
    }
    if (initCtx.Done()) {
      // initCtx also ends when ctx does, so the timeout is logged only if the caller's own context
      // is still live.
      if (!ctx.Done()) {
        log.Error(err, "language server did not answer initialize in time", "timeout",
                  core::FormatDuration(initialize_timeout));
      }
      break;
    }
  }
  cancel();
  // Without an answer there is no session: the caller is told rather than handed a client
  // whose every request would fail.
  if (!answered) return Error::Wrap(last_err, "language server did not answer initialize");
  // Sent under ctx, since initCtx has been cancelled by now.
  if (Error err = rpc->Notify(ctx, "initialized", jsonrpc2::Marshal(protocol::InitializedParams{})))
    log.Error(err, "initialize failed");
  log.V(2).Info("java connection initialized");
  return Error();
}

Error JavaServiceClient::Shutdown() {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), shutdown_timeout);
  log.Info("waiting for active RPC calls to complete");
  // The wait and the handshake share one deadline: with 10s, calls that take 8s leave 2s for
  // shutdown and exit.
  if (active_rpc_calls.Wait(ctx)) {
    log.V(7).Info("all active RPC calls completed");
  } else {
    log.Info("timeout waiting for active RPC calls to complete, proceeding with shutdown");
  }
  if (!rpc) return Error::New("no connection to the language server");
  auto call = rpc->Call(ctx, "shutdown", jsonrpc2::RawJSON());
  if (Error err = call->Await(ctx)) {
    log.Error(err, "failed to send shutdown request to language server");
    cancel();
    return err;
  }
  // LSP wants exit only after the shutdown reply, so a failed shutdown returns before this point.
  if (Error err = rpc->Notify(ctx, "exit", jsonrpc2::RawJSON())) {
    log.Error(err, "failed to send exit notification to language server");
    cancel();
    return err;
  }
  cancel();
  return Error();
}

void JavaServiceClient::Stop() {
  // A failed handshake is only logged; the process still gets its time to exit and then the kill.
  if (Error err = Shutdown()) log.Error(err, "failed to gracefully shutdown java provider");
  if (!process) return;
  if (process->Exited().WaitFor(exit_timeout)) return;
  log.Info("language server did not exit in time, killing it", "timeout",
           core::FormatDuration(exit_timeout), "pid", process->Pid());
  process->Kill();
  // A process that survives the kill is only logged, since Stop has no result to carry the error.
  if (!process->Exited().WaitFor(kKillWait)) {
    log.Error(Error::New("language server still running after kill"),
              "unable to stop language server", "pid", process->Pid());
  }
}

}  // namespace jprov::java
