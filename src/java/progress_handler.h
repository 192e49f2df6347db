// jdtlsProgressHandler: the last handler of the language-server connection's chain. It tracks
// the server's work-done progress and "language/status" and raises workspaceReady once the
// workspace is ready; it acknowledges progress-token creation with null and declines every
// other method (ErrNotHandled), so the chain falls back to DefaultHandler.
// Thread rules: Handle runs on the connection's handler thread; signalReady may be called from
// any thread. mu guards activeProgress and sawProgress and is never held while logging or
// raising the signal.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <functional>

#include "core/chan.h"
#include "core/log.h"
#include "jsonrpc2/conn.h"
#include "core/mutex.h"

namespace jprov::java {

class JdtlsProgressHandler final : public jsonrpc2::Handler {
 public:
  // onReady (may be empty) runs once, right after workspaceReady is raised, on the connection's
  // handler task; it must not block.
  JdtlsProgressHandler(core::Logger log, std::shared_ptr<core::Signal> workspace_ready,
                       std::function<void()> on_ready = nullptr);

  jsonrpc2::Reply Handle(const core::Context& ctx, const jsonrpc2::Request& req) override;

  // Raises workspaceReady, then runs onReady, at most once.
  void SignalReady();

 private:
  void Progress(const jsonrpc2::Request& req);
  void LanguageStatus(const jsonrpc2::Request& req);

  core::Logger log_;
  std::shared_ptr<core::Signal> workspace_ready_;
  std::function<void()> on_ready_;
  std::once_flag close_once_;
  core::Mutex mu_;
  std::map<std::string, std::string> active_progress_ GUARDED_BY(mu_);  // token text -> title
  bool saw_progress_ GUARDED_BY(mu_) = false;
};

}  // namespace jprov::java
