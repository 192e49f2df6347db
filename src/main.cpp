// Entry of the Java provider: flags, the logger, the provider object, the gRPC service, and the
// orderly end on SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/flags.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/memory.h"
#include "dependency/explode.h"
#include "java/provider.h"
#include "java/service_client.h"
#include "java/temp_dirs.h"
#include "host/server.h"

using namespace jprov;

namespace {

// The whole shutdown after the first signal: every client's Stop (which has its own bound)
// runs within it; whatever is still running then ends with the process.
constexpr auto kShutdownBound = std::chrono::seconds(34);
static_assert(java::kStopBound < kShutdownBound);
// A shutdown still running this long after its bound ends the process anyway.
constexpr auto kExitSlack = std::chrono::seconds(1);

std::atomic<bool> stop_requested{false};

const char* SignalName(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

// Ends the process without running destructors (other threads still run): what the shutdown
// has not done yet is done quickly here.
[[noreturn]] void ExitNow(provider::Server& srv, int status) {
  srv.RemoveSocketFile();
  java::RemoveOwnTrustStores(core::TempDir());
  std::fflush(stdout);
  std::_Exit(status);
}

// Takes SIGTERM and SIGINT for the whole process: the first starts the graceful shutdown, a
// second one (or the bound running out) ends the process at once.
void HandleSignals(sigset_t set, provider::Server* srv, core::Logger log) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  stop_requested = true;
  const auto deadline = core::Clock::now() + kShutdownBound;
  log.Info("signal received, shutting down", "signal", SignalName(sig), "bound",
           core::FormatDuration(kShutdownBound));
  std::thread([srv, deadline, log] {
    srv->GracefulStop(deadline);
    java::RemoveOwnTrustStores(core::TempDir());
    log.Info("exiting");
    std::fflush(stdout);
    std::_Exit(0);
  }).detach();

  for (;;) {
    auto left = deadline + kExitSlack - core::Clock::now();
    if (left <= core::Clock::duration::zero()) break;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec ts{static_cast<time_t>(secs.count()),
                static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs)
                                      .count())};
    siginfo_t info{};
    int got = sigtimedwait(&set, &info, &ts);
    if (got > 0) {
      log.Info("second signal received, exiting at once", "signal", SignalName(got));
      ExitNow(*srv, 128 + got);
    }
    if (got < 0 && errno != EINTR) break;
  }
  log.Error(core::Error::New("the shutdown did not finish within its bound"),
            "exiting before the shutdown has finished", "bound",
            core::FormatDuration(kShutdownBound));
  ExitNow(*srv, 1);
}

}  // namespace

int main(int argc, char** argv) {
  // SIGTERM and SIGINT go to one thread that waits for them; blocked before any other thread
  // exists, so that every thread inherits the mask (children start with an empty one).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  core::FlagSet flags(argc > 0 ? argv[0] : "java-provider");
  int64_t* port = flags.Int("port", 0, "Port must be set");
  std::string* address =
      flags.String("address", "", "Host or IP address to serve the port on (empty: all)");
  std::string* socket = flags.String("socket", "", "Socket to be used");
  int64_t* log_level = flags.Int("log-level", 5, "Level to log");
  std::string* name = flags.String("name", "java", "name of the lsp to be used in rules");
  int64_t* context_lines = flags.Int("contxtLines", 10, "lines of context for the code snippet");
  std::string* cert_file = flags.String("certFile", "", "Path to the cert file");
  std::string* key_file = flags.String("keyFile", "", "Path to the key file");
  std::string* secret_key = flags.String("secretKey", "", "Secret Key value");
  bool* version = flags.Bool("version", false, "print the version and exit");
  flags.ParseOrExit(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (*version) {
    std::printf("java-provider %s\n", JPROV_VERSION);
    return 0;
  }

  auto sink = std::make_shared<core::LogSink>(stdout, static_cast<int>(*log_level));
  core::Logger log = core::Logger(sink).Named("java-provider");
  core::SetMemoryLogger(log);
  core::SetUpMalloc();

  auto client = java::NewJavaProvider(log, *name, static_cast<int>(*context_lines),
                                      static_cast<int>(*log_level), provider::Config{});

  if (socket->empty() && *port == 0) {
    log.Error(core::Error::New("no serving location"), "port or socket must be set.");
    std::exit(2);
  }
  // What providers killed without their shutdown left behind (never a running one's).
  (void)java::RemoveStaleTrustStores(core::TempDir(), log);
  (void)dependency::RemoveStaleExplosionDirs(core::TempDir(), log);

  auto srv = provider::NewServer(client, *port, *cert_file, *key_file, *secret_key, *socket, log,
                                 *address);
  std::thread(HandleSignals, stop_signals, srv.get(), log).detach();
  if (auto err = srv->Start(core::Context::Background())) {
    // A start that fails must not end silently: say why and leave a non-zero status.
    log.Error(err, "unable to start the server");
    return 1;
  }
  if (!stop_requested) return 0;
  // Serving ended because of a signal: the shutdown ends the process when it is done.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
