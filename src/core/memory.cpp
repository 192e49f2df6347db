#include "core/memory.h"
#include "core/mutex.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

namespace jprov::core {

namespace {

// The background task: started by the first large request, lives as long as the process.
class Trimmer {
 public:
  static Trimmer& Instance() {
    static Trimmer* t = new Trimmer();  // never destroyed: its thread runs until exit
    return *t;
  }
  void Schedule() {
    MutexLock lk(m_);
    due_ = Clock::now() + kTrimDelay;
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    cv_.SignalAll();
  }
  void SetLogger(const Logger& log) {
    MutexLock lk(m_);
    log_ = log;
  }
  uint64_t Count() const { return count_.load(); }

 private:
  void Run() {
    MutexLock lk(m_);
    for (;;) {
      while (!(due_.has_value())) cv_.Wait(m_);
      // Every new large request moves the moment on: trim once the burst is over.
      while (due_ && Clock::now() < *due_) cv_.WaitUntil(m_, *due_);
      if (!due_) continue;
      due_.reset();
      Logger log = log_;
      lk.Unlock();
      TrimResult r = TrimMemory();
      ++count_;
      log.V(1).Info("returned free memory to the system", "rssBefore", r.before, "rssAfter",
                    r.after);
      lk.Lock();
    }
  }

  Mutex m_;
  CondVar cv_;
  std::optional<Clock::time_point> due_ GUARDED_BY(m_);
  bool started_ GUARDED_BY(m_) = false;
  Logger log_ GUARDED_BY(m_);
  std::atomic<uint64_t> count_{0};
};

}  // namespace

void NoteRequestSize(size_t bytes) {
  if (bytes >= kLargeRequestBytes) Trimmer::Instance().Schedule();
}

void NoteLargeRequest() { Trimmer::Instance().Schedule(); }

void SetMemoryLogger(const Logger& log) { Trimmer::Instance().SetLogger(log); }

uint64_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long size = 0, resident = 0;
  int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

namespace {
std::atomic<bool> g_large_blocks_mapped{false};
constexpr uintptr_t kHugePage = 2 << 20;
constexpr uintptr_t kSmallPage = 4096;
constexpr int kCollapse = 25;  // MADV_COLLAPSE (Linux 6.1), not in every libc's headers
constexpr uintptr_t AlignDown(uintptr_t a, uintptr_t page) { return a & ~(page - 1); }
constexpr uintptr_t AlignUp(uintptr_t a, uintptr_t page) { return (a + page - 1) & ~(page - 1); }
}  // namespace

void SetUpMalloc() {
  unsigned cores = std::thread::hardware_concurrency();
  ::mallopt(M_ARENA_MAX, static_cast<int>(cores < 2 ? 2 : cores));
  if (::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold)) == 1)
    g_large_blocks_mapped.store(true);
}

void PreferHugePages(const void* p, size_t n) {
  if (n < kHugePagesFrom || !g_large_blocks_mapped.load(std::memory_order_relaxed)) return;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p), end = begin + n;
  uintptr_t from = AlignUp(begin, kHugePage), to = AlignDown(end, kHugePage);
  // A boundary in the buffer's first or last page: the rest of that page is malloc's header
  // or slack, in the same mapping.
  const bool first_page_too = AlignDown(begin, kSmallPage) == AlignDown(begin, kHugePage);
  if (first_page_too) from = AlignDown(begin, kHugePage);
  if (AlignUp(end, kSmallPage) == AlignUp(end, kHugePage)) to = AlignUp(end, kHugePage);
  if (to <= from) return;
  // Advice only: where it is refused (huge pages off, an old kernel) the pages stay small.
  (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  // malloc wrote its header into the first page before the advice, so the first 2 MiB would
  // stay in small pages: collapsed now, while one page of it is in use.
  if (first_page_too && to - from >= kHugePage)
    (void)::madvise(reinterpret_cast<void*>(from), kHugePage, kCollapse);
}

size_t HugePageCapacity(size_t n) {
  if (n < kHugePagesFrom || !g_large_blocks_mapped.load(std::memory_order_relaxed)) return n;
  return AlignUp(n + kMappedBlockOverhead, kHugePage) - kMappedBlockOverhead;
}

TrimResult TrimMemory() {
  TrimResult r;
  r.before = ResidentBytes();
  ::malloc_trim(0);
  r.after = ResidentBytes();
  return r;
}

uint64_t TrimCount() { return Trimmer::Instance().Count(); }

}  // namespace jprov::core
