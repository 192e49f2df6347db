// Reading a dependency:tree output of 20,000 tree lines across 50 modules, with checksum lookups
// in a generated local repository, against reading the same text line by line. The half-size
// run (25 modules) shows the cost growing linearly with the output.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bldtool/maven_tree.h"
#include "core/fs.h"

namespace {
namespace fs = std::filesystem;

constexpr int kLinesPerModule = 400;
constexpr int kArtifacts = 2000;

struct Fixture {
  explicit Fixture(int modules);
  Fixture(const Fixture&) = delete;
  std::string repo;
  std::string output;
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(repo, ec);
  }
};

std::string Coords(int i) {
  return "org.bench.g" + std::to_string(i % 97) + ":artifact-" + std::to_string(i) + ":jar:1." +
         std::to_string(i % 13) + ".0";
}

Fixture::Fixture(int modules) {
  repo = jprov::core::MkdirTemp("", "jprov-bench-repo-*").Value();
  // Half of the artifacts have a pom checksum, a quarter only a jar checksum, a quarter none.
  for (int i = 0; i < kArtifacts; ++i) {
    if (i % 4 == 3) continue;
    std::string dir = repo + "/org/bench/g" + std::to_string(i % 97) + "/artifact-" +
                      std::to_string(i) + "/1." + std::to_string(i % 13) + ".0";
    fs::create_directories(dir);
    std::string base =
        dir + "/artifact-" + std::to_string(i) + "-1." + std::to_string(i % 13) + ".0";
    std::ofstream(base + (i % 4 == 2 ? ".jar.sha1" : ".pom.sha1"))
        << "0123456789abcdef0123456789abcdef" << i << "  artifact.pom\n";
  }
  std::string& out = output;
  out += "[INFO] Scanning for projects...\n";
  int n = 0;
  for (int m = 0; m < modules; ++m) {
    out += "[INFO] \n[INFO] ------------------< org.bench:module-" + std::to_string(m) +
           " >------------------\n[INFO] Building module-" + std::to_string(m) + " 1.0\n";
    out += "[INFO] --- maven-dependency-plugin:3.5.0:tree (default-cli) @ module-" +
           std::to_string(m) + " ---\n";
    out += "[INFO] org.bench:module-" + std::to_string(m) + ":jar:1.0\n";
    for (int l = 0; l < kLinesPerModule; ++l, ++n) {
      int art = (n * 7919) % kArtifacts;
      const char* prefix = l % 8 == 0 ? "+- " : l % 8 < 5 ? "|  +- " : "|  |  \\- ";
      if (l == kLinesPerModule - 1) prefix = "\\- ";
      out += std::string("[INFO] ") + prefix + Coords(art) + (l % 5 == 0 ? ":test" : ":compile") +
             "\n";
    }
  }
  out += "[INFO] ------------------------------------------------------------------------\n";
  out += "[INFO] BUILD SUCCESS\n";
}

const Fixture& Get(int modules) {
  static const Fixture kHalf(25);
  static const Fixture kFull(50);
  return modules == 25 ? kHalf : kFull;
}

void BM_ReadLines(benchmark::State& state) {
  const auto& f = Get(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::istringstream in(f.output);
    size_t bytes = 0;
    for (std::string line; std::getline(in, line);) bytes += line.size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadLines)->Arg(50)->Arg(25)->Unit(benchmark::kMillisecond);

void BM_ParseDependencyTree(benchmark::State& state) {
  const auto& f = Get(static_cast<int>(state.range(0)));
  size_t deps = 0;
  for (auto _ : state) {
    auto lines = jprov::bldtool::SplitLines(f.output);
    auto trees = jprov::bldtool::ExtractSubmoduleTrees(lines);
    // One parser per listing, as a real run makes: checksum files are read afresh.
    jprov::bldtool::MavenDepParser parser(jprov::core::Logger(), nullptr, f.repo, "/p/pom.xml");
    deps = 0;
    for (const auto& tree : trees) {
      auto items = parser.ParseMavenDepLines(tree);
      if (!items.Ok()) state.SkipWithError(items.Error().Message().c_str());
      for (const auto& i : items.Value()) deps += 1 + i.added_deps.size();
    }
  }
  state.counters["deps"] = static_cast<double>(deps);
}
BENCHMARK(BM_ParseDependencyTree)->Arg(50)->Arg(25)->Unit(benchmark::kMillisecond);

// The floor set by the records themselves: a copy of the parsed result allocates the same
// strings and lists that parsing must build, and shares the same details, with no parsing and
// no file access.
void BM_CopyParsedRecords(benchmark::State& state) {
  const auto& f = Get(static_cast<int>(state.range(0)));
  auto lines = jprov::bldtool::SplitLines(f.output);
  auto trees = jprov::bldtool::ExtractSubmoduleTrees(lines);
  jprov::bldtool::MavenDepParser parser(jprov::core::Logger(), nullptr, f.repo, "/p/pom.xml");
  std::vector<std::vector<jprov::provider::DepDAGItem>> parsed;
  for (const auto& tree : trees) parsed.push_back(parser.ParseMavenDepLines(tree).Value());
  for (auto _ : state) {
    auto copy = parsed;
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyParsedRecords)->Arg(50)->Unit(benchmark::kMillisecond);

// The floor set by the file system: one open (and read, when it exists) of every checksum path
// a listing tries, as a parser does once per artifact.
void BM_ChecksumFilesOnly(benchmark::State& state) {
  const auto& f = Get(static_cast<int>(state.range(0)));
  std::vector<std::string> paths;
  for (int i = 0; i < kArtifacts; ++i) {
    std::string base = f.repo + "/org/bench/g" + std::to_string(i % 97) + "/artifact-" +
                       std::to_string(i) + "/1." + std::to_string(i % 13) + ".0/artifact-" +
                       std::to_string(i) + "-1." + std::to_string(i % 13) + ".0";
    paths.push_back(base + ".pom.sha1");
    if (i % 4 >= 2) paths.push_back(base + ".jar.sha1");
  }
  for (auto _ : state) {
    size_t bytes = 0;
    for (const auto& p : paths) {
      auto content = jprov::core::ReadFile(p);
      if (content.Ok()) bytes += content.Value().size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ChecksumFilesOnly)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
