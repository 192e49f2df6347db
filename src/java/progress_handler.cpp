/*
 * Listens to the messages a language server sends while it starts and decides when its workspace
 * is ready. Begin and end notifications keep a table of open progress tokens, and readiness
 * follows when an end leaves that table empty. A status message of type "Started" is a second way
 * to the same result. Both ways meet in SignalReady, which acts once however many of them occur.
 */
#include "java/progress_handler.h"

#include <utility>

#include "jsonrpc2/errors.h"
#include "jsonrpc2/json.h"
#include "lsp/protocol/progress.h"
#include "lsp/protocol/protocol.h"
#include "core/mutex.h"

namespace jprov::java {

namespace protocol = lsp::protocol;
using core::Error;

JdtlsProgressHandler::JdtlsProgressHandler(core::Logger log,
                                           std::shared_ptr<core::Signal> workspace_ready,
                                           std::function<void()> on_ready)
    : log_(std::move(log)),
      workspace_ready_(std::move(workspace_ready)),
      on_ready_(std::move(on_ready)) {}

// The two notifications get no reply, even when their parameters fail to parse; that is only
// logged. The token creation request expects an answer and gets null in each case, as parsing its
// parameters serves the log line alone.
jsonrpc2::Reply JdtlsProgressHandler::Handle(const core::Context&, const jsonrpc2::Request& req) {
  if (req.method == "$/progress") {
    Progress(req);
    return jsonrpc2::Reply::None();
  }
  if (req.method == "language/status") {
    LanguageStatus(req);
    return jsonrpc2::Reply::None();
  }
  if (req.method == "window/workDoneProgress/create") {
    protocol::WorkDoneProgressCreateParams params;
    if (!req.params.empty() && !protocol::Unmarshal(req.params.View(), params)) {
      log_.V(5).Info("acknowledged progress token creation", "token", params.token.Text());
    }
    return jsonrpc2::Reply::Value(jsonrpc2::RawJSON("null"));
  }
  return jsonrpc2::Reply::Fail(jsonrpc2::ErrNotHandled());
}

void JdtlsProgressHandler::Progress(const jsonrpc2::Request& req) {
  if (req.params.empty()) return;
  protocol::ProgressParams params;
  if (auto err = protocol::Unmarshal(req.params.View(), params)) {
    log_.Error(err, "failed to parse $/progress params");
    return;
  }
  std::string kind;
  if (auto err = protocol::ProgressKind(params.value.View(), kind)) {
    log_.Error(err, "failed to parse progress value kind");
    return;
  }
  const std::string key = params.token.Text();

  if (kind == protocol::kProgressBegin) {
    protocol::WorkDoneProgressBegin begin;
    if (auto err = protocol::Unmarshal(params.value.View(), begin)) {
      log_.Error(err, "failed to parse WorkDoneProgressBegin");
      return;
    }
    {
      // The lock covers just the table and the flag; logging happens after it is released. A
      // second begin with the same token replaces the title and does not count as another open
      // task.
      core::MutexLock lk(mu_);
      active_progress_[key] = begin.title;
      saw_progress_ = true;
    }
    log_.Info("JDTLS progress started", "title", begin.title, "token", key);
  } else if (kind == protocol::kProgressReport) {
    protocol::WorkDoneProgressReport report;
    (void)protocol::Unmarshal(params.value.View(), report);  // what decodes is reported
    std::string title;
    {
      core::MutexLock lk(mu_);
      // An update for a token with no recorded begin is still logged, with an empty title.
      auto it = active_progress_.find(key);
      if (it != active_progress_.end()) title = it->second;
    }
    log_.V(5).Info("JDTLS progress update", "title", title, "message", report.message, "percentage",
                  report.percentage);
  } else if (kind == protocol::kProgressEnd) {
    protocol::WorkDoneProgressEnd end;
    (void)protocol::Unmarshal(params.value.View(), end);
    std::string title;
    bool saw;
    size_t remaining;
    {
      // Removing the token and reading the count happen under one lock, so the decision below
      // rests on a single state of the table. With tokens 1 and 2 open, the end of 1 leaves one
      // remaining and the end of 2 leaves none, which signals readiness.
      core::MutexLock lk(mu_);
      auto it = active_progress_.find(key);
      if (it != active_progress_.end()) {
        title = it->second;
        active_progress_.erase(it);
      }
      saw = saw_progress_;
      remaining = active_progress_.size();
    }
    log_.Info("JDTLS progress ended", "title", title, "message", end.message, "remainingActive",
             remaining);
    // At least one begin must have been seen; without that test, a stray end on an empty table
    // would announce a workspace that has not started loading. The signal is given after mu_ is
    // released, so the callback does not run under that lock.
    if (saw && remaining == 0) {
      log_.Info("all JDTLS initialization progress complete, workspace is ready");
      SignalReady();
    }
  }
}

void JdtlsProgressHandler::LanguageStatus(const jsonrpc2::Request& req) {
  if (req.params.empty()) return;
  protocol::LanguageStatusParams params;
  if (auto err = protocol::Unmarshal(req.params.View(), params)) {
    log_.Error(err, "failed to parse language/status params");
    return;
  }
  log_.V(3).Info("JDTLS language status", "type", params.type, "message", params.message);
  // This type is enough by itself, even while progress tokens are still open.
  if (params.type == "Started") {
    log_.Info("JDTLS reported ServiceReady via language/status");
    SignalReady();
  }
}

void JdtlsProgressHandler::SignalReady() {
  // Later calls do nothing, so progress that starts and ends after readiness has no further
  // effect. Waiters are released before the callback runs. The callback must not lead back into
  // SignalReady, since entering call_once again on the same flag from inside would deadlock.
  std::call_once(close_once_, [this] {
    if (workspace_ready_) workspace_ready_->Raise();
    if (on_ready_) on_ready_();
  });
}

}  // namespace jprov::java
