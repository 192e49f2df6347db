// Mutex, scoped lock and condition variable carrying Clang's thread-safety annotations, so the
// lock rules written beside guarded members are checked by the compiler (-Wthread-safety) instead
// of living in comments. Under GCC the annotations are empty and these are thin std wrappers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define JPROV_TSA(x) __attribute__((x))
#else
#define JPROV_TSA(x)
#endif

// Abseil's legacy header (reached through gRPC's) defines some of these names with the same
// meaning; ours replace them so that the order of includes does not matter.
#undef GUARDED_BY
#undef PT_GUARDED_BY
#undef ACQUIRED_BEFORE
#undef ACQUIRED_AFTER
#undef NO_THREAD_SAFETY_ANALYSIS
#define CAPABILITY(x) JPROV_TSA(capability(x))
#define SCOPED_CAPABILITY JPROV_TSA(scoped_lockable)
#define GUARDED_BY(x) JPROV_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) JPROV_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) JPROV_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) JPROV_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) JPROV_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) JPROV_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) JPROV_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) JPROV_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) JPROV_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) JPROV_TSA(release_generic_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) JPROV_TSA(requires_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) JPROV_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) JPROV_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) JPROV_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) JPROV_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS JPROV_TSA(no_thread_safety_analysis)

namespace jprov::core {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // BasicLockable, for std::scoped_lock over several mutexes.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope; can be released early and taken again (as std::unique_lock).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    held_ = false;
    mu_.Unlock();
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Many readers or one writer.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void ReaderLock() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void ReaderUnlock() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterMutexLock() RELEASE() { mu_.Unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

class SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.ReaderLock(); }
  ~ReaderMutexLock() RELEASE_GENERIC() { mu_.ReaderUnlock(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable over a core::Mutex. Waits are written as loops over the guarded state
// (`while (!ready_) cv_.Wait(mu_);`) so the analysis sees the state read under the lock.
class CondVar {
 public:
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False when the deadline passed (the state may still have changed: check it).
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool woke = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woke;
  }
  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout) REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + timeout);
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace jprov::core
