// Cancellation context: background, with cancel, with deadline, without cancel.
// A Context is a cheap handle; copies share the same state. All operations are
// thread-safe. Cancelling a parent cancels its children; a child never cancels its parent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace jprov::core {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // The never-cancelled root.
  static Context Background();

  bool Done() const;
  // Canceled() or DeadlineExceeded() once done; success before.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until done.
  void Wait() const;
  // Blocks until done or the time passes; true when done.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Runs fn once when the context ends (at once, on this thread, when already done).
  // fn runs on the cancelling thread and must not block. The returned handle
  // unregisters on destruction; reset it before the captured state dies. As with
  // std::stop_callback, reset waits while fn runs on another thread, so after it returns fn
  // neither runs nor will; do not hold a lock that fn takes while resetting.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    struct State;
    std::shared_ptr<State> s_;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct State;  // implementation detail

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, Clock::time_point);
  friend Context WithoutCancel(const Context&);
};

// Cancels its context; calling it again does nothing. Copies cancel the same context.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit CancelFunc(std::shared_ptr<Context::State> s) : s_(std::move(s)) {}
  std::shared_ptr<Context::State> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
// A context that is never cancelled but keeps the parent's identity for values (none here).
Context WithoutCancel(const Context& parent);

// Sleeps for d unless ctx ends first; returns ctx.err() when it ended, success otherwise.
Error SleepFor(const Context& ctx, Clock::duration d);

}  // namespace jprov::core
