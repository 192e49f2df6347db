// The Java provider's preparation on the progress stream: one source of events for the whole
// provider (subscribed to the host's progress fan-out), and per Init a reporter that turns the
// steps of the preparation into events of the stage "provider_prepare" with counts.
// Steps, in the order a client meets them (docs/progress.md): "download", "explode",
// "identify" (n of m library jars), "decompile" (n of m jobs), "dependencies",
// "resolve-sources", "language-server" (0 of 1 when it starts, 1 of 1 once it answered),
// "import" (0 of 1, then 1 of 1 once the server has imported the project, after Init).
// Thread rules: both types are thread-safe; reporting never waits (a full queue drops).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/chan.h"
#include "progress/progress.h"
#include "core/mutex.h"

namespace jprov::java {

inline constexpr size_t kPrepareQueueCapacity = 256;

// The provider's source of events. Report drops the event when nobody drains the queue.
class PrepareCollector final : public progress::Collector {
 public:
  core::Chan<progress::Event>& CollectChannel() override { return events_; }
  int64_t ID() const override { return id_; }
  void Report(const progress::Event& e) override { (void)events_.TrySend(e); }

 private:
  core::Chan<progress::Event> events_{kPrepareQueueCapacity};
  int64_t id_ = reinterpret_cast<intptr_t>(this);
};

// One Init's steps. Without a collector (no progress fan-out) it does nothing.
class PrepareReporter {
 public:
  PrepareReporter(std::shared_ptr<progress::Collector> collector, std::string project)
      : collector_(std::move(collector)), project_(std::move(project)) {}

  // One event: message from the step and the counts ("decompiling: 3 of 7"). A one-piece step
  // (total 1) that has reached 1 of 1 reports nothing more.
  void Step(const std::string& step, int64_t current = 0, int64_t total = 0);

  // The event Step sends.
  static progress::Event MakeEvent(const std::string& step, int64_t current, int64_t total,
                                   const std::string& project);

 private:
  std::shared_ptr<progress::Collector> collector_;
  std::string project_;
  core::Mutex mu_;  // steps of one Init leave in the order they were made
  std::set<std::string> ended_ GUARDED_BY(mu_);  // one-piece steps (0 of 1, 1 of 1) that reached 1 of 1
};

}  // namespace jprov::java
