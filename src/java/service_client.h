// javaServiceClient: one initialised client of the Java provider, with its own language server
// (or, in pipe mode, a connection that the service host opened) and the LSP session over it:
// the initialize handshake, the wait for readiness, and the shutdown.
//
// Thread rules: Init fills the fields and runs initialization before the client is shared;
// afterwards the fields are read-only, and every operation may run concurrently with every
// other (activeRPCCalls and workspaceReady are thread-safe). Stop may be called once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "bldtool/build_tool.h"
#include "java/condition.h"
#include "java/ls_process.h"
#include "lsp/protocol/workspace_symbol.h"
#include "records/client.h"
#include "records/records.h"

namespace jprov::java {

using namespace std::chrono_literals;

// The longest the initialize handshake waits for the language server, over all attempts: a
// server that never answers must not hold Init for ever. A large project's import happens
// after the answer, so the answer itself comes within seconds.
inline constexpr core::Clock::duration kInitializeTimeout = 5min;
// The budget shared by the wait for active rule queries and the shutdown handshake.
inline constexpr core::Clock::duration kShutdownTimeout = 10s;
// How long Stop waits for the language server to end after "exit" before it kills it.
inline constexpr core::Clock::duration kExitTimeout = 20s;
// How long Stop waits for a killed language server to be gone.
inline constexpr core::Clock::duration kKillWait = 3s;
// The longest a Stop takes: the handshake, the wait for the exit, the kill.
inline constexpr core::Clock::duration kStopBound = kShutdownTimeout + kExitTimeout + kKillWait;

class JavaServiceClient final : public provider::ServiceClient {
 public:
  JavaServiceClient() = default;
  ~JavaServiceClient() override;

  core::Result<provider::ProviderEvaluateResponse> Evaluate(
      const core::Context& ctx, const std::string& cap, const std::string& condition_info) override;
  // Evaluate with the incidents left in `pending`, each built as it is written out.
  core::Result<provider::ProviderEvaluateResponse> EvaluateDeferred(
      const core::Context& ctx, const std::string& cap, const std::string& condition_info) override;
  core::Result<provider::DepsByFile> GetDependencies(const core::Context& ctx) override;
  core::Result<provider::DAGByFile> GetDependenciesDAG(const core::Context& ctx) override;
  // The build tool's cached trees themselves (never null on success).
  core::Result<std::shared_ptr<const provider::DAGByFile>> SharedDependenciesDAG(
      const core::Context& ctx, bool flat) override;
  // Accepts and ignores the changes.
  core::Error NotifyFileChanges(const core::Context& ctx,
                                const std::vector<provider::FileChange>& changes) override;
  // Waits for workspaceReady, the end of ctx ("context cancelled while waiting for JDTLS
  // workspace import to complete: %w") or the end of the language server ("language server
  // ended while waiting for JDTLS workspace import to complete: it ended with ..."). The
  // conditions are not looked at.
  core::Error Prepare(const core::Context& ctx,
                      const std::vector<provider::ConditionsByCap>& conditions) override;
  // shutdown, then (normal mode) waits up to exitTimeout for the process to end and kills it
  // when it has not, so no language server outlives its client.
  void Stop() override;

  // The initialize handshake (up to 10 attempts within initializeTimeout, then "initialized").
  // Each failed attempt is logged. Errors: a location or bundle path that cannot be made
  // absolute; "language server did not answer initialize: %w" (the last attempt's error) when
  // no attempt succeeded, so that Init fails instead of registering a client without a session.
  core::Error Initialization(const core::Context& ctx);
  // Waits for active rule queries, then "shutdown" and "exit", all within shutdownTimeout.
  core::Error Shutdown();

  // Evaluate and EvaluateDeferred (deferred: incidents left in `pending`).
  core::Result<provider::ProviderEvaluateResponse> EvaluateCondition(
      const core::Context& ctx, const std::string& cap, const std::string& condition_info,
      bool deferred);
  // The rule query: the symbols the language server answers, narrowed to the rule's path
  // scope when it has one. On failure *symbols holds what was decoded (normally nothing).
  core::Error GetAllSymbols(const core::Context& ctx, const JavaCondition& cond,
                            const provider::ProviderContext& cond_ctx,
                            std::vector<lsp::protocol::WorkspaceSymbol>* symbols);
  // One symbol as an incident (incidents.h has the per-query form that reads each file once).
  core::Result<provider::IncidentContext> ConvertToIncidentContext(
      const lsp::protocol::WorkspaceSymbol& symbol);
  // The package and the source-file URI of a symbol's location URI.
  struct UriInfo {
    std::string package;
    std::string uri;
  };
  core::Result<UriInfo> GetUri(const std::string& location_uri);

  // ---- fields, set by Init ----
  std::shared_ptr<provider::RPCClient> rpc;
  provider::InitConfig config;  // Location and DependencyPath as resolved by Init
  core::Logger log;
  std::vector<std::string> bundles;
  std::string workspace;
  std::string global_settings;  // the generated Maven global settings file, or empty
  std::vector<std::string> included_paths;
  core::WaitGroup active_rpc_calls;
  // The project's build tool (dependencies, local repository, sources of dependencies).
  std::shared_ptr<bldtool::BuildTool> build_tool;
  // Whether the build tool is the Gradle one (the "import" branch of initialize); Init sets it
  // with buildTool.
  bool gradle_build_tool = false;
  std::string mvn_index_path;
  std::string mvn_settings_file;
  // The language-server child; its exited() is the exit signal. None in pipe mode.
  std::shared_ptr<JdtlsProcess> process;
  std::shared_ptr<core::Signal> workspace_ready;
  core::Clock::duration rule_query_timeout{};

  core::Clock::duration initialize_timeout = kInitializeTimeout;
  core::Clock::duration shutdown_timeout = kShutdownTimeout;
  core::Clock::duration exit_timeout = kExitTimeout;
};

}  // namespace jprov::java
