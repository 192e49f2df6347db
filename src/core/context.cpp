/*
 * Implements contexts that end once, by cancel or by deadline, and pass that end down to their
 * children. A child registers a callback on its parent, and one timer thread ends contexts whose
 * time has come; both ways lead to State::Cancel, which marks the state, wakes waiters and then
 * runs the callbacks one at a time. Links from parent or timer to a child are weak, so they do not
 * keep it alive.
 */
#include "core/context.h"

#include "core/mutex.h"

#include <map>
#include <thread>
#include <vector>

namespace jprov::core {

struct Context::State {
  bool never = false;  // background: can never end
  Mutex m;
  CondVar cv;
  bool done GUARDED_BY(m) = false;
  Error err GUARDED_BY(m);
  std::optional<Clock::time_point> deadline;  // set before the state is shared
  uint64_t next_id GUARDED_BY(m) = 1;
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(m);
  // While cancel runs the callbacks: those not started yet, the one running and its thread.
  std::map<uint64_t, std::function<void()>> firing GUARDED_BY(m);
  uint64_t running_id GUARDED_BY(m) = 0;
  std::thread::id runner GUARDED_BY(m);
  Registration parent_reg;               // our callback on the parent; removed when we die
  uint64_t timer_id GUARDED_BY(m) = 0;  // entry in the deadline timer; 0 when none

  ~State();
  void Cancel(const Error& e);
};

struct Context::Registration::State {
  // Weak, so a Registration does not keep its context alive; once the context is gone there is
  // nothing left to remove.
  std::weak_ptr<Context::State> ctx;
  uint64_t id = 0;
};

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    s_ = std::move(o.s_);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (!s_) return;
  if (auto c = s_->ctx.lock()) {
    MutexLock lk(c->m);
    const uint64_t id = s_->id;
    // A callback that has not started sits in callbacks or firing, and erasing it is enough. Only
    // one already running on another thread is waited for.
    if (c->callbacks.erase(id) == 0 && c->firing.erase(id) == 0 && c->running_id == id &&
        c->runner != std::this_thread::get_id()) {
      // As std::stop_callback: once reset returns, the callback is not running and never will;
      // a callback may still reset its own registration.
      while (c->running_id == id) c->cv.Wait(c->m);
    }
  }
  s_.reset();
}

namespace {

// One process-wide timer thread ends contexts whose deadline has passed. A context that ends
// (or dies) earlier takes its entry out, so long time limits do not pile up entries.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }
  uint64_t Add(Clock::time_point at, std::weak_ptr<Context::State> s) {
    MutexLock lk(m_);
    uint64_t id = ++last_id_;
    // The id in the key keeps entries with the same deadline apart, and the sort order puts the
    // earliest deadline first. ids_ leads from an id back to its key for Remove.
    q_.emplace(std::make_pair(at, id), std::move(s));
    ids_.emplace(id, at);
    // The new deadline may be earlier than the one the thread sleeps towards, so it must look
    // again.
    cv_.Signal();
    return id;
  }
  void Remove(uint64_t id) {
    MutexLock lk(m_);
    auto it = ids_.find(id);
    if (it == ids_.end()) return;
    q_.erase(std::make_pair(it->second, id));
    ids_.erase(it);
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }
  void Run() {
    MutexLock lk(m_);
    for (;;) {
      if (q_.empty()) {
        cv_.Wait(m_);
        continue;
      }
      auto it = q_.begin();
      // A copy: the entry may be removed while we wait without the lock.
      const Clock::time_point at = it->first.first;
      if (Clock::now() < at) {
        cv_.WaitUntil(m_, at);
        continue;
      }
      auto w = std::move(it->second);
      ids_.erase(it->first.second);
      q_.erase(it);
      // Cancel runs callbacks and may call Remove, and dropping the last reference runs ~State,
      // which may call it too; with m_ held that would deadlock.
      lk.Unlock();
      if (auto s = w.lock()) s->Cancel(DeadlineExceeded());
      lk.Lock();
    }
  }
  Mutex m_;
  CondVar cv_;
  uint64_t last_id_ GUARDED_BY(m_) = 0;
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<Context::State>> q_ GUARDED_BY(m_);
  std::map<uint64_t, Clock::time_point> ids_ GUARDED_BY(m_);
};

std::shared_ptr<Context::State> BackgroundState() {
  static auto s = [] {
    auto st = std::make_shared<Context::State>();
    st->never = true;
    return st;
  }();
  return s;
}

}  // namespace

Context::State::~State() {
  if (timer_id != 0) DeadlineTimer::Instance().Remove(timer_id);
}

void Context::State::Cancel(const Error& e) {
  uint64_t timer = 0;
  {
    MutexLock lk(m);
    if (done) return;
    done = true;
    err = e;
    // Moved in the same locked step that sets done, so a callback is either in firing or, if
    // registered later, run at once by OnDone.
    firing.swap(callbacks);
    runner = std::this_thread::get_id();
    std::swap(timer, timer_id);
  }
  cv.SignalAll();
  if (timer != 0) DeadlineTimer::Instance().Remove(timer);
  for (;;) {
    std::function<void()> fn;
    {
      MutexLock lk(m);
      if (firing.empty()) break;
      auto it = firing.begin();
      running_id = it->first;
      fn = std::move(it->second);
      firing.erase(it);
    }
    // No lock is held, so a callback may query this context or register another callback without
    // blocking on m.
    fn();
    fn = nullptr;  // its captures go before reset may return
    {
      MutexLock lk(m);
      running_id = 0;
    }
    cv.SignalAll();
  }
}

Context Context::Background() { return Context(BackgroundState()); }

bool Context::Done() const {
  if (s_->never) return false;
  MutexLock lk(s_->m);
  return s_->done;
}

Error Context::Err() const {
  if (s_->never) return Error();
  MutexLock lk(s_->m);
  return s_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (s_->never) return std::nullopt;
  MutexLock lk(s_->m);
  return s_->deadline;
}

// On the background context this does not return, since its done is never set.
void Context::Wait() const {
  MutexLock lk(s_->m);
  while (!s_->done) s_->cv.Wait(s_->m);
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  MutexLock lk(s_->m);
  while (!s_->done) {
    // done is read once more when the wait gives up, so an end that came at the last moment still
    // counts.
    if (!s_->cv.WaitUntil(s_->m, t)) return s_->done;
  }
  return true;
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration r;
  if (s_->never) return r;
  {
    MutexLock lk(s_->m);
    if (!s_->done) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      r.s_ = std::make_shared<Registration::State>();
      r.s_->ctx = s_;
      r.s_->id = id;
      return r;
    }
  }
  // The context has already ended: fn runs on the caller's thread before OnDone returns, outside
  // the lock, and the registration is empty.
  fn();
  return r;
}

void CancelFunc::operator()() const {
  if (s_) s_->Cancel(Canceled());
}

namespace {
std::shared_ptr<Context::State> ChildOf(const std::shared_ptr<Context::State>& parent,
                                        std::optional<Clock::time_point> deadline) {
  auto child = std::make_shared<Context::State>();
  if (!parent->never) {
    MutexLock lk(parent->m);
    // The earlier deadline wins: a parent ending in 10 s and a request for 30 s give 10 s.
    if (parent->deadline && (!deadline || *parent->deadline < *deadline))
      deadline = parent->deadline;
  }
  child->deadline = deadline;
  return child;
}
}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  // max() stands for no deadline of its own; the parent's still applies through ChildOf.
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  std::optional<Clock::time_point> dl;
  if (deadline != Clock::time_point::max()) dl = deadline;
  auto child = ChildOf(parent.s_, dl);
  std::weak_ptr<Context::State> w = child;
  child->parent_reg = parent.OnDone([w, p = std::weak_ptr<Context::State>(parent.s_)] {
    auto c = w.lock();
    auto ps = p.lock();
    if (!c) return;
    Error err = Canceled();
    if (ps) {
      MutexLock lk(ps->m);
      // The child takes over the parent's reason, so a parent's timeout shows as a timeout in the
      // child too.
      err = ps->err;
    }
    c->Cancel(err);
  });
  if (child->deadline) {
    if (Clock::now() >= *child->deadline)
      child->Cancel(DeadlineExceeded());
    else {
      uint64_t id = DeadlineTimer::Instance().Add(*child->deadline, child);
      bool ended;
      {
        MutexLock lk(child->m);
        ended = child->done;  // the parent may have ended it meanwhile
        if (!ended) child->timer_id = id;
      }
      // If the child ended before timer_id was stored, its Cancel could not know the entry, so it
      // is removed here.
      if (ended) DeadlineTimer::Instance().Remove(id);
    }
  }
  return {Context(child), CancelFunc(child)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  auto now = Clock::now();
  // A limit too far away to represent is no limit.
  if (timeout > Clock::time_point::max() - now) return WithCancel(parent);
  if (timeout <= Clock::duration::zero()) return WithDeadline(parent, now);
  return WithDeadline(parent, now + timeout);
}

// Drops the parent's deadline along with its cancellation.
Context WithoutCancel(const Context&) { return Context::Background(); }

Error SleepFor(const Context& ctx, Clock::duration d) {
  // An empty Error means the full time passed.
  if (ctx.WaitFor(d)) return ctx.Err();
  return Error();
}

}  // namespace jprov::core
