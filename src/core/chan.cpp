#include "core/chan.h"

namespace jprov::core {

bool Signal::raise() {
  MutexLock lk(m_);
  if (raised_) return false;
  raised_ = true;
  cv_.SignalAll();
  return true;
}

bool Signal::raised() const {
  MutexLock lk(m_);
  return raised_;
}

bool Signal::wait(const Context& ctx) const {
  auto reg = ctx.onDone([this] {
    MutexLock lk(m_);
    cv_.SignalAll();
  });
  MutexLock lk(m_);
  while (!raised_ && !ctx.done()) cv_.Wait(m_);
  return raised_;
}

bool Signal::waitFor(Clock::duration d) const {
  const auto deadline = Clock::now() + d;
  MutexLock lk(m_);
  while (!raised_) {
    if (!cv_.WaitUntil(m_, deadline)) return raised_;
  }
  return true;
}

void WaitGroup::add(int n) {
  MutexLock lk(m_);
  n_ += n;
  if (n_ <= 0) {
    n_ = 0;
    cv_.SignalAll();
  }
}

void WaitGroup::done() { add(-1); }

int WaitGroup::count() const {
  MutexLock lk(m_);
  return n_;
}

bool WaitGroup::wait(const Context& ctx) const {
  auto reg = ctx.onDone([this] {
    MutexLock lk(m_);
    cv_.SignalAll();
  });
  MutexLock lk(m_);
  while (n_ != 0 && !ctx.done()) cv_.Wait(m_);
  return n_ == 0;
}

}  // namespace jprov::core
