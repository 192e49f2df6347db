// Evaluate of a rule whose answer is many symbols spread over many source files, against a
// pipe-mode peer of our own (a connection on the other end of a socketpair that answers every
// call with a prepared result), so that only our side is measured: reading and decoding the
// answer, resolving each file's URI and package, building the incidents.
//
// The floor is what any implementation must do: parse the answer's JSON once (nlohmann) and
// read each source file once. Counters:
//   floor_ms        that floor, best of 3
//   ratio_to_floor  Evaluate's time per call / floor (goal: at most 2)
// BM_Evaluate/50000 and /500000 use the same 2,000 files; their times show how the cost grows
// with the number of symbols.
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/fs.h"
#include "core/uri.h"
#include "java/service_client.h"
#include "jsonrpc2/conn.h"
#include "jsonrpc2/json.h"

namespace jprov {
namespace {

using core::Context;
namespace fs = std::filesystem;

constexpr int kFiles = 2000;

struct Fixture {
  std::string root;
  std::vector<std::string> files;
  std::map<int, std::string> answers;  // symbols -> result JSON
};

Fixture& Data() {
  static Fixture* f = [] {
    auto* f = new Fixture;
    auto dir = core::MkdirTemp("", "jprov-evaluate-bench-*");
    if (!dir.Ok()) std::abort();
    f->root = dir.Value();
    for (int i = 0; i < kFiles; ++i) {
      std::string pkg = "org.example.p" + std::to_string(i % 50);
      std::string path = f->root + "/src/main/java/org/example/p" + std::to_string(i % 50) + "/C" +
                         std::to_string(i) + ".java";
      fs::create_directories(fs::path(path).parent_path());
      std::ofstream out(path);
      out << "/*\n * Licence header of a generated benchmark source file.\n */\npackage " << pkg
          << ";\n\nimport java.util.List;\n\npublic class C" << i << " {\n";
      for (int m = 0; m < 40; ++m)
        out << "  void m" << m << "() { System.out.println(" << m << "); }\n";
      out << "}\n";
      f->files.push_back(path);
    }
    return f;
  }();
  return *f;
}

const std::string& Answer(int symbols) {
  Fixture& f = Data();
  auto it = f.answers.find(symbols);
  if (it != f.answers.end()) return it->second;
  std::string s = "[";
  for (int k = 0; k < symbols; ++k) {
    int file = k % kFiles;
    int line = 10 + (k / kFiles) % 40;
    if (k) s += ',';
    s += R"({"name":"java.io.PrintStream.println","kind":6,"containerName":"C)" +
         std::to_string(file) + R"(","location":{"uri":")" + core::FileURI(f.files[file]) +
         R"(","range":{"start":{"line":)" + std::to_string(line) +
         R"(,"character":14},"end":{"line":)" + std::to_string(line) + R"(,"character":40}}}})";
  }
  s += "]";
  return f.answers.emplace(symbols, std::move(s)).first->second;
}

// The floor: one parse of the answer, one read of every file.
double FloorSeconds(const std::string& body) {
  double best = 1e9;
  for (int rep = 0; rep < 3; ++rep) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(nlohmann::json::parse(body));
    for (const auto& p : Data().files) benchmark::DoNotOptimize(core::ReadFile(p));
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

struct FixedDialer : jsonrpc2::Dialer {
  std::shared_ptr<jsonrpc2::Stream> s;
  core::Result<std::shared_ptr<jsonrpc2::Stream>> Dial(const Context&) override { return s; }
};

void RunEvaluate(benchmark::State& state, const std::string& condition_extra) {
  const int symbols = static_cast<int>(state.range(0));
  const std::string& body = Answer(symbols);
  jsonrpc2::RawJSON result(body);

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv)) std::abort();
  FixedDialer client, server;
  client.s = std::make_shared<jsonrpc2::FdStream>(sv[0], "client");
  server.s = std::make_shared<jsonrpc2::FdStream>(sv[1], "server");
  jsonrpc2::ConnectionOptions sopts;
  sopts.handler = jsonrpc2::HandlerFunc(
      [&](const Context&, const jsonrpc2::Request&) { return jsonrpc2::Reply::Value(result); });
  jsonrpc2::ConnectionOptions copts;
  auto sconn = jsonrpc2::Dial(Context::Background(), server, sopts).Value();
  auto cconn = jsonrpc2::Dial(Context::Background(), client, copts).Value();

  java::JavaServiceClient c;
  c.rpc = cconn;
  c.config.location = Data().root;
  c.config.analysis_mode = "full";
  c.workspace = Data().root;
  const std::string cond =
      "referenced:\n  pattern: java.io.PrintStream.println\n  location: method_call\n" +
      condition_extra;

  const double floor = FloorSeconds(body);
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = c.Evaluate(Context::Background(), "referenced", cond);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r.Ok() || r->incidents.size() != static_cast<size_t>(symbols)) std::abort();
  }
  state.counters["floor_ms"] = floor * 1e3;
  state.counters["ratio_to_floor"] = total / static_cast<double>(state.iterations()) / floor;
  state.SetItemsProcessed(state.iterations() * symbols);
  (void)cconn->Close();
  (void)sconn->Close();
}

void BM_Evaluate(benchmark::State& state) { RunEvaluate(state, ""); }
BENCHMARK(BM_Evaluate)->Arg(50000)->Arg(500000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with a path scope: the file search runs beside the query.
void BM_EvaluateScoped(benchmark::State& state) {
  RunEvaluate(state, "template:\n  trelvane.io/path-scope:\n    filepaths: [\"" + Data().root +
                         "/src\"]\n");
}
BENCHMARK(BM_EvaluateScoped)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace jprov

BENCHMARK_MAIN();
