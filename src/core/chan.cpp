#include "core/chan.h"

namespace jprov::core {

bool Signal::raise() {
  std::lock_guard<std::mutex> lk(m_);
  if (raised_) return false;
  raised_ = true;
  cv_.notify_all();
  return true;
}

bool Signal::raised() const {
  std::lock_guard<std::mutex> lk(m_);
  return raised_;
}

bool Signal::wait(const Context& ctx) const {
  auto reg = ctx.onDone([this] {
    std::lock_guard<std::mutex> lk(m_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lk(m_);
  cv_.wait(lk, [&] { return raised_ || ctx.done(); });
  return raised_;
}

bool Signal::waitFor(Clock::duration d) const {
  std::unique_lock<std::mutex> lk(m_);
  return cv_.wait_for(lk, d, [&] { return raised_; });
}

void WaitGroup::add(int n) {
  std::lock_guard<std::mutex> lk(m_);
  n_ += n;
  if (n_ <= 0) {
    n_ = 0;
    cv_.notify_all();
  }
}

void WaitGroup::done() { add(-1); }

int WaitGroup::count() const {
  std::lock_guard<std::mutex> lk(m_);
  return n_;
}

bool WaitGroup::wait(const Context& ctx) const {
  auto reg = ctx.onDone([this] {
    std::lock_guard<std::mutex> lk(m_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lk(m_);
  cv_.wait(lk, [&] { return n_ == 0 || ctx.done(); });
  return n_ == 0;
}

}  // namespace jprov::core
