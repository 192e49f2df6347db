// Giving freed memory back to the system after large requests.
#include "core/memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace jprov::core {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t kMiB = 1 << 20;

// Memory that glibc keeps after it is freed, as a large request leaves it: many blocks below
// the mmap threshold with small objects that live on between them, so that the freed space
// never reaches the top of the heap.
std::vector<std::unique_ptr<char[]>> LeaveFreedMemory(size_t total) {
  std::vector<std::unique_ptr<char[]>> blocks, pins;
  for (size_t done = 0; done < total; done += 64 * 1024) {
    blocks.emplace_back(new char[64 * 1024]);
    std::memset(blocks.back().get(), 1, 64 * 1024);
    pins.emplace_back(new char[32]);
  }
  blocks.clear();
  return pins;
}

TEST(Memory, TrimGivesFreedMemoryBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer has its own allocator";
#endif
  uint64_t base = ResidentBytes();
  ASSERT_GT(base, 0u);
  auto pin = LeaveFreedMemory(128 * kMiB);
  uint64_t held = ResidentBytes();
  // Earlier tests of the same run (repeated, shuffled) may leave the heap laid out so that glibc
  // returns the blocks itself: then there is nothing to trim, and nothing to check.
  if (held <= base + 100 * kMiB) GTEST_SKIP() << "glibc gave the memory back by itself";
  TrimResult r = TrimMemory();
  EXPECT_GE(r.before, held - 8 * kMiB);
  EXPECT_LT(r.after, held - 100 * kMiB);
}

// Back-to-back large requests: blocks at or above the threshold go back to the system when
// freed, the second time as the first (glibc's default threshold would have moved above them
// after the first round, leaving the second round's memory resident between small objects).
TEST(Memory, LargeBlocksGoBackWhenFreedRequestAfterRequest) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer has its own allocator";
#endif
  SetUpMalloc();
  constexpr size_t kBlock = 4 * kMmapThreshold;
  std::vector<std::unique_ptr<char[]>> pins;
  uint64_t base = ResidentBytes();
  ASSERT_GT(base, 0u);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (size_t done = 0; done < 64 * kMiB; done += kBlock) {
      const size_t mapped = ::mallinfo2().hblks;
      blocks.emplace_back(new char[kBlock]);
      // glibc maps a block of its own only when no free chunk of the heap can hold it: earlier
      // tests of the same process may have left such chunks (freed and trimmed).
      if (round == 0 && done == 0 && ::mallinfo2().hblks == mapped)
        GTEST_SKIP() << "the heap holds free chunks from earlier tests that serve these blocks";
      std::memset(blocks.back().get(), 1, kBlock);
      pins.emplace_back(new char[32]);
    }
    EXPECT_GT(ResidentBytes(), base + 60 * kMiB) << "round " << round;
    blocks.clear();
    EXPECT_LT(ResidentBytes(), base + 8 * kMiB) << "round " << round;
  }
}

// The rest of the line of /proc/self/smaps that starts with `field`, for the mapping that holds
// address a ("" when none does).
std::string MappingField(uintptr_t a, std::string_view field) {
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &from, &to) == 2) {
      inside = from <= a && a < to;
    } else if (inside && line.starts_with(field)) {
      return line.substr(field.size());
    }
  }
  return "";
}

// The flags of the mapping that holds address a: "hg" marks memory advised to be backed by
// huge pages.
std::string MappingFlags(uintptr_t a) { return MappingField(a, "VmFlags:") + " "; }

// How much of the mapping that holds address a is in huge pages, in KiB.
uint64_t MappingHugeKiB(uintptr_t a) {
  std::string kib = MappingField(a, "AnonHugePages:");
  return kib.empty() ? 0 : std::stoull(kib);
}

// A counter of /proc/vmstat (0 when absent).
uint64_t VmStat(const std::string& name) {
  std::ifstream in("/proc/vmstat");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value)
    if (key == name) return value;
  return 0;
}

// Huge-page advice, where glibc's allocator and the kernel's transparent huge pages are there.
class HugePages : public ::testing::Test {
 protected:
  static constexpr uintptr_t kHuge = 2 << 20;
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer has its own allocator";
#endif
    std::ifstream thp("/sys/kernel/mm/transparent_hugepage/enabled");
    if (!thp) GTEST_SKIP() << "no transparent huge pages here";
    std::string mode;
    std::getline(thp, mode);
    given_ = mode.find("[never]") == std::string::npos;
    SetUpMalloc();
  }
  bool given_ = false;  // false: advice is recorded, but no huge page is ever given
};

// Large buffers are advised to be backed by huge pages (fewer page faults while they are
// filled), over the whole 2 MiB pages inside them; small ones, which could share their pages
// with others, never are.
TEST_F(HugePages, LargeBuffersPreferHugePages) {
  std::unique_ptr<char[]> large(new char[kHugePagesFrom + kHuge]);
  const auto at = reinterpret_cast<uintptr_t>(large.get());
  const uintptr_t inner = (at + kHuge - 1) & ~(kHuge - 1);
  ASSERT_EQ(MappingFlags(inner).find(" hg "), std::string::npos) << "advised before";
  PreferHugePages(large.get(), kHugePagesFrom + kHuge);
  EXPECT_NE(MappingFlags(inner).find(" hg "), std::string::npos) << MappingFlags(inner);
  // The partial pages at its ends are left as they were, unless the 2 MiB boundary before
  // it lies in its own first page.
  if ((at & ~uintptr_t{4095}) != (at & ~(kHuge - 1)))
    EXPECT_EQ(MappingFlags(at).find(" hg "), std::string::npos);

  std::unique_ptr<char[]> small(new char[kHugePagesFrom - 1]);
  const auto s_at = reinterpret_cast<uintptr_t>(small.get());
  PreferHugePages(small.get(), kHugePagesFrom - 1);
  EXPECT_EQ(MappingFlags((s_at + kHuge - 1) & ~(kHuge - 1)).find(" hg "), std::string::npos);
}

// A buffer reserved with HugePageCapacity is a mapping of whole 2 MiB pages; where the kernel
// places such mappings on a 2 MiB boundary, the advice covers it to both ends, first and last
// page included.
TEST_F(HugePages, HugePageCapacityGivesWholeHugePages) {
  EXPECT_EQ(HugePageCapacity(kHugePagesFrom - 1), kHugePagesFrom - 1) << "small: as asked";
  for (size_t n : {kHugePagesFrom, kHugePagesFrom + 1, size_t{8} << 20, size_t{44'000'000}}) {
    const size_t cap = HugePageCapacity(n);
    EXPECT_GE(cap, n);
    EXPECT_LT(cap, n + kHuge);
    EXPECT_EQ((cap + kMappedBlockOverhead) % kHuge, 0u) << n;
    std::string s;
    ReserveOnHugePages(s, n);
    EXPECT_EQ(s.capacity(), cap) << n;
    const auto first = reinterpret_cast<uintptr_t>(s.data());
    const uintptr_t last = first + s.capacity() - 1;
    if ((first & ~uintptr_t{4095}) != (first & ~(kHuge - 1))) {
      // Not placed on a boundary (an older kernel): the ends keep small pages.
      EXPECT_EQ(MappingFlags(first).find(" hg "), std::string::npos) << n;
      continue;
    }
    EXPECT_NE(MappingFlags(first).find(" hg "), std::string::npos) << n;
    EXPECT_NE(MappingFlags(last).find(" hg "), std::string::npos) << n;
    // Filled, it is all in huge pages, its first 2 MiB (where malloc wrote before the advice)
    // included; unless the kernel had none to give.
    if (!given_) continue;
    const uint64_t fallbacks = VmStat("thp_fault_fallback") + VmStat("thp_collapse_alloc_failed");
    s.append(s.capacity(), 'x');
    const uint64_t huge = MappingHugeKiB(first);
    if (VmStat("thp_fault_fallback") + VmStat("thp_collapse_alloc_failed") != fallbacks) continue;
    EXPECT_GE(huge * 1024, s.capacity() + kMappedBlockOverhead) << n;
  }
}

TEST(Memory, OnlyLargeRequestsScheduleOneTrim) {
  uint64_t before = TrimCount();
  NoteRequestSize(64 * 1024);
  NoteRequestSize(kLargeRequestBytes - 1);
  std::this_thread::sleep_for(kTrimDelay + 500ms);
  EXPECT_EQ(TrimCount(), before);

  // A burst of large requests gives one trim, once it is over.
  for (int i = 0; i < 5; ++i) {
    NoteRequestSize(kLargeRequestBytes);
    std::this_thread::sleep_for(kTrimDelay / 5);
  }
  auto until = std::chrono::steady_clock::now() + 5s;
  while (TrimCount() == before && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(TrimCount(), before + 1);
  std::this_thread::sleep_for(kTrimDelay + 500ms);
  EXPECT_EQ(TrimCount(), before + 1);

  NoteLargeRequest();
  until = std::chrono::steady_clock::now() + 5s;
  while (TrimCount() == before + 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(TrimCount(), before + 2);
}

}  // namespace
}  // namespace jprov::core
