/*
 * Moves each event from a collector to the reporters through threads joined by channels. A
 * forwarder per subscription passes events into one shared channel, the dispatcher copies each to
 * every reporter's channel, and a worker per reporter fills in defaults before reporting. Each
 * channel wait takes ctx_ or a context derived from it, so a single cancel ends them all.
 */
#include "progress/progress.h"
#include "core/mutex.h"

namespace jprov::progress {

void Event::Normalize() {
  if (timestamp == std::chrono::system_clock::time_point{})
    timestamp = std::chrono::system_clock::now();
  // The check on total avoids dividing by zero; 30 of 120 gives 25.0.
  if (percent == 0 && total > 0)
    percent = static_cast<double>(current) / static_cast<double>(total) * 100.0;
}

void to_json(nlohmann::json& j, const Event& e) {
  j = nlohmann::json::object();
  j["timestamp"] = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       e.timestamp.time_since_epoch())
                       .count();
  j["stage"] = e.stage;
  if (!e.message.empty()) j["message"] = e.message;
  if (e.current != 0) j["current"] = e.current;
  if (e.total != 0) j["total"] = e.total;
  if (e.percent != 0) j["percent"] = e.percent;
  if (!e.metadata.empty()) j["metadata"] = e.metadata;
}

core::Result<std::unique_ptr<Progress>> Progress::New(Options opts) {
  std::unique_ptr<Progress> p(new Progress());
  auto [ctx, stop] = core::WithCancel(opts.ctx);
  p->ctx_ = ctx;
  p->stop_ = stop;
  p->reporters_ = std::move(opts.reporters);
  if (p->reporters_.empty()) p->reporters_.push_back(std::make_shared<NoopReporter>());
  // The channels must all exist before a thread starts, since the workers and the dispatcher read
  // this vector without a lock.
  for (size_t i = 0; i < p->reporters_.size(); ++i)
    p->reporter_channels_.push_back(std::make_unique<core::Chan<Event>>(1));
  {
    core::MutexLock lk(p->subscribe_mutex_);
    for (size_t i = 0; i < p->reporters_.size(); ++i)
      p->tasks_.emplace_back([raw = p.get(), i] { raw->Worker(i); });
    p->tasks_.emplace_back([raw = p.get()] { raw->Dispatcher(); });
  }
  p->collectors_ = std::move(opts.collectors);
  for (const auto& c : p->collectors_) p->Subscribe(c);
  return p;
}

Progress::~Progress() {
  // Cancelling comes before the joins, as tasks blocked on a channel might otherwise never return.
  stop_();
  std::vector<std::thread> tasks;
  {
    core::MutexLock lk(subscribe_mutex_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

void Progress::Worker(size_t i) {
  while (auto ev = reporter_channels_[i]->Recv(ctx_)) {
    ev->Normalize();
    reporters_[i]->Report(*ev);
  }
}

void Progress::Dispatcher() {
  while (auto ev = collector_chan_.Recv(ctx_)) {
    // Send waits while a queue is full, so one slow reporter holds back the others and, in turn,
    // the collectors.
    for (auto& ch : reporter_channels_)
      if (ch->Send(ctx_, *ev) != core::SendResult::kSent) return;
  }
}

void Progress::Subscribe(const std::shared_ptr<Collector>& c) {
  auto [sub, cancel] = core::WithCancel(ctx_);
  core::MutexLock lk(subscribe_mutex_);
  collector_cancel_map_[c->ID()] = cancel;
  tasks_.emplace_back([this, c, sub = sub] {
    while (auto ev = c->CollectChannel().Recv(sub))
      if (collector_chan_.Send(sub, *ev) != core::SendResult::kSent) return;
  });
}

void Progress::Unsubscribe(const Collector& c) {
  core::CancelFunc cancel;
  bool found = false;
  {
    core::MutexLock lk(subscribe_mutex_);
    auto it = collector_cancel_map_.find(c.ID());
    if (it != collector_cancel_map_.end()) {
      cancel = it->second;
      found = true;
    }
  }
  // The forwarder then ends by itself, and its thread is joined in the destructor.
  if (found) cancel();
}

}  // namespace jprov::progress
