// A reporter that puts events on a queue of 100 for one reader (the progress stream) and
// drops them, counting, when the reader is too slow. Report never waits.
// Thread rules: all members are thread-safe; the queue is closed when the given Context ends
// or the reporter is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "core/chan.h"
#include "core/log.h"
#include "progress/progress.h"
#include "core/mutex.h"

namespace jprov::progress::reporter {

inline constexpr size_t kChannelReporterCapacity = 100;

class ChannelReporter final : public Reporter {
 public:
  // log: WithLogger; a discarding logger when not given.
  explicit ChannelReporter(const core::Context& ctx, core::Logger log = core::Logger());
  ~ChannelReporter() override;

  void Report(const Event& e) override;
  core::Chan<Event>& Events() { return events_; }
  uint64_t DroppedEvents() const { return dropped_events_.load(); }

 private:
  core::Chan<Event> events_{kChannelReporterCapacity};
  core::SharedMutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::atomic<uint64_t> dropped_events_{0};
  core::Logger log_;
  core::CancelFunc stop_;
  std::thread closer_;
};

std::shared_ptr<ChannelReporter> NewChannelReporter(const core::Context& ctx,
                                                    core::Logger log = core::Logger());

}  // namespace jprov::progress::reporter
