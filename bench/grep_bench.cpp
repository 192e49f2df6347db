// MultilineGrep over a 100 MB POM-like file with the match at the end, against `grep -c` of a
// one-line pattern on the same file; peak memory must not grow with the file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "bench/bench_util.h"
#include "search/grep.h"

namespace {
namespace fs = std::filesystem;

// Returns the path of the test file, which is kept in the temporary directory and used again by
// later program runs. A file below 100,000,000 bytes is written anew.
const std::string& Pom() {
  static const std::string kPath = [] {
    fs::path p = fs::temp_directory_path() / "jprov-bench-pom-100mb.xml";
    // The existence test has to come first, because file_size throws for a missing file.
    if (!fs::exists(p) || fs::file_size(p) < 100u * 1000 * 1000) {
      FILE* f = std::fopen(p.c_str(), "w");
      std::fputs("<project>\n  <dependencies>\n", f);
      size_t written = 0;
      // The loop is bounded by the bytes that fprintf reports, not by a number of entries. The
      // header is not counted, so the finished file is over the limit tested above.
      for (int i = 0; written < 100u * 1000 * 1000; ++i) {
        written += std::fprintf(f,
                                "    <dependency>\n"
                                "\t\t<groupId>org.example.group%d</groupId>\n"
                                "\t\t<artifactId>artifact-%d</artifactId>\n"
                                "\t\t<version>1.%d.0</version>\n"
                                "    </dependency>\n",
                                i % 977, i, i % 50);
      }
      // The filler entries contain neither the target group nor the target artifact, so a search
      // has to go through the whole file to reach this one.
      std::fputs(
          "    <dependency>\n      <groupId>org.target.grp</groupId>\n"
          "      <artifactId>target-lib</artifactId>\n    </dependency>\n"
          "  </dependencies>\n</project>\n",
          f);
      std::fclose(f);
    }
    return p.string();
  }();
  return kPath;
}

void BM_MultilineGrep(benchmark::State& state) {
  const std::string& pom = Pom();
  double grep = jprov::bench::TimeCommand("grep -c '<artifactId>target-lib</artifactId>' " + pom +
                                          " > /dev/null");
  const std::string g = "org.target.grp", a = "target-lib";
  // The two elements may come in either order, and the lazy gap between them takes as little text
  // as possible.
  const std::string pattern = "(<groupId>" + g + "</groupId>|<artifactId>" + a +
                              "</artifactId>).*?(<artifactId>" + a + "</artifactId>|<groupId>" + g +
                              "</groupId>).*";
  // Read after the file has been generated, so that this work is not counted. The value is a
  // high-water mark: the growth reported below is only what the search adds above the earlier
  // peak, and is 0 if it stays under it.
  double rss_before = jprov::bench::PeakRssMiB();
  double best = 1e9;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = jprov::search::MultilineGrep(jprov::core::Context::Background(), 2, pom, pattern);
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!r.Ok() || *r < 0) state.SkipWithError("no match");
  }
  state.counters["grep_ms"] = grep * 1000;
  state.counters["multiline_ms"] = best * 1000;
  state.counters["ratio_to_grep"] = best / grep;
  state.counters["peak_rss_growth_MiB"] = jprov::bench::PeakRssMiB() - rss_before;
  state.counters["file_MB"] = static_cast<double>(fs::file_size(pom)) / 1e6;
}
BENCHMARK(BM_MultilineGrep)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
