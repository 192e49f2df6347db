// Maven index lookup in a generated index of 5,000,000 entries (~450 MB, sorted by SHA-1, a
// header first): probes per lookup against log2 of the size, and the time of one lookup as a
// ratio to one 4 KiB pread at a random offset of the same (cached) file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/log.h"
#include "dependency/artifact.h"

namespace {

constexpr int kEntries = 5'000'000;

// The generated index file, held open for the whole run, with the keys to look up. It owns the
// descriptor and the temporary directory.
struct Index {
  std::string dir, path;
  int fd = -1;
  int64_t size = 0;
  std::vector<std::pair<std::string, std::string>> sample;  // keys to look up, with values
  ~Index() {
    if (fd >= 0) ::close(fd);
    // The file goes first, because rmdir removes only an empty directory.
    std::remove(path.c_str());
    ::rmdir(dir.c_str());
  }
};

// Writes the low bits of v as lower-case hex of a fixed width, from the last digit back to the
// first: 0x1f with 4 digits gives 001f. Bits above that width are dropped.
std::string Hex(uint64_t v, int digits) {
  static const char* h = "0123456789abcdef";
  std::string s(digits, '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) s[i] = h[v & 15];
  return s;
}

const Index& Get() {
  static Index idx = [] {
    Index x;
    x.dir = *jprov::core::MkdirTemp("", "index-bench-*");
    x.path = x.dir + "/maven-index.txt";
    // A fixed seed makes the random numbers the same in every run.
    std::mt19937_64 rng(7);
    std::vector<uint64_t> hi(kEntries);
    for (auto& v : hi) v = rng();
    // Only the leading 64 bits of the keys are sorted. With fixed-width lower-case hex, text order
    // equals number order, so the lines come out sorted without sorting 5,000,000 strings.
    std::sort(hi.begin(), hi.end());
    FILE* f = std::fopen(x.path.c_str(), "w");
    std::vector<char> buf(1 << 20);
    // The buffer must live until fclose, which is why it is declared outside the loop and the file
    // is closed in the same scope.
    std::setvbuf(f, buf.data(), _IOFBF, buf.size());
    // The # sorts before all hex digits, so the header does not break the order of the file.
    std::fputs("# sha1 groupId:artifactId:packaging:classifier:version\n", f);
    for (int i = 0; i < kEntries; ++i) {
      // 16 + 16 + 8 digits make the 40 of a SHA-1.
      std::string key = Hex(hi[i], 16) + Hex(rng(), 16) + Hex(rng() >> 32, 8);
      std::string value = "org.example.g" + std::to_string(i % 997) + ":artifact-" +
                          std::to_string(i) + ":jar::1." + std::to_string(i % 50) + ".0";
      std::fprintf(f, "%s %s\n", key.c_str(), value.c_str());
      // Takes entries 1234, 6234, 11234 and so on: 1,000 keys spread evenly over the file.
      if (i % 5000 == 1234) x.sample.emplace_back(key, value);
    }
    // Closing flushes the buffer, so the size read below is that of the whole file.
    std::fclose(f);
    x.fd = ::open(x.path.c_str(), O_RDONLY);
    struct stat st {};
    ::fstat(x.fd, &st);
    x.size = st.st_size;
    return x;
  }();
  return idx;
}

void BM_IndexLookup(benchmark::State& state) {
  const Index& idx = Get();
  const jprov::dependency::IndexFile file{idx.fd, idx.size};
  // Warm the page cache the way repeated lookups would, then time the baseline read.
  std::mt19937_64 rng(11);
  std::vector<char> page(4096);
  const int k_reads = 200000;
  for (int i = 0; i < k_reads; ++i) {
    (void)!::pread(idx.fd, page.data(), page.size(), (rng() % (idx.size / 4096)) * 4096);
  }
  auto t0 = std::chrono::steady_clock::now();
  // Offsets are whole multiples of 4096 below the last full page, so each read can fill the page
  // buffer. Drawing the offset is part of the measured time.
  for (int i = 0; i < k_reads; ++i) {
    (void)!::pread(idx.fd, page.data(), page.size(), (rng() % (idx.size / 4096)) * 4096);
  }
  const double pread_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
      k_reads;

  jprov::core::Logger log;
  int64_t lookups = 0, probes = 0;
  double ns = 0;
  for (auto _ : state) {
    for (const auto& [key, value] : idx.sample) {
      int p = 0;
      auto start = std::chrono::steady_clock::now();
      // The clock covers this call alone; comparing the value and adding up the probes come after
      // it.
      auto v = jprov::dependency::SearchIndex(log, file, key, &p);
      ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                .count();
      if (!v || *v != value) {
        state.SkipWithError("lookup failed");
        return;
      }
      ++lookups;
      probes += p;
    }
  }
  const double per_lookup = ns / static_cast<double>(lookups);
  state.counters["entries"] = kEntries;
  state.counters["file_MB"] = static_cast<double>(idx.size) / 1e6;
  state.counters["log2_size"] = std::log2(static_cast<double>(idx.size));
  // To be read next to log2_size, which is about 28.7 for 450 MB: a plain halving of the byte
  // range would need about that many steps.
  state.counters["probes_per_lookup"] = static_cast<double>(probes) / static_cast<double>(lookups);
  state.counters["lookup_us"] = per_lookup / 1000;
  state.counters["pread4k_us"] = pread_ns / 1000;
  state.counters["ratio_to_pread4k"] = per_lookup / pread_ns;
}
BENCHMARK(BM_IndexLookup)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
