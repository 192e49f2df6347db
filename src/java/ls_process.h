// The language-server process: choosing and checking Java, finding the Equinox launcher, the
// command line, the child with its supervision and waiter tasks, and the JSON-RPC connection
// over the child's standard streams.
//
// Thread rules: the free functions may run on any thread at once (setProxyEnvironment writes
// the provider-wide environment table, last writer wins). A jdtlsProcess is shared: startError,
// exited, pid and kill may be called from any thread; its tasks end before its destructor
// returns, and a child still running then is killed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/process.h"
#include "jsonrpc2/conn.h"
#include "records/records.h"
#include "core/mutex.h"

namespace jprov::java {

// The Java executable for the language server: JAVA_HOME/bin/java when that file exists
// (an empty JAVA_HOME counts as set), else "java" from the search path. With validate, it is
// run with -version and refused below Java 17: "failed to run %s -version: %w",
// "could not determine Java version", "jdtls requires at least Java 17".
core::Result<std::string> GetJavaExecutable(const core::Context& ctx, bool validate);

// The first "org.eclipse.equinox.launcher_*.jar" of baseDir/plugins in name order (launcher
// fragments, "org.eclipse.equinox.launcher.<platform>_*", do not match). Errors:
// "failed to read plugins directory: %w", "cannot find equinox launcher".
core::Result<std::string> FindEquinoxLauncher(const std::string& base_dir);

// path made absolute against the current directory and cleaned ("" gives the current
// directory); fails only when the current directory cannot be found.
core::Result<std::string> AbsolutePath(std::string_view path);

// What a launch is made from (the provider-specific settings of Init, already read).
struct LaunchSettings {
  std::string lsp_server_path;   // "lspServerPath": the start script; its grandparent is the base
  std::string workspace;       // "workspace": the "-data" directory, passed unchanged
  std::string jvm_max_mem;       // "jvmMaxMem" when it is a text; empty: no -Xmx
  bool maven_insecure = false;  // adds bldtool::MavenInsecureArgs
  // bldtool::MavenTrustStoreArgs of the trust store when one was built; empty otherwise.
  std::vector<std::string> trust_store_args;
  std::optional<provider::Proxy> proxy;
  // Runs once when the server reports its workspace ready (jdtlsProgressHandler); may be empty.
  std::function<void()> on_workspace_ready;
  // The built-in analysis server: adds kBuiltinServerGcArgs after the heap ceiling.
  bool builtin_server = false;
};

// Collector settings for the built-in analysis server: its import allocates much short-lived
// data, and G1 under the 70% ceiling grows the heap to several GiB while well under 1 GiB stays
// live. A serial collector that gives memory back keeps the peak near the live size; it is no
// cap, so a large project still grows to the ceiling.
inline constexpr const char* kBuiltinServerGcArgs[] = {
    "-XX:+UseSerialGC", "-XX:MinHeapFreeRatio=10", "-XX:MaxHeapFreeRatio=20", "-XX:NewRatio=3"};

struct LaunchCommand {
  std::string executable;
  std::vector<std::string> args;
};

// The non-empty proxy values into the provider-wide environment table (core::Setenv), which
// every child started afterwards inherits; empty values leave a variable as it was.
void SetProxyEnvironment(const provider::Proxy& proxy);

// Base and configuration directories, launcher, Java (validated) and the argument list, in
// that order. Errors: "failed finding jdtls base path - %w", "failed to find equinox launcher
// - %w", "failed getting java executable - %v".
core::Result<LaunchCommand> BuildLaunchCommand(const core::Context& ctx, const LaunchSettings& s);

// The initial heap of the language server: 1 GiB, or jvmMaxMem when that is a JVM size below
// 1 GiB (a JVM refuses to start with an initial heap above its maximum). "-Xms1g" or
// "-Xms<jvmMaxMem>".
std::string InitialHeapArg(const std::string& jvm_max_mem);

// The last bytes a child wrote on its standard output and standard error, in arrival order, so
// that a language server that ends early can be explained ("Error occurred during
// initialization of VM"). Thread-safe.
class OutputTail {
 public:
  static constexpr size_t kKeep = 8192;
  void Append(std::string_view data);
  // The last maxLines non-blank lines joined by line feeds, as valid UTF-8 (bad bytes become
  // U+FFFD, control characters other than tab are dropped); empty when nothing was written.
  std::string LastLines(size_t max_lines) const;

 private:
  mutable core::Mutex m_;
  std::string buf_ GUARDED_BY(m_);
  bool truncated_ GUARDED_BY(m_) = false;  // buf_ lost its beginning
};

// One language-server child. Started by its supervision task, which lives as long as the child
// (the child's parent-death signal is tied to the thread that forked it); a waiter task reports
// the exit once. How its end is reported depends only on whether its context had ended by then
// (a cancellation), never on which task notices first; the pipes are closed on every path.
class JdtlsProcess {
 public:
  // Makes the child with pipes to its standard input and output (a pipe error is returned
  // unchanged), starts the supervision task and waits until it has recorded the start outcome.
  // The child is bound to ctx: its end kills the child.
  static core::Result<std::shared_ptr<JdtlsProcess>> Start(const core::Context& ctx,
                                                           const core::Logger& log,
                                                           const LaunchCommand& command);
  ~JdtlsProcess();
  JdtlsProcess(const JdtlsProcess&) = delete;
  JdtlsProcess& operator=(const JdtlsProcess&) = delete;

  // The start failure; success when the child started.
  const core::Error& StartError() const { return start_err_; }
  // Raised once the child has ended (jdtlsProcessExited); stays raised.
  const core::Signal& Exited() const { return exited_; }
  // Ends once the child has ended (after exited() is raised) or could not start: lets a wait
  // end with it.
  const core::Context& ExitedContext() const { return exited_ctx_; }
  // How the child ended ("exit status 1", "signal: killed"); success for status 0 or while it
  // runs.
  core::Error ExitError() const;
  // The last lines the child printed (see outputTail).
  std::string LastOutput(size_t max_lines = 12) const { return tail_->LastLines(max_lines); }
  std::shared_ptr<OutputTail> Tail() const { return tail_; }
  // Raised when the supervision task has ended: the child has ended or was killed, its output
  // has been read (within a short grace) and the pipes are closed.
  const core::Signal& Finished() const { return finished_; }
  // "it ended with exit status 1; its last output:\n<lines>", the parts that are known; empty
  // while the child runs and has printed nothing.
  std::string EndReport() const;

  // For the one reader of the standard output: the signal it raises at the end of the stream,
  // which the supervision task then awaits (briefly) before it closes the pipes.
  std::shared_ptr<core::Signal> AttachStdoutReader();
  // The child's process id (also its process group id); -1 when it did not start.
  int Pid() const { return pid_.load(); }
  // Kills the child's process group (through the child's context).
  void Kill() { cancel_(); }

  // Our ends of the child's standard input and output.
  std::shared_ptr<core::ChildStream> stdin_pipe;
  std::shared_ptr<core::ChildStream> stdout_pipe;

 private:
  JdtlsProcess(core::Command cmd, core::Context ctx, core::CancelFunc cancel, core::Logger log);
  void Supervise();
  void WaitForExit();
  void ReadStderr();
  void ClosePipes();

  core::Command cmd_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  core::Logger log_;
  core::Error start_err_;  // written by the supervision task before it counts down
  core::WaitGroup start_counter_;
  core::Chan<core::Error> wait_result_{1};
  core::Signal exited_;
  core::Context exited_ctx_ = core::Context::Background();
  core::CancelFunc exited_cancel_;
  mutable core::Mutex exit_mu_;
  core::Error exit_err_ GUARDED_BY(exit_mu_);
  std::shared_ptr<core::ChildStream> stderr_pipe_;
  std::shared_ptr<OutputTail> tail_ = std::make_shared<OutputTail>();
  std::shared_ptr<core::Signal> stdout_ended_ = std::make_shared<core::Signal>();
  std::atomic<bool> stdout_reader_attached_{false};
  core::Signal stderr_ended_;
  core::Signal finished_;
  std::atomic<int> pid_{-1};
  std::thread supervisor_;
  std::thread waiter_;        // started by the supervision task
  std::thread stderr_reader_;  // started by the supervision task
};

// What a launch produces: the child, the connection over its streams, and the readiness signal
// that the connection's progress handler raises.
struct LanguageServer {
  std::shared_ptr<JdtlsProcess> process;
  std::shared_ptr<jsonrpc2::Connection> rpc;
  std::shared_ptr<core::Signal> workspace_ready;
};

// The launch steps of Init: proxy environment, command line, child and supervision, then the
// connection with the handler chain [DefaultHandler, jdtlsProgressHandler]. A child that
// failed to start still gives a LanguageServer: its process holds the start error, which Init
// reports after the handshake. Errors: those of buildLaunchCommand, a pipe error, or the
// Dial error (logged "unable to connect over new package").
core::Result<LanguageServer> LaunchLanguageServer(const core::Context& ctx, const core::Logger& log,
                                                  const LaunchSettings& settings);

}  // namespace jprov::java
