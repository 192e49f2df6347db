// Giving memory back to the system after large requests. glibc keeps freed memory in its
// arenas (one per thread group), so after a request that peaked at hundreds of MiB an idle
// process stays near that peak. Callers note each request's size; after a large one, and once
// the process has been quiet for a moment (the answer has been sent and freed), one background
// task calls malloc_trim, which returns the free pages of every arena. Small requests cost one
// comparison.
// Thread rules: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/context.h"
#include "core/log.h"

namespace jprov::core {

// A request whose messages (request plus answer) reach this many bytes counts as large: its
// decoding, conversion and answer take many times that at their peak.
inline constexpr size_t kLargeRequestBytes = 1 << 20;
// How long after the last large request the trim waits.
inline constexpr std::chrono::milliseconds kTrimDelay{500};

// Sets glibc's allocator up for a server of large requests, so that back-to-back ones peak at
// the largest instead of adding up. Call once at start, before other threads exist.
// - Arenas: one per core (at least two), not eight: the short-lived threads of one request
//   would otherwise allocate in other arenas than those of the request before, whose freed
//   memory then goes unused.
// - Blocks of kMmapThreshold and more (message texts, answer pieces, large lists) are always
//   mapped on their own and unmapped when freed. glibc's default moves the threshold up to the
//   largest block freed so far, so after the first large request such blocks come from the
//   arenas, where what they leave when freed is scattered among live data and stays resident.
inline constexpr size_t kMmapThreshold = 256 << 10;
void SetUpMalloc();

// For a large buffer about to be filled (a message text, a long list, answer pieces): asks the
// kernel to back the whole 2 MiB pages inside [p, p + n) with huge pages, so that filling it
// takes one page fault per 2 MiB instead of one per 4 KiB, most of the cost of fresh memory in
// a virtual machine. Only where SetUpMalloc has made such buffers mappings of their own
// (never the arenas, whose pages are reused by small objects), and only for n of at least
// kHugePagesFrom; nothing where transparent huge pages are off.
// Where the 2 MiB boundary before p, or the one after p + n, lies in the same 4 KiB page as
// the buffer's first or last byte, the advice reaches to it (only the buffer's own mapping
// holds such a page), and the first 2 MiB, whose first page malloc has already written, is
// made one huge page at once.
inline constexpr size_t kHugePagesFrom = 4 << 20;
void PreferHugePages(const void* p, size_t n);
// The capacity to reserve for a buffer of at least n bytes so that, with malloc's bytes before
// it (and a string's terminating zero), its mapping spans whole 2 MiB pages: the kernel then
// maps it on a 2 MiB boundary and PreferHugePages gives it huge pages to both ends, where a
// mapping of any size keeps up to 2 MiB at each end in small pages. n itself below
// kHugePagesFrom, or where PreferHugePages does nothing.
size_t HugePageCapacity(size_t n);
// What a mapped block holds besides the capacity HugePageCapacity gives: glibc's header (16
// bytes; its size rounding takes up to 15 more) and a string's terminating zero.
inline constexpr size_t kMappedBlockOverhead = 32;
// Reserves room for at least count elements in c (a string or a vector) as HugePageCapacity
// sizes it, and advises huge pages for all of it.
template <class Container>
void ReserveOnHugePages(Container& c, size_t count) {
  using T = typename Container::value_type;
  c.reserve(HugePageCapacity(count * sizeof(T)) / sizeof(T));
  PreferHugePages(c.data(), c.capacity() * sizeof(T));
}

// Notes a finished request of about bytes bytes; a large one schedules a trim.
void NoteRequestSize(size_t bytes);
// Schedules a trim whatever the size (for requests whose peak is not in their messages).
void NoteLargeRequest();
// Where trims are logged (verbosity 1: before and after, in bytes). Default: nowhere.
void SetMemoryLogger(const Logger& log);

// The resident set size of this process in bytes (0 when it cannot be read).
uint64_t ResidentBytes();
// Returns free memory of every arena to the system now; the resident bytes before and after.
struct TrimResult {
  uint64_t before = 0, after = 0;
};
TrimResult TrimMemory();
// How many trims the background task has made (for tests).
uint64_t TrimCount();

}  // namespace jprov::core
