// Ctrl-C and termination signals: the call in flight is cancelled and the run winds down (Stop,
// our provider stopped, its directory removed) instead of dying halfway. A second signal ends
// the process at once.
// Thread rules: construct the watcher once, in main, before any other thread starts (the
// signals are blocked in every thread made after it); CancelScope and Interrupted() from any
// thread.
#pragma once

#include <grpcpp/client_context.h>

#include <atomic>
#include <thread>

namespace jprov::client {

class InterruptWatcher {
 public:
  InterruptWatcher();
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// True once a signal arrived.
bool Interrupted();

// While it lives, a signal cancels the call of ctx.
class CancelScope {
 public:
  explicit CancelScope(grpc::ClientContext* ctx);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  grpc::ClientContext* ctx_;
};

}  // namespace jprov::client
