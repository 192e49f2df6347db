/*
 * Turns termination signals into cancelled gRPC calls. The signals are blocked and taken by a
 * thread of the watcher's, which may lock a mutex as a signal handler may not. The first one sets
 * a flag and cancels each context that a CancelScope has registered.
 */
#include "client/interrupt.h"
#include "core/mutex.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <set>

namespace jprov::client {

namespace {

std::atomic<bool> interrupted{false};
core::Mutex contexts_mutex;
std::set<grpc::ClientContext*> contexts GUARDED_BY(contexts_mutex);

sigset_t Watched() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void OnSignal() {
  if (interrupted.exchange(true)) {
    // The second signal: the user does not want to wait for the clean-up.
    ::_exit(130);
  }
  static const char kMsg[] = "interrupted: stopping (press Ctrl-C again to quit at once)\n";
  (void)!::write(2, kMsg, sizeof kMsg - 1);
  core::MutexLock lock(contexts_mutex);
  for (auto* ctx : contexts) ctx->TryCancel();
}

}  // namespace

InterruptWatcher::InterruptWatcher() {
  sigset_t set = Watched();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this, set] {
    // The wait ends every 200 ms so that the loop sees stop_; with no limit, the destructor's join
    // would hang until a signal came.
    timespec tick{0, 200'000'000};
    while (!stop_.load()) {
      if (sigtimedwait(&set, nullptr, &tick) > 0) OnSignal();
    }
  });
}

InterruptWatcher::~InterruptWatcher() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

bool Interrupted() { return interrupted.load(); }

CancelScope::CancelScope(grpc::ClientContext* ctx) : ctx_(ctx) {
  core::MutexLock lock(contexts_mutex);
  contexts.insert(ctx_);
  // OnSignal sets the flag before it locks, so a context is either in the set when OnSignal walks
  // it or meets the flag here.
  if (interrupted.load()) ctx_->TryCancel();
}

CancelScope::~CancelScope() {
  core::MutexLock lock(contexts_mutex);
  contexts.erase(ctx_);
}

}  // namespace jprov::client
