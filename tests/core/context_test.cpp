/*
 * Checks how a context ends, by its cancel function, at its deadline or through its parent, and
 * how those who depend on it find out. An end passes down to contexts derived from it, not up to
 * the parent, and Err() tells cancellation from a passed deadline. Blocked waits, sleeps and
 * registered callbacks all respond to that end. Timing checks use bounds far above the expected
 * delay, so a slow machine does not fail them.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace jprov::core {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().Ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  // False means that the time ran out while the context was still alive.
  EXPECT_FALSE(bg.WaitFor(5ms));
}

TEST(Context, CancelReachesDescendantsNotAncestors) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  // The grandchild has an hour left, so the Canceled error below must have come down from the
  // child and not from its own timer.
  auto [grandchild, cancelGrandchild] = WithTimeout(child, 1h);

  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), Canceled()));
  EXPECT_FALSE(parent.Done());

  // Deriving from a live parent still works after another of its children has ended.
  auto [sibling, cancelSibling] = WithCancel(parent);
  cancelParent();
  EXPECT_TRUE(sibling.Done());
  EXPECT_EQ(sibling.Err().Message(), "context canceled");
  cancelParent();  // again: nothing happens
  EXPECT_TRUE(Is(parent.Err(), Canceled()));
}

TEST(Context, DeadlineEndsContextAndChildren) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto [child, cancelChild] = WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(child.Deadline(), ctx.Deadline());  // a child inherits an earlier deadline
  auto start = Clock::now();
  // The child has no timer of its own and ends with its parent after about 50 ms. The 5 s bound
  // shows that the wait returned at that moment and did not use up its 10 s.
  EXPECT_TRUE(child.WaitFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
  // The cause is passed on as it is: the child reports the deadline, not a cancellation.
  EXPECT_TRUE(Is(child.Err(), DeadlineExceeded()));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
}

TEST(Context, ChildKeepsItsOwnEarlierDeadline) {
  auto [parent, cancelParent] = WithTimeout(Context::Background(), 1h);
  auto [child, cancelChild] = WithTimeout(parent, 20ms);
  EXPECT_LT(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.WaitFor(10s));
  EXPECT_FALSE(parent.Done());
}

// A deadline in the past, or a timeout of zero, ends the context before the caller gets it, so
// Done() needs no wait for a timer.
TEST(Context, PassedDeadlineEndsAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
  auto [zero, cancelZero] = WithTimeout(Context::Background(), 0s);
  EXPECT_TRUE(zero.Done());
}

// Adding the largest duration to the current time would overflow into the past and end the context
// at once. It counts as no deadline instead, and cancelling still works.
TEST(Context, HugeTimeoutMeansNoDeadline) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), Clock::duration::max());
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Deadline().has_value());
  cancel();
  EXPECT_TRUE(ctx.Done());
}

// The detached context drops the parent's end and its deadline, and a child derived from it is out
// of the parent's reach too.
TEST(Context, WithoutCancelIgnoresParentEnd) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 1h);
  Context detached = WithoutCancel(parent);
  auto [child, cancelChild] = WithCancel(detached);
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(child.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
}

TEST(Context, OnDoneRunsOnceAndUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls{0}, dropped{0};
  // The registration must be kept in a variable, because its destruction removes the callback, as
  // the inner block shows.
  auto reg = ctx.OnDone([&] { ++calls; });
  {
    auto gone = ctx.OnDone([&] { ++dropped; });
  }  // unregistered before the end
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped, 0);
  // Registering on an ended context runs at once.
  int late = 0;
  // A plain int is enough: the callback runs on this thread, inside the OnDone call.
  auto r2 = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

// reset() must not return while the callback runs on the cancelling thread: a callback that
// writes to a local of the registering frame would otherwise write to a dead frame.
TEST(Context, ResetWaitsForARunningCallbackAndPreventsPendingOnes) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> entered{false}, finished{false};
  std::atomic<int> second{0};
  // This needs callbacks to run one after another in the order registered: while the first sleeps,
  // the second is still pending and can be dropped.
  Context::Registration first = ctx.OnDone([&] {
    entered = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  Context::Registration later;
  later = ctx.OnDone([&] { ++second; });
  // Cancelling runs the callbacks on the calling thread, so it takes a second thread to let this
  // one call Reset in the meantime.
  std::thread canceller([c = cancel] { c(); });
  while (!entered) std::this_thread::yield();
  later.Reset();  // not started yet: never runs
  // The callback is inside its 100 ms sleep by now. If Reset returned without waiting, finished
  // would still be false on the next line.
  first.Reset();
  EXPECT_TRUE(finished);
  // The canceller may still have callbacks to go through, so second is final only after the join.
  canceller.join();
  EXPECT_EQ(second, 0);
}

// Reset normally waits for a running callback. Called from that very callback it must return at
// once, or the thread would wait for itself. The variable is declared first because the callback
// refers to it.
TEST(Context, CallbackMayResetItsOwnRegistration) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Context::Registration self;
  int calls = 0;
  self = ctx.OnDone([&] {
    ++calls;
    self.Reset();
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
  ctx.Wait();
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
}

// A full sleep gives success; a context that ends first cuts it short, and its own error comes
// back, here the deadline after 20 ms instead of an hour.
TEST(Context, SleepFor) {
  EXPECT_TRUE(SleepFor(Context::Background(), 1ms).Ok());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto start = Clock::now();
  Error err = SleepFor(ctx, 1h);
  EXPECT_TRUE(Is(err, DeadlineExceeded()));
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Context, ManyShortLivedTimeoutsAreCheap) {
  // Contexts with long limits that end early must not keep resources until their deadline.
  for (int i = 0; i < 20000; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10h);
    cancel();
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  EXPECT_TRUE(ctx.WaitFor(10s));  // the timer still works
}

}  // namespace
}  // namespace jprov::core
