// Queues and one-shot signals in the shape the rest of the program describes them:
// Chan<T> (a bounded queue that can be closed), Signal (raised once), WaitGroup (a counter).
// Every blocking wait takes a Context and gives up when it ends. All members are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "core/context.h"
#include "core/mutex.h"

namespace jprov::core {

enum class SendResult { kSent, kClosed, kCancelled, kFull };

// Bounded FIFO queue. Capacity 0 is a hand-over: a send completes only when a receiver takes it.
template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room (or a receiver for capacity 0). Sending on a closed queue gives Closed; a
  // context that has ended gives Cancelled even when there is room.
  SendResult Send(const Context& ctx, T v) {
    auto reg = ctx.OnDone([this] { Wake(); });
    MutexLock lk(m_);
    for (;;) {
      if (closed_) return SendResult::kClosed;
      if (ctx.Done()) return SendResult::kCancelled;
      if (HasRoom()) break;
      cv_.Wait(m_);
    }
    uint64_t ticket = ++last_ticket_;
    q_.push_back(Item{ticket, std::move(v)});
    cv_.SignalAll();
    if (cap_ == 0) {
      // Wait until a receiver has taken our value; if we give up first, take it back.
      while (Queued(ticket) && !closed_ && !ctx.Done()) cv_.Wait(m_);
      auto it = Find(ticket);
      if (it != q_.end()) {
        q_.erase(it);
        cv_.SignalAll();
        return closed_ ? SendResult::kClosed : SendResult::kCancelled;
      }
    }
    return SendResult::kSent;
  }

  // Never waits; Full when there is no room (or no waiting receiver for capacity 0).
  SendResult TrySend(T v) {
    MutexLock lk(m_);
    if (closed_) return SendResult::kClosed;
    if (!HasRoom()) return SendResult::kFull;
    q_.push_back(Item{++last_ticket_, std::move(v)});
    cv_.SignalAll();
    return SendResult::kSent;
  }

  // Next value; nullopt when closed and drained, or when ctx ended with nothing queued.
  std::optional<T> Recv(const Context& ctx) {
    auto reg = ctx.OnDone([this] { Wake(); });
    MutexLock lk(m_);
    ++receivers_waiting_;
    cv_.SignalAll();
    for (;;) {
      if (!q_.empty()) break;
      if (closed_ || ctx.Done()) {
        --receivers_waiting_;
        return std::nullopt;
      }
      cv_.Wait(m_);
    }
    --receivers_waiting_;
    return PopFront();
  }

  std::optional<T> TryRecv() {
    MutexLock lk(m_);
    if (q_.empty()) return std::nullopt;
    return PopFront();
  }

  // Ends sending; receivers still drain what is queued. Closing twice does nothing.
  void Close() {
    MutexLock lk(m_);
    closed_ = true;
    cv_.SignalAll();
  }
  bool Closed() const {
    MutexLock lk(m_);
    return closed_;
  }
  size_t size() const {
    MutexLock lk(m_);
    return q_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  struct Item {
    uint64_t ticket;
    T value;
  };
  // Capacity 0 queues at most one value per waiting receiver, so every queued value has a
  // receiver that will take it.
  bool HasRoom() const REQUIRES(m_) {
    if (cap_ == 0) return q_.size() < receivers_waiting_;
    return q_.size() < cap_;
  }
  typename std::deque<Item>::iterator Find(uint64_t ticket) REQUIRES(m_) {
    for (auto it = q_.begin(); it != q_.end(); ++it)
      if (it->ticket == ticket) return it;
    return q_.end();
  }
  bool Queued(uint64_t ticket) REQUIRES(m_) { return Find(ticket) != q_.end(); }
  std::optional<T> PopFront() REQUIRES(m_) {
    std::optional<T> v(std::move(q_.front().value));
    q_.pop_front();
    cv_.SignalAll();
    return v;
  }
  void Wake() {
    MutexLock lk(m_);
    cv_.SignalAll();
  }

  const size_t cap_;
  mutable Mutex m_;
  CondVar cv_;
  std::deque<Item> q_ GUARDED_BY(m_);
  bool closed_ GUARDED_BY(m_) = false;
  size_t receivers_waiting_ GUARDED_BY(m_) = 0;
  uint64_t last_ticket_ GUARDED_BY(m_) = 0;
};

// A one-shot signal: raised once, waited on by any number of threads.
class Signal {
 public:
  // Returns true for the call that raised it, false when it was already raised.
  bool Raise();
  bool Raised() const;
  // True when raised; false when ctx ended first.
  bool Wait(const Context& ctx) const;
  bool WaitFor(Clock::duration d) const;

 private:
  mutable Mutex m_;
  mutable CondVar cv_;
  bool raised_ GUARDED_BY(m_) = false;
};

// Counts work in flight; wait() returns when the count is back to zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  int Count() const;
  // True when the count reached zero; false when ctx ended first.
  bool Wait(const Context& ctx) const;

 private:
  mutable Mutex m_;
  mutable CondVar cv_;
  int n_ GUARDED_BY(m_) = 0;
};

}  // namespace jprov::core
