// The Maven and Gradle sources-download reports, parsed for the artifacts that had no sources:
// every artifact distinct, so de-duplication sees the whole list. Cost per artifact should stay
// flat from 1k to 16k artifacts (linear growth; the complexity fit says so).
#include <benchmark/benchmark.h>

#include <string>

#include "bldtool/gradle_resolver.h"
#include "bldtool/maven_resolver.h"

namespace {

std::string MavenReport(int n) {
  // Maven lists them on warning lines; 100 per line keeps each line well under 64 KiB.
  std::string out = "[INFO] Scanning for projects...\n";
  for (int i = 0; i < n; i += 100) {
    out += "[WARNING] The following artifacts could not be resolved: ";
    for (int k = i; k < i + 100 && k < n; ++k) {
      out += (k > i ? ", " : "") + std::string("org.bench.g") + std::to_string(k % 97) +
             ":artifact-" + std::to_string(k) + ":jar:sources:1." + std::to_string(k % 13) + ".0";
    }
    out += "\n";
  }
  return out;
}

std::string GradleReport(int n) {
  std::string out = "Processing project: app\n";
  for (int k = 0; k < n; ++k) {
    out += "Found 0 sources for org.bench.g" + std::to_string(k % 97) + ":module-" +
           std::to_string(k) + ":1." + std::to_string(k % 13) + ".0\n";
  }
  return out;
}

void BM_MavenUnresolvedSources(benchmark::State& state) {
  const std::string text = MavenReport(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto got = jprov::bldtool::ParseUnresolvedSources(text);
    if (got.artifacts.size() != static_cast<size_t>(state.range(0))) state.SkipWithError("count");
    benchmark::DoNotOptimize(got);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MavenUnresolvedSources)
    ->RangeMultiplier(2)
    ->Range(1 << 10, 1 << 14)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

void BM_GradleUnresolvedSources(benchmark::State& state) {
  const std::string text = GradleReport(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto got = jprov::bldtool::ParseUnresolvedSourcesForGradle(text);
    if (!got.Ok() || got.Value().size() != static_cast<size_t>(state.range(0)))
      state.SkipWithError("count");
    benchmark::DoNotOptimize(got);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_GradleUnresolvedSources)
    ->RangeMultiplier(2)
    ->Range(1 << 10, 1 << 14)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
