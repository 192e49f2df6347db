/*
 * Waits here sleep on a condition variable until the state changes or the Context or time limit
 * ends, re-checking under the mutex after a wake-up.
 */
#include "core/chan.h"

namespace jprov::core {

bool Signal::Raise() {
  MutexLock lk(m_);
  if (raised_) return false;
  raised_ = true;
  cv_.SignalAll();
  return true;
}

bool Signal::Raised() const {
  MutexLock lk(m_);
  return raised_;
}

bool Signal::Wait(const Context& ctx) const {
  // Registered before locking, because OnDone runs the callback at once if ctx has ended, and
  // released after the lock, because releasing may wait for a running callback; both need m_ free.
  auto reg = ctx.OnDone([this] {
    MutexLock lk(m_);
    cv_.SignalAll();
  });
  MutexLock lk(m_);
  while (!raised_ && !ctx.Done()) cv_.Wait(m_);
  return raised_;
}

bool Signal::WaitFor(Clock::duration d) const {
  const auto deadline = Clock::now() + d;
  MutexLock lk(m_);
  while (!raised_) {
    if (!cv_.WaitUntil(m_, deadline)) return raised_;
  }
  return true;
}

void WaitGroup::Add(int n) {
  MutexLock lk(m_);
  n_ += n;
  if (n_ <= 0) {
    n_ = 0;
    cv_.SignalAll();
  }
}

void WaitGroup::Done() { Add(-1); }

int WaitGroup::Count() const {
  MutexLock lk(m_);
  return n_;
}

bool WaitGroup::Wait(const Context& ctx) const {
  auto reg = ctx.OnDone([this] {
    MutexLock lk(m_);
    cv_.SignalAll();
  });
  MutexLock lk(m_);
  while (n_ != 0 && !ctx.Done()) cv_.Wait(m_);
  return n_ == 0;
}

}  // namespace jprov::core
