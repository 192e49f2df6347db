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

Context bg() { return Context::Background(); }

TEST(Chan, BufferedIsFifoAndBounded) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.trySend(1), SendResult::Sent);
  EXPECT_EQ(ch.send(bg(), 2), SendResult::Sent);
  EXPECT_EQ(ch.trySend(3), SendResult::Full);
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch.recv(bg()), 1);
  EXPECT_EQ(ch.tryRecv(), 2);
  EXPECT_EQ(ch.tryRecv(), std::nullopt);
}

TEST(Chan, SendWaitsForRoom) {
  Chan<int> ch(1);
  ASSERT_EQ(ch.trySend(1), SendResult::Sent);
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_EQ(ch.send(bg(), 2), SendResult::Sent);
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.recv(bg()), 1);
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.recv(bg()), 2);
}

TEST(Chan, CloseDrainsThenEnds) {
  Chan<std::string> ch(3);
  ASSERT_EQ(ch.trySend("a"), SendResult::Sent);
  ASSERT_EQ(ch.trySend("b"), SendResult::Sent);
  ch.close();
  ch.close();  // twice is harmless
  EXPECT_EQ(ch.send(bg(), "c"), SendResult::Closed);
  EXPECT_EQ(ch.trySend("c"), SendResult::Closed);
  EXPECT_EQ(ch.recv(bg()), "a");
  EXPECT_EQ(ch.recv(bg()), "b");
  EXPECT_EQ(ch.recv(bg()), std::nullopt);
  EXPECT_TRUE(ch.closed());
}

TEST(Chan, CloseWakesBlockedReceiverAndSender) {
  Chan<int> empty(0);
  Chan<int> full(1);
  ASSERT_EQ(full.trySend(1), SendResult::Sent);
  std::thread r([&] { EXPECT_EQ(empty.recv(bg()), std::nullopt); });
  std::thread s([&] { EXPECT_EQ(full.send(bg(), 2), SendResult::Closed); });
  std::this_thread::sleep_for(30ms);
  empty.close();
  full.close();
  r.join();
  s.join();
  EXPECT_EQ(full.recv(bg()), 1);  // what was queued before close still arrives
}

TEST(Chan, HandOverCompletesOnlyWhenTaken) {
  Chan<int> ch(0);
  EXPECT_EQ(ch.trySend(1), SendResult::Full);  // no receiver waiting
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_EQ(ch.send(bg(), 7), SendResult::Sent);
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.recv(bg()), 7);
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.size(), 0u);
}

TEST(Chan, TrySendReachesWaitingReceiver) {
  Chan<int> ch(0);
  std::optional<int> got;
  std::thread t([&] { got = ch.recv(bg()); });
  SendResult r = SendResult::Full;
  for (int i = 0; i < 1000 && r != SendResult::Sent; ++i) {
    r = ch.trySend(5);
    if (r != SendResult::Sent) std::this_thread::sleep_for(1ms);
  }
  t.join();
  EXPECT_EQ(r, SendResult::Sent);
  EXPECT_EQ(got, 5);
}

TEST(Chan, EndedContext) {
  auto [ctx, cancel] = WithCancel(bg());
  cancel();
  Chan<int> ch(1);
  // An ended context wins even when there is room, and an empty queue gives nothing.
  EXPECT_EQ(ch.send(ctx, 1), SendResult::Cancelled);
  EXPECT_EQ(ch.recv(ctx), std::nullopt);
  Chan<int> hand(0);
  EXPECT_EQ(hand.send(ctx, 1), SendResult::Cancelled);
}

TEST(Chan, CancelWakesBlockedCalls) {
  auto [ctx, cancel] = WithCancel(bg());
  Chan<int> ch(0);
  std::thread r([&, c = ctx] { EXPECT_EQ(ch.recv(c), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  cancel();
  r.join();

  // A hand-over sender that gives up takes its value back: nobody receives it later.
  auto [ctx2, cancel2] = WithTimeout(bg(), 30ms);
  EXPECT_EQ(ch.send(ctx2, 9), SendResult::Cancelled);
  EXPECT_EQ(ch.tryRecv(), std::nullopt);
}

// Senders that give up at random must never lose a value that they report as sent, and
// never deliver one that they report as not sent.
TEST(Chan, HandOverAccountingUnderCancellation) {
  Chan<int> ch(0);
  constexpr int kSenders = 4, kPerSender = 150;
  std::vector<std::vector<int>> sentBy(kSenders);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        int v = s * 100000 + i;
        SendResult r;
        if (i % 3 == 0) {
          r = ch.trySend(v);
        } else {
          auto [c, cancel] = WithTimeout(bg(), std::chrono::microseconds(50 * (i % 7)));
          r = ch.send(c, v);
        }
        if (r == SendResult::Sent) sentBy[s].push_back(v);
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
        auto [c, cancel] = WithTimeout(bg(), 1ms);
        if (auto v = ch.recv(c)) {
          std::lock_guard<std::mutex> lk(mu);
          received.insert(*v);
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  stop = true;
  for (auto& t : receivers) t.join();
  std::multiset<int> sent;
  for (auto& v : sentBy) sent.insert(v.begin(), v.end());
  EXPECT_EQ(received, sent);
  EXPECT_EQ(ch.size(), 0u);
}

TEST(Signal, RaisedOnceWakesAllWaiters) {
  Signal sig;
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&] {
      if (sig.wait(bg())) ++woke;
    });
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(sig.raise());
  EXPECT_FALSE(sig.raise());
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke, 3);
  EXPECT_TRUE(sig.raised());
  EXPECT_TRUE(sig.waitFor(0ms));
}

TEST(Signal, WaitGivesUpWithContext) {
  Signal sig;
  auto [ctx, cancel] = WithTimeout(bg(), 20ms);
  EXPECT_FALSE(sig.wait(ctx));
  EXPECT_FALSE(sig.waitFor(10ms));
}

TEST(WaitGroup, WaitsForCountToReachZero) {
  WaitGroup wg;
  EXPECT_TRUE(wg.wait(bg()));  // zero already
  wg.add(2);
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&] {
      std::this_thread::sleep_for(10ms);
      wg.done();
    });
  EXPECT_TRUE(wg.wait(bg()));
  EXPECT_EQ(wg.count(), 0);
  for (auto& t : ts) t.join();

  wg.add();
  auto [ctx, cancel] = WithTimeout(bg(), 20ms);
  EXPECT_FALSE(wg.wait(ctx));
  EXPECT_EQ(wg.count(), 1);
}

}  // namespace
}  // namespace jprov::core
