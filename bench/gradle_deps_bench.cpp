// Parsing a Gradle `dependencies` report of 50,000 lines (10 configurations x 5,000 tree lines,
// nested up to four levels, with "->" selections and "(*)" repeats) against reading the same
// text line by line, and against copying the parsed records (what building them costs at least).
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "bldtool/gradle.h"
#include "bldtool/maven_tree.h"

namespace {

constexpr int kConfigurations = 10;
constexpr int kLinesPerConfiguration = 5000;

std::string MakeReport() {
  std::string out =
      "> Task :dependencies\n\n------------------------------------------------\n"
      "Root project\n------------------------------------------------\n\n";
  int n = 0;
  for (int c = 0; c < kConfigurations; ++c) {
    out += "configuration" + std::to_string(c) + " - Configuration number " + std::to_string(c) +
           ".\n";
    for (int l = 0; l < kLinesPerConfiguration; ++l, ++n) {
      // Depth 0 every fifth line, then one to four levels below it.
      int depth = l % 5;
      std::string prefix;
      for (int d = 0; d < depth; ++d) prefix += "|    ";
      prefix += (l % 7 == 0) ? "\\--- " : "+--- ";
      std::string coords = "org.bench.g" + std::to_string(n % 97) + ":artifact-" +
                           std::to_string(n % 3001) + ":" + std::to_string(1 + n % 9) + "." +
                           std::to_string(n % 13) + ".0";
      if (n % 11 == 0) coords += " -> 2.0.0";
      if (n % 17 == 0) coords += " (*)";
      out += prefix + coords + "\n";
    }
    out += "\n";
  }
  out += "BUILD SUCCESSFUL in 2s\n";
  return out;
}

const std::string& Report() {
  static const std::string kText = MakeReport();
  return kText;
}

void BM_ReadLines(benchmark::State& state) {
  for (auto _ : state) {
    std::istringstream in(Report());
    size_t bytes = 0;
    for (std::string line; std::getline(in, line);) bytes += line.size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadLines)->Unit(benchmark::kMillisecond);

void BM_ParseGradleReport(benchmark::State& state) {
  size_t items = 0;
  for (auto _ : state) {
    auto parsed = jprov::bldtool::ParseGradleDependencyOutput(jprov::bldtool::SplitLines(Report()));
    items = parsed.size();
    benchmark::DoNotOptimize(parsed.data());
  }
  state.counters["topLevel"] = static_cast<double>(items);
}
BENCHMARK(BM_ParseGradleReport)->Unit(benchmark::kMillisecond);

// The floor set by the records themselves: a deep copy of the parsed result allocates the same
// strings and lists that parsing must build, with no parsing.
void BM_CopyParsedRecords(benchmark::State& state) {
  auto parsed = jprov::bldtool::ParseGradleDependencyOutput(jprov::bldtool::SplitLines(Report()));
  for (auto _ : state) {
    auto copy = parsed;
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyParsedRecords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
