// Search over a generated tree of 100,000 files, against `find ROOT -type f` on the same tree.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bench/bench_util.h"
#include "search/file_search.h"

namespace {
namespace fs = std::filesystem;

// 10 top directories x 100 subdirectories x 100 files (half .java, half .xml).
const fs::path& Tree() {
  // The tree stays in the temporary directory between program runs, since creating it is slow. The
  // marker file tells a finished tree from one whose creation was cut short; the latter is deleted
  // and built again.
  static const fs::path kRoot = [] {
    fs::path r = fs::temp_directory_path() / "jprov-bench-tree-100k";
    if (!fs::exists(r / ".complete")) {
      fs::remove_all(r);
      for (int a = 0; a < 10; ++a)
        for (int b = 0; b < 100; ++b) {
          fs::path d = r / ("mod" + std::to_string(a)) / "src" / ("pkg" + std::to_string(b));
          fs::create_directories(d);
          for (int c = 0; c < 100; ++c) {
            // The unnamed stream creates an empty file and closes it at once. Odd numbers become
            // .java and even ones .xml, so each directory holds 50 of both.
            std::ofstream(d / ("File" + std::to_string(c) + (c % 2 ? ".java" : ".xml")));
          }
        }
      // Must come last, since its presence declares the tree complete. It also adds one regular
      // file to the tree.
      std::ofstream(r / ".complete");
    }
    return r;
  }();
  return kRoot;
}

void RunSearch(benchmark::State& state, jprov::search::SearchCriteria criteria,
               size_t want_files) {
  const std::string root = Tree().string();
  // find runs before the search, so its walks have already read the directories when the search is
  // timed.
  double find = jprov::bench::TimeCommand("find " + root + " -type f > /dev/null");
  jprov::search::FileSearcher s;
  s.root_path = root;
  s.stop_on_walk_error = true;
  double best = 1e9;
  int walks = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    jprov::search::SearchStats st;
    auto res = s.Search(criteria, &st);
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    // The number of files is checked in each iteration, so that a search which misses files is
    // reported as an error and not as a fast one.
    if (!res.err.Ok() || res.files.size() != want_files) state.SkipWithError("unexpected result");
    walks = st.walks;
    benchmark::DoNotOptimize(res);
  }
  state.counters["files"] = static_cast<double>(want_files);
  state.counters["walks"] = walks;
  state.counters["find_ms"] = find * 1000;
  state.counters["search_ms"] = best * 1000;
  state.counters["ratio_to_find"] = best / find;
}

void BM_SearchNoConstraints(benchmark::State& state) {
  RunSearch(state, {}, 100000 + 1);  // + the marker file
}
BENCHMARK(BM_SearchNoConstraints)->Unit(benchmark::kMillisecond)->Iterations(5);

// The glob selects the odd-numbered files: 10 x 100 x 50 = 50,000. The marker does not match it.
void BM_SearchConditionGlob(benchmark::State& state) { RunSearch(state, {{}, {"*.java"}}, 50000); }
BENCHMARK(BM_SearchConditionGlob)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
