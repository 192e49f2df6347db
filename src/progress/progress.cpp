#include "progress/progress.h"
#include "core/mutex.h"

namespace jprov::progress {

void Event::Normalize() {
  if (Timestamp == std::chrono::system_clock::time_point{})
    Timestamp = std::chrono::system_clock::now();
  if (Percent == 0 && Total > 0)
    Percent = static_cast<double>(Current) / static_cast<double>(Total) * 100.0;
}

void to_json(nlohmann::json& j, const Event& e) {
  j = nlohmann::json::object();
  j["timestamp"] = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       e.Timestamp.time_since_epoch())
                       .count();
  j["stage"] = e.Stage;
  if (!e.Message.empty()) j["message"] = e.Message;
  if (e.Current != 0) j["current"] = e.Current;
  if (e.Total != 0) j["total"] = e.Total;
  if (e.Percent != 0) j["percent"] = e.Percent;
  if (!e.Metadata.empty()) j["metadata"] = e.Metadata;
}

core::Result<std::unique_ptr<Progress>> Progress::New(Options opts) {
  std::unique_ptr<Progress> p(new Progress());
  auto [ctx, stop] = core::WithCancel(opts.ctx);
  p->ctx_ = ctx;
  p->stop_ = stop;
  p->reporters_ = std::move(opts.reporters);
  if (p->reporters_.empty()) p->reporters_.push_back(std::make_shared<NoopReporter>());
  for (size_t i = 0; i < p->reporters_.size(); ++i)
    p->reporterChannels_.push_back(std::make_unique<core::Chan<Event>>(1));
  {
    core::MutexLock lk(p->subscribeMutex_);
    for (size_t i = 0; i < p->reporters_.size(); ++i)
      p->tasks_.emplace_back([raw = p.get(), i] { raw->worker(i); });
    p->tasks_.emplace_back([raw = p.get()] { raw->dispatcher(); });
  }
  p->collectors_ = std::move(opts.collectors);
  for (const auto& c : p->collectors_) p->Subscribe(c);
  return p;
}

Progress::~Progress() {
  stop_();
  std::vector<std::thread> tasks;
  {
    core::MutexLock lk(subscribeMutex_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

void Progress::worker(size_t i) {
  while (auto ev = reporterChannels_[i]->recv(ctx_)) {
    ev->Normalize();
    reporters_[i]->Report(*ev);
  }
}

void Progress::dispatcher() {
  while (auto ev = collectorChan_.recv(ctx_)) {
    for (auto& ch : reporterChannels_)
      if (ch->send(ctx_, *ev) != core::SendResult::Sent) return;
  }
}

void Progress::Subscribe(const std::shared_ptr<Collector>& c) {
  auto [sub, cancel] = core::WithCancel(ctx_);
  core::MutexLock lk(subscribeMutex_);
  collectorCancelMap_[c->ID()] = cancel;
  tasks_.emplace_back([this, c, sub = sub] {
    while (auto ev = c->CollectChannel().recv(sub))
      if (collectorChan_.send(sub, *ev) != core::SendResult::Sent) return;
  });
}

void Progress::Unsubscribe(const Collector& c) {
  core::CancelFunc cancel;
  bool found = false;
  {
    core::MutexLock lk(subscribeMutex_);
    auto it = collectorCancelMap_.find(c.ID());
    if (it != collectorCancelMap_.end()) {
      cancel = it->second;
      found = true;
    }
  }
  if (found) cancel();
}

}  // namespace jprov::progress
