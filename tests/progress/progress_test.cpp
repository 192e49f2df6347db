// Progress fan-out and the channel reporter.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "core/log.h"
#include "progress/progress.h"
#include "progress/reporter/channel_reporter.h"

namespace core = jprov::core;
namespace progress = jprov::progress;
using progress::Event;

namespace {

TEST(Event, Normalize) {
  struct Case {
    int64_t current, total;
    double percent, want;
  } cases[] = {{5, 20, 0, 25}, {3, 0, 0, 0}, {5, 20, 40, 40}, {0, 7, 0, 0}};
  // Percent is derived only when it is zero and a total is known: 5 of 20 gives 25. With total 0
  // it stays 0, avoiding a division by zero, and a percent already set to 40 is kept over the
  // computed 25.
  for (const auto& c : cases) {
    Event e;
    e.current = c.current;
    e.total = c.total;
    e.percent = c.percent;
    e.Normalize();
    EXPECT_DOUBLE_EQ(e.percent, c.want) << c.current << "/" << c.total;
    EXPECT_NE(e.timestamp, std::chrono::system_clock::time_point{});
  }
  // A timestamp that is already set must survive; only an unset one is filled in.
  Event stamped;
  stamped.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(5));
  stamped.Normalize();
  EXPECT_EQ(stamped.timestamp, std::chrono::system_clock::time_point(std::chrono::seconds(5)));
}

TEST(ChannelReporter, DropsWhenFullAndSaysSo) {
  char* buf = nullptr;
  size_t len = 0;
  // The log is written to memory. The stream updates buf and len when it is flushed or closed, and
  // the buffer must be freed by the caller.
  FILE* mem = open_memstream(&buf, &len);
  {
    core::Logger log = core::Logger(std::make_shared<core::LogSink>(mem, 5)).Named("channel-reporter");
    progress::reporter::ChannelReporter r(core::Context::Background(), log);
    // Nobody reads the channel, so these 100 events fill it exactly and the next one has no room.
    for (int i = 0; i < 100; ++i) {
      Event e;
      e.stage = "provider_prepare";
      r.Report(e);
    }
    EXPECT_EQ(r.DroppedEvents(), 0u);
    Event extra;
    extra.stage = "provider_prepare";
    extra.message = "one too many";
    r.Report(extra);
    EXPECT_EQ(r.DroppedEvents(), 1u);
    // The extra event is the one lost; those already queued stay.
    EXPECT_EQ(r.Events().size(), 100u);
  }
  // Without this flush buf and len might not yet reflect what was logged.
  std::fflush(mem);
  std::string out(buf, len);
  std::fclose(mem);
  std::free(buf);
  EXPECT_NE(out.find("level=debug msg=\"progress event dropped due to slow consumer\" "
                     "logger=channel-reporter message=\"one too many\" stage=provider_prepare "
                     "total_dropped=1"),
            std::string::npos)
      << out;
}

TEST(ChannelReporter, ClosesWhenItsContextEnds) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  progress::reporter::ChannelReporter r(ctx);
  cancel();
  // Receives with a context that never ends, so only the closing of the channel can make this
  // return empty.
  EXPECT_FALSE(r.Events().Recv(core::Context::Background()).has_value());
  Event e;
  r.Report(e);  // after closing: ignored, not counted
  EXPECT_EQ(r.DroppedEvents(), 0u);
}

// A source whose events go through the fan-out to every reporter, in order.
class Source final : public progress::Collector {
 public:
  core::Chan<Event>& CollectChannel() override { return ch_; }
  int64_t ID() const override { return 1; }
  void Report(const Event& e) override { (void)ch_.Send(core::Context::Background(), e); }

 private:
  // With room for ten events, Report does not block for the few sent here, even when nothing is
  // receiving.
  core::Chan<Event> ch_{10};
};

class Recorder final : public progress::Reporter {
 public:
  // The lock is needed because events are delivered while the test thread polls Count.
  void Report(const Event& e) override {
    std::lock_guard<std::mutex> lk(m);
    seen.push_back(e);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lk(m);
    return seen.size();
  }
  std::mutex m;
  std::vector<Event> seen;
};

TEST(Progress, FansOutNormalisedEventsToEveryReporter) {
  auto a = std::make_shared<Recorder>(), b = std::make_shared<Recorder>();
  auto src = std::make_shared<Source>();
  progress::Progress::Options opts;
  opts.reporters = {a, b};
  opts.collectors = {src};
  auto p = progress::Progress::New(opts);
  ASSERT_TRUE(p.Ok());
  for (int i = 1; i <= 3; ++i) {
    Event e;
    e.stage = "provider_prepare";
    e.current = i;
    e.total = 4;
    src->Report(e);
  }
  // Delivery is asynchronous, so this polls for up to about two seconds (200 times 10 ms) and
  // stops as soon as both recorders have three events.
  for (int i = 0; i < 200 && (a->Count() < 3 || b->Count() < 3); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(a->Count(), 3u);
  ASSERT_EQ(b->Count(), 3u);
  EXPECT_EQ(a->seen[2].current, 3);
  // The second event is 2 of 4, so 50 shows that events are normalised before they reach a
  // reporter.
  EXPECT_DOUBLE_EQ(b->seen[1].percent, 50);

  // After Unsubscribe the source's events no longer arrive.
  (*p)->Unsubscribe(*src);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Event late;
  late.stage = "provider_prepare";
  // Goes into the source's own buffer; the count must still be 3 after the wait.
  src->Report(late);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(a->Count(), 3u);
}

}  // namespace
