#include "progress/reporter/channel_reporter.h"
#include "core/mutex.h"

#include <mutex>

namespace jprov::progress::reporter {

ChannelReporter::ChannelReporter(const core::Context& ctx, core::Logger log)
    : log_(std::move(log)) {
  auto [c, stop] = core::WithCancel(ctx);
  stop_ = stop;
  closer_ = std::thread([this, c = c] {
    c.wait();
    core::WriterMutexLock lk(mu_);
    events_.close();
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
  core::ReaderMutexLock lk(mu_);
  if (closed_) return;
  if (events_.trySend(e) == core::SendResult::Sent) return;
  uint64_t n = ++droppedEvents_;
  log_.v(1).info("progress event dropped due to slow consumer", "stage", e.Stage, "message",
                 e.Message, "total_dropped", n);
}

std::shared_ptr<ChannelReporter> NewChannelReporter(const core::Context& ctx, core::Logger log) {
  return std::make_shared<ChannelReporter>(ctx, std::move(log));
}

}  // namespace jprov::progress::reporter
