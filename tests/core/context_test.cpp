#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace jprov::core {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.done());
  EXPECT_TRUE(bg.err().ok());
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_FALSE(bg.waitFor(5ms));
}

TEST(Context, CancelReachesDescendantsNotAncestors) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithTimeout(child, 1h);

  cancelChild();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(is(grandchild.err(), Canceled()));
  EXPECT_FALSE(parent.done());

  auto [sibling, cancelSibling] = WithCancel(parent);
  cancelParent();
  EXPECT_TRUE(sibling.done());
  EXPECT_EQ(sibling.err().message(), "context canceled");
  cancelParent();  // again: nothing happens
  EXPECT_TRUE(is(parent.err(), Canceled()));
}

TEST(Context, DeadlineEndsContextAndChildren) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto [child, cancelChild] = WithCancel(ctx);
  ASSERT_TRUE(ctx.deadline().has_value());
  EXPECT_EQ(child.deadline(), ctx.deadline());  // a child inherits an earlier deadline
  auto start = Clock::now();
  EXPECT_TRUE(child.waitFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(is(ctx.err(), DeadlineExceeded()));
  EXPECT_TRUE(is(child.err(), DeadlineExceeded()));
  EXPECT_EQ(ctx.err().message(), "context deadline exceeded");
}

TEST(Context, ChildKeepsItsOwnEarlierDeadline) {
  auto [parent, cancelParent] = WithTimeout(Context::Background(), 1h);
  auto [child, cancelChild] = WithTimeout(parent, 20ms);
  EXPECT_LT(*child.deadline(), *parent.deadline());
  EXPECT_TRUE(child.waitFor(10s));
  EXPECT_FALSE(parent.done());
}

TEST(Context, PassedDeadlineEndsAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(is(ctx.err(), DeadlineExceeded()));
  auto [zero, cancelZero] = WithTimeout(Context::Background(), 0s);
  EXPECT_TRUE(zero.done());
}

TEST(Context, HugeTimeoutMeansNoDeadline) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), Clock::duration::max());
  EXPECT_FALSE(ctx.done());
  EXPECT_FALSE(ctx.deadline().has_value());
  cancel();
  EXPECT_TRUE(ctx.done());
}

TEST(Context, WithoutCancelIgnoresParentEnd) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 1h);
  Context detached = WithoutCancel(parent);
  auto [child, cancelChild] = WithCancel(detached);
  cancel();
  EXPECT_TRUE(parent.done());
  EXPECT_FALSE(detached.done());
  EXPECT_FALSE(child.done());
  EXPECT_FALSE(detached.deadline().has_value());
}

TEST(Context, OnDoneRunsOnceAndUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls{0}, dropped{0};
  auto reg = ctx.onDone([&] { ++calls; });
  {
    auto gone = ctx.onDone([&] { ++dropped; });
  }  // unregistered before the end
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped, 0);
  // Registering on an ended context runs at once.
  int late = 0;
  auto r2 = ctx.onDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

// reset() must not return while the callback runs on the cancelling thread: a callback that
// writes to a local of the registering frame would otherwise write to a dead frame.
TEST(Context, ResetWaitsForARunningCallbackAndPreventsPendingOnes) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> entered{false}, finished{false};
  std::atomic<int> second{0};
  Context::Registration first = ctx.onDone([&] {
    entered = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  Context::Registration later;
  later = ctx.onDone([&] { ++second; });
  std::thread canceller([c = cancel] { c(); });
  while (!entered) std::this_thread::yield();
  later.reset();  // not started yet: never runs
  first.reset();
  EXPECT_TRUE(finished);
  canceller.join();
  EXPECT_EQ(second, 0);
}

TEST(Context, CallbackMayResetItsOwnRegistration) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Context::Registration self;
  int calls = 0;
  self = ctx.onDone([&] {
    ++calls;
    self.reset();
  });
  cancel();
  EXPECT_EQ(calls, 1);
}

TEST(Context, CancelFromAnotherThreadWakesWaiters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  ctx.wait();
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
}

TEST(Context, SleepFor) {
  EXPECT_TRUE(SleepFor(Context::Background(), 1ms).ok());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto start = Clock::now();
  Error err = SleepFor(ctx, 1h);
  EXPECT_TRUE(is(err, DeadlineExceeded()));
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Context, ManyShortLivedTimeoutsAreCheap) {
  // Contexts with long limits that end early must not keep resources until their deadline.
  for (int i = 0; i < 20000; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10h);
    cancel();
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  EXPECT_TRUE(ctx.waitFor(10s));  // the timer still works
}

}  // namespace
}  // namespace jprov::core
