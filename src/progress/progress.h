// Progress fan-out: sources (collectors) feed one hand-over queue; a dispatcher task puts
// each event on every reporter's queue (capacity 1, in reporter order); one worker task per
// reporter normalises the event and calls its Report.
// Thread rules: all members are thread-safe. The tasks run until the given Context ends or the
// Progress object is destroyed, whichever comes first; the destructor joins them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"

namespace jprov::progress {

using Stage = std::string;
inline constexpr const char* kStageProviderPrepare = "provider_prepare";

struct Event {
  std::chrono::system_clock::time_point timestamp{};  // "timestamp"; epoch = unset
  ::jprov::progress::Stage stage;                     // "stage"
  std::string message;                                // "message", omit
  int64_t current = 0;                                // "current", omit
  int64_t total = 0;                                  // "total", omit
  double percent = 0;                                 // "percent", omit
  std::map<std::string, nlohmann::json> metadata;     // "metadata", omit

  // Unset timestamp → now; Percent 0 with Total > 0 → Current / Total * 100.
  void Normalize();
};

void to_json(nlohmann::json& j, const Event& e);

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void Report(const Event& e) = 0;
};

class NoopReporter final : public Reporter {
 public:
  void Report(const Event&) override {}
};

// A source of events.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual core::Chan<Event>& CollectChannel() = 0;
  virtual int64_t ID() const = 0;
  virtual void Report(const Event& e) = 0;
};

class Progress {
 public:
  struct Options {
    core::Context ctx = core::Context::Background();
    std::vector<std::shared_ptr<Reporter>> reporters;    // WithReporters
    std::vector<std::shared_ptr<Collector>> collectors;  // subscribed at creation
  };
  // Never fails.
  static core::Result<std::unique_ptr<Progress>> New(Options opts);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Subscribe(const std::shared_ptr<Collector>& c);
  void Unsubscribe(const Collector& c);

 private:
  Progress() = default;
  void Worker(size_t i);
  void Dispatcher();

  core::Context ctx_ = core::Context::Background();
  core::CancelFunc stop_;
  std::vector<std::shared_ptr<Reporter>> reporters_;
  std::vector<std::unique_ptr<core::Chan<Event>>> reporter_channels_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  core::Chan<Event> collector_chan_{0};
  core::Mutex subscribe_mutex_;
  std::map<int64_t, core::CancelFunc> collector_cancel_map_ GUARDED_BY(subscribe_mutex_);
  std::vector<std::thread> tasks_ GUARDED_BY(subscribe_mutex_);
};

}  // namespace jprov::progress
