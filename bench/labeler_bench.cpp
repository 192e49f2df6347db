// AddLabels with 2,000 patterns over 10,000 names: one pass over all patterns against trying
// each compiled pattern in turn; both must give the same labels.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <sstream>

#include "dependency/labels/labeler.h"

namespace {
using jprov::dependency::labels::LabelerImpl;

struct Fixture {
  std::unique_ptr<LabelerImpl> l;
  std::vector<std::string> names;
};

// The static is built on the first call and shared by later ones; the fixed seed gives the same
// names on every run.
const Fixture& Get() {
  static const Fixture kF = [] {
    std::mt19937 rng(42);
    std::string list;
    const char* tlds[] = {"org", "com", "io", "net"};
    for (int i = 0; i < 2000; ++i) {
      // The index picks the pattern's shape and goes into its text, so all 2,000 patterns differ:
      // i = 5 gives ^com\.corp5\.(core|api|impl)$ and i = 6 gives lib6-[a-z]+.
      switch (i % 4) {
        case 0:
          list += '^';
          list += tlds[i % 3];
          list += "\\.vendor" + std::to_string(i) + "\\.";
          break;
        case 1:
          list += "^com\\.corp" + std::to_string(i) + "\\.(core|api|impl)$";
          break;
        case 2:
          list += "lib" + std::to_string(i) + "-[a-z]+";
          break;
        default:
          list += "^io\\.proj" + std::to_string(i) + "\\..*starter";
          break;
      }
      list += "\n";
    }
    std::istringstream in(list);
    auto items = jprov::dependency::labels::LoadDepLabelItems(
        in, jprov::dependency::labels::kOpenSourceLabel, std::nullopt);
    Fixture fx;
    fx.l = std::make_unique<LabelerImpl>(std::move(items).Value());
    for (int i = 0; i < 10000; ++i) {
      int k = static_cast<int>(rng() % 2400);  // some names match, most do not
      // For k = 6 this builds io.corp6.lib6-x, which contains text of the form lib6-[a-z]+; from k
      // = 2000 up, no pattern carries the number.
      std::string name = std::string(tlds[k % 4]) + (k % 2 ? ".vendor" : ".corp") +
                         std::to_string(k) + "." +
                         (k % 3 ? "core" : "lib" + std::to_string(k) + "-x");
      fx.names.push_back(std::move(name));
    }
    return fx;
  }();
  return kF;
}

double Run(bool one_pass, size_t* matched) {
  // Fetched before the clock starts, so building the fixture stays out of the measured time.
  const auto& f = Get();
  auto t0 = std::chrono::steady_clock::now();
  size_t open = 0;
  for (const auto& n : f.names) {
    auto labels = one_pass ? f.l->AddLabels(n, false) : f.l->AddLabelsEach(n, false);
    // Adds 1 when the first label is the open-source one; front() needs a non-empty label list.
    open += labels.front() == jprov::dependency::labels::kOpenSourceLabel;
  }
  *matched = open;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_AddLabels(benchmark::State& state) {
  // Full label lists are compared outside the timed loop, and a mismatch ends the benchmark before
  // any timing.
  const auto& f = Get();
  for (const auto& n : f.names) {
    if (f.l->AddLabels(n, false) != f.l->AddLabelsEach(n, false)) {
      state.SkipWithError("one-pass and per-pattern labels differ");
      return;
    }
  }
  size_t m1 = 0, m2 = 0;
  double each = 1e9, one = 1e9;
  for (auto _ : state) {
    // Each iteration times both ways, so the benchmark's own time is their sum; the separate
    // figures are the counters, each from its fastest run.
    one = std::min(one, Run(true, &m1));
    each = std::min(each, Run(false, &m2));
  }
  state.counters["one_pass_ms"] = one * 1000;
  state.counters["each_ms"] = each * 1000;
  // Above 1 means the single pass is faster: 500 ms against 100 ms gives 5.
  state.counters["speedup"] = each / one;
  state.counters["open_source_names"] = static_cast<double>(m1);
}
BENCHMARK(BM_AddLabels)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
