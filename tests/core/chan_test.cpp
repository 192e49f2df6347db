/*
 * Exercises the tools by which threads hand over values and wait for each other: a channel, a
 * one-time signal and a counter of pending work. Values leave a buffered channel in the order
 * sent; with capacity zero, a send completes when a receiver takes the value. Closing a channel or
 * ending the context releases blocked calls. Calls that block run on helper threads, which are
 * joined before the locals they use go out of scope. The sleeps merely make it likely that a
 * helper is already blocked; the expected results hold even if it starts late.
 */
#include "core/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace jprov::core {
namespace {

using namespace std::chrono_literals;

Context Bg() { return Context::Background(); }

TEST(Chan, BufferedIsFifoAndBounded) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.TrySend(1), SendResult::kSent);
  EXPECT_EQ(ch.Send(Bg(), 2), SendResult::kSent);
  // A refused value is not queued, so size stays 2 and the receives below see 1 and 2 alone.
  EXPECT_EQ(ch.TrySend(3), SendResult::kFull);
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch.Recv(Bg()), 1);
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(Chan, SendWaitsForRoom) {
  Chan<int> ch(1);
  ASSERT_EQ(ch.TrySend(1), SendResult::kSent);
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_EQ(ch.Send(Bg(), 2), SendResult::kSent);
    sent = true;
  });
  // Value 1 fills the single place. If the thread has not run yet, sent is false as well, so this
  // check cannot fail by slow scheduling.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.Recv(Bg()), 1);
  // The join comes before reading sent, since the flag is set after Send returns and could lag
  // behind the receive.
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.Recv(Bg()), 2);
}

// Close refuses new values at once, even though one of the three places is still free, but lets
// receivers take what is queued. Only then does Recv return nullopt.
TEST(Chan, CloseDrainsThenEnds) {
  Chan<std::string> ch(3);
  ASSERT_EQ(ch.TrySend("a"), SendResult::kSent);
  ASSERT_EQ(ch.TrySend("b"), SendResult::kSent);
  ch.Close();
  ch.Close();  // twice is harmless
  EXPECT_EQ(ch.Send(Bg(), "c"), SendResult::kClosed);
  EXPECT_EQ(ch.TrySend("c"), SendResult::kClosed);
  EXPECT_EQ(ch.Recv(Bg()), "a");
  EXPECT_EQ(ch.Recv(Bg()), "b");
  EXPECT_EQ(ch.Recv(Bg()), std::nullopt);
  EXPECT_TRUE(ch.Closed());
}

// Covers the two ways to block: receiving where nobody sends, and sending where there is no room.
TEST(Chan, CloseWakesBlockedReceiverAndSender) {
  Chan<int> empty(0);
  Chan<int> full(1);
  ASSERT_EQ(full.TrySend(1), SendResult::kSent);
  std::thread r([&] { EXPECT_EQ(empty.Recv(Bg()), std::nullopt); });
  std::thread s([&] { EXPECT_EQ(full.Send(Bg(), 2), SendResult::kClosed); });
  std::this_thread::sleep_for(30ms);
  empty.Close();
  full.Close();
  r.join();
  s.join();
  EXPECT_EQ(full.Recv(Bg()), 1);  // what was queued before close still arrives
}

TEST(Chan, HandOverCompletesOnlyWhenTaken) {
  Chan<int> ch(0);
  // Capacity zero has no place to leave a value, so TrySend reports kFull although nothing is
  // queued.
  EXPECT_EQ(ch.TrySend(1), SendResult::kFull);  // no receiver waiting
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_EQ(ch.Send(Bg(), 7), SendResult::kSent);
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.Recv(Bg()), 7);
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.size(), 0u);
}

TEST(Chan, TrySendReachesWaitingReceiver) {
  Chan<int> ch(0);
  std::optional<int> got;
  std::thread t([&] { got = ch.Recv(Bg()); });
  SendResult r = SendResult::kFull;
  // The receiver may not be waiting yet, and TrySend does not wait for it, hence the retries,
  // about a millisecond apart.
  for (int i = 0; i < 1000 && r != SendResult::kSent; ++i) {
    r = ch.TrySend(5);
    if (r != SendResult::kSent) std::this_thread::sleep_for(1ms);
  }
  t.join();
  EXPECT_EQ(r, SendResult::kSent);
  EXPECT_EQ(got, 5);
}

TEST(Chan, EndedContext) {
  auto [ctx, cancel] = WithCancel(Bg());
  cancel();
  Chan<int> ch(1);
  // An ended context wins even when there is room, and an empty queue gives nothing.
  EXPECT_EQ(ch.Send(ctx, 1), SendResult::kCancelled);
  // Recv gives nullopt here just as for a closed and drained channel; a caller that must tell them
  // apart has to ask the context or Closed().
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
  Chan<int> hand(0);
  EXPECT_EQ(hand.Send(ctx, 1), SendResult::kCancelled);
}

TEST(Chan, CancelWakesBlockedCalls) {
  auto [ctx, cancel] = WithCancel(Bg());
  Chan<int> ch(0);
  // Before C++20 a lambda cannot capture the structured binding ctx by name, so the context is
  // copied into c.
  std::thread r([&, c = ctx] { EXPECT_EQ(ch.Recv(c), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  cancel();
  r.join();

  // A hand-over sender that gives up takes its value back: nobody receives it later.
  auto [ctx2, cancel2] = WithTimeout(Bg(), 30ms);
  EXPECT_EQ(ch.Send(ctx2, 9), SendResult::kCancelled);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

// Senders that give up at random must never lose a value that they report as sent, and
// never deliver one that they report as not sent.
TEST(Chan, HandOverAccountingUnderCancellation) {
  Chan<int> ch(0);
  constexpr int kSenders = 4, kPerSender = 150;
  // Each sender appends to its own inner vector, and the outer one has its full size before the
  // threads start, so no lock is needed.
  std::vector<std::vector<int>> sent_by(kSenders);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        // Values are unique because i stays below 100000: sender 2 at i = 4 sends 200004. A value
        // lost or delivered twice therefore shows in the comparison.
        int v = s * 100000 + i;
        SendResult r;
        if (i % 3 == 0) {
          r = ch.TrySend(v);
        } else {
          // The limits run from 0 to 300 microseconds. With i = 7 the limit is 0 and the context
          // has ended before Send begins; the others may end at any point of the hand-over.
          auto [c, cancel] = WithTimeout(Bg(), std::chrono::microseconds(50 * (i % 7)));
          r = ch.Send(c, v);
        }
        if (r == SendResult::kSent) sent_by[s].push_back(v);
      }
    });
  }
  std::multiset<int> received;
  std::atomic<bool> stop{false};
  std::vector<std::thread> receivers;
  std::mutex mu;
  for (int k = 0; k < 2; ++k) {
    receivers.emplace_back([&] {
      while (!stop) {
        // The short limit brings the receiver back to look at stop even when no more values come.
        auto [c, cancel] = WithTimeout(Bg(), 1ms);
        if (auto v = ch.Recv(c)) {
          std::lock_guard<std::mutex> lk(mu);
          received.insert(*v);
        }
      }
    });
  }
  // The order matters: with the senders joined, no further value can be reported as sent.
  // Receivers then store what they took before they look at stop, and joining them makes the set
  // complete and readable without the lock.
  for (auto& t : senders) t.join();
  stop = true;
  for (auto& t : receivers) t.join();
  std::multiset<int> sent;
  for (auto& v : sent_by) sent.insert(v.begin(), v.end());
  EXPECT_EQ(received, sent);
  EXPECT_EQ(ch.size(), 0u);
}

TEST(Signal, RaisedOnceWakesAllWaiters) {
  Signal sig;
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&] {
      if (sig.Wait(Bg())) ++woke;
    });
  std::this_thread::sleep_for(20ms);
  // True goes to the call that raised the signal; a repeat gets false and changes nothing.
  EXPECT_TRUE(sig.Raise());
  EXPECT_FALSE(sig.Raise());
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke, 3);
  EXPECT_TRUE(sig.Raised());
  EXPECT_TRUE(sig.WaitFor(0ms));
}

TEST(Signal, WaitGivesUpWithContext) {
  Signal sig;
  auto [ctx, cancel] = WithTimeout(Bg(), 20ms);
  EXPECT_FALSE(sig.Wait(ctx));
  EXPECT_FALSE(sig.WaitFor(10ms));
}

TEST(WaitGroup, WaitsForCountToReachZero) {
  WaitGroup wg;
  EXPECT_TRUE(wg.Wait(Bg()));  // zero already
  // Counting up before the threads start keeps the Wait below from seeing zero too early.
  wg.Add(2);
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&] {
      std::this_thread::sleep_for(10ms);
      wg.Done();
    });
  EXPECT_TRUE(wg.Wait(Bg()));
  EXPECT_EQ(wg.Count(), 0);
  for (auto& t : ts) t.join();

  // A group that reached zero can be used again. A Wait that gives up with its context returns
  // false and leaves the count as it was.
  wg.Add();
  auto [ctx, cancel] = WithTimeout(Bg(), 20ms);
  EXPECT_FALSE(wg.Wait(ctx));
  EXPECT_EQ(wg.Count(), 1);
}

}  // namespace
}  // namespace jprov::core
