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

jdtlsProgressHandler::jdtlsProgressHandler(core::Logger log,
                                           std::shared_ptr<core::Signal> workspaceReady,
                                           std::function<void()> onReady)
    : log(std::move(log)),
      workspaceReady(std::move(workspaceReady)),
      onReady(std::move(onReady)) {}

jsonrpc2::Reply jdtlsProgressHandler::Handle(const core::Context&, const jsonrpc2::Request& req) {
  if (req.method == "$/progress") {
    progress(req);
    return jsonrpc2::Reply::None();
  }
  if (req.method == "language/status") {
    languageStatus(req);
    return jsonrpc2::Reply::None();
  }
  if (req.method == "window/workDoneProgress/create") {
    protocol::WorkDoneProgressCreateParams params;
    if (!req.params.empty() && !protocol::Unmarshal(req.params.view(), params)) {
      log.v(5).info("acknowledged progress token creation", "token", params.token.text());
    }
    return jsonrpc2::Reply::Value(jsonrpc2::RawJSON("null"));
  }
  return jsonrpc2::Reply::Fail(jsonrpc2::ErrNotHandled());
}

void jdtlsProgressHandler::progress(const jsonrpc2::Request& req) {
  if (req.params.empty()) return;
  protocol::ProgressParams params;
  if (auto err = protocol::Unmarshal(req.params.view(), params)) {
    log.error(err, "failed to parse $/progress params");
    return;
  }
  std::string kind;
  if (auto err = protocol::ProgressKind(params.value.view(), kind)) {
    log.error(err, "failed to parse progress value kind");
    return;
  }
  const std::string key = params.token.text();

  if (kind == protocol::kProgressBegin) {
    protocol::WorkDoneProgressBegin begin;
    if (auto err = protocol::Unmarshal(params.value.view(), begin)) {
      log.error(err, "failed to parse WorkDoneProgressBegin");
      return;
    }
    {
      core::MutexLock lk(mu);
      activeProgress[key] = begin.title;
      sawProgress = true;
    }
    log.info("JDTLS progress started", "title", begin.title, "token", key);
  } else if (kind == protocol::kProgressReport) {
    protocol::WorkDoneProgressReport report;
    (void)protocol::Unmarshal(params.value.view(), report);  // what decodes is reported
    std::string title;
    {
      core::MutexLock lk(mu);
      auto it = activeProgress.find(key);
      if (it != activeProgress.end()) title = it->second;
    }
    log.v(5).info("JDTLS progress update", "title", title, "message", report.message, "percentage",
                  report.percentage);
  } else if (kind == protocol::kProgressEnd) {
    protocol::WorkDoneProgressEnd end;
    (void)protocol::Unmarshal(params.value.view(), end);
    std::string title;
    bool saw;
    size_t remaining;
    {
      core::MutexLock lk(mu);
      auto it = activeProgress.find(key);
      if (it != activeProgress.end()) {
        title = it->second;
        activeProgress.erase(it);
      }
      saw = sawProgress;
      remaining = activeProgress.size();
    }
    log.info("JDTLS progress ended", "title", title, "message", end.message, "remainingActive",
             remaining);
    if (saw && remaining == 0) {
      log.info("all JDTLS initialization progress complete, workspace is ready");
      signalReady();
    }
  }
}

void jdtlsProgressHandler::languageStatus(const jsonrpc2::Request& req) {
  if (req.params.empty()) return;
  protocol::LanguageStatusParams params;
  if (auto err = protocol::Unmarshal(req.params.view(), params)) {
    log.error(err, "failed to parse language/status params");
    return;
  }
  log.v(3).info("JDTLS language status", "type", params.type, "message", params.message);
  if (params.type == "Started") {
    log.info("JDTLS reported ServiceReady via language/status");
    signalReady();
  }
}

void jdtlsProgressHandler::signalReady() {
  std::call_once(closeOnce, [this] {
    if (workspaceReady) workspaceReady->raise();
    if (onReady) onReady();
  });
}

}  // namespace jprov::java
