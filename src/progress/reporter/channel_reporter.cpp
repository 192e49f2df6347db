/*
 * Queues normalised events while a closer thread sleeps until the context ends and then closes the
 * queue. Reports hold the mutex shared and closing holds it exclusively. Later reports return
 * without queuing or counting.
 */
#include "progress/reporter/channel_reporter.h"
#include "core/mutex.h"

#include <mutex>

namespace jprov::progress::reporter {

ChannelReporter::ChannelReporter(const core::Context& ctx, core::Logger log)
    : log_(std::move(log)) {
  auto [c, stop] = core::WithCancel(ctx);
  stop_ = stop;
  closer_ = std::thread([this, c = c] {
    c.Wait();
    core::WriterMutexLock lk(mu_);
    events_.Close();
    closed_ = true;
  });
}

ChannelReporter::~ChannelReporter() {
  stop_();
  closer_.join();
}

void ChannelReporter::Report(const Event& in) {
  Event e = in;
  e.Normalize();
  // Held through TrySend, so the queue cannot close between the check and the send.
  core::ReaderMutexLock lk(mu_);
  if (closed_) return;
  if (events_.TrySend(e) == core::SendResult::kSent) return;
  uint64_t n = ++dropped_events_;
  log_.V(1).Info("progress event dropped due to slow consumer", "stage", e.stage, "message",
                 e.message, "total_dropped", n);
}

std::shared_ptr<ChannelReporter> NewChannelReporter(const core::Context& ctx, core::Logger log) {
  return std::make_shared<ChannelReporter>(ctx, std::move(log));
}

}  // namespace jprov::progress::reporter
