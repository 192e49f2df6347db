// The transport's hot paths:
//  - reading one framed "workspace/executeCommand" result of 50,000 workspace symbols (~10 MB)
//    and decoding it into WorkspaceSymbol records, against a bare nlohmann::json::parse of the
//    same body (time), and its peak heap use against the body size;
//  - round trips of small calls between two connections over a socketpair.
// Build with -DBENCH=ON -DCMAKE_BUILD_TYPE=Release; run bench/jsonrpc2_bench.
#include <malloc.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "jsonrpc2/conn.h"
#include "jsonrpc2/frame.h"
#include "jsonrpc2/json.h"
#include "lsp/protocol/workspace_symbol.h"

// ---- heap accounting (only while g_track is set) ----
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// These are constant-initialised, so the operators below can use them even for allocations made
// before main. They are atomic because any thread may allocate.
std::atomic<bool> g_track{false};
std::atomic<int64_t> g_current{0};
std::atomic<int64_t> g_peak{0};

// Counts the usable size of the block, which can be larger than the size asked for. fetch_add
// returns the old total, so the size is added once more to get the new one.
void NoteAlloc(void* p) {
  if (!p || !g_track.load(std::memory_order_relaxed)) return;
  int64_t now = g_current.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load();
  // Raises the peak without a lock. When another thread changes it first, the failed exchange
  // loads the new value into peak, and the loop ends once that is at least now.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
// Has to run before the block is freed, since its size is read from the live block. A block
// allocated before tracking began is still subtracted when freed during it, so the total can fall
// below zero and is signed.
void NoteFree(void* p) {
  if (!p || !g_track.load(std::memory_order_relaxed)) return;
  g_current.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
}
}  // namespace

// Replaces the operator for the whole program, so allocations inside the libraries that use new
// are counted too; direct malloc calls are not. Zero bytes become one because new must not return
// null, which malloc(0) may do.
void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  NoteAlloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  NoteFree(p);
  std::free(p);
}
// The sized form is replaced as well, so that both ways of deleting count the block.
void operator delete(void* p, size_t) noexcept {
  NoteFree(p);
  std::free(p);
}

namespace {

using namespace jprov;
using core::Context;

// One symbol as the rule-entry bundle returns it (about 200 bytes).
std::string SymbolJson(int i) {
  std::string pkg = "com.example.m" + std::to_string(i % 97);
  std::string cls = "Class" + std::to_string(i % 1931);
  nlohmann::json s = {
      {"name", "method" + std::to_string(i)},
      {"kind", 6},
      {"location",
       {{"uri", "file:///home/user/app/src/main/java/com/example/m" + std::to_string(i % 97) + "/" +
                    cls + ".java"},
        {"range",
         {{"start", {{"line", i % 4000}, {"character", 8}}},
          {"end", {{"line", i % 4000}, {"character", 42}}}}}}},
      {"containerName", pkg + "." + cls},
  };
  return s.dump();
}

// The framed response: header and body.
struct Frame {
  std::string body;
  std::string bytes;
};

// Built on first use and then shared by the benchmarks. Callers that measure should fetch it
// before they start measuring.
const Frame& BigFrame() {
  static const Frame kF = [] {
    Frame fr;
    std::string result = "[";
    for (int i = 0; i < 50000; ++i) {
      if (i) result.push_back(',');
      result += SymbolJson(i);
    }
    result.push_back(']');
    // BM_CallWithLargeResult cuts the result back out of this body by the length of the text in
    // front of it, so both places must change together.
    fr.body = R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}";
    // Content-Length counts the bytes of the body only, without the header and the blank line.
    fr.bytes = "Content-Length: " + std::to_string(fr.body.size()) + "\r\n\r\n" + fr.body;
    return fr;
  }();
  return kF;
}

// Serves a string as an incoming stream and reports end of file once it is used up. Writes are
// accepted in full and dropped.
class MemStream : public jsonrpc2::Stream {
 public:
  explicit MemStream(const std::string& in) : in_(in) {}
  jsonrpc2::IOResult Read(char* buf, size_t size) override {
    jsonrpc2::IOResult r;
    if (pos_ >= in_.size()) {
      r.err = jsonrpc2::ErrEOF();
      return r;
    }
    r.n = std::min(size, in_.size() - pos_);
    std::memcpy(buf, in_.data() + pos_, r.n);
    pos_ += r.n;
    return r;
  }
  jsonrpc2::IOResult Write(std::string_view d) override { return {d.size(), core::Error()}; }
  core::Error Close() override { return core::Error(); }

 private:
  // A reference, so that no second copy of the 10 MB adds to the measured heap. The string must
  // outlive the stream.
  const std::string& in_;
  size_t pos_ = 0;
};

// Read the frame and decode the result into records: what a rule query does with the answer.
size_t ReadAndDecode(const std::string& bytes) {
  auto reader = jsonrpc2::HeaderFramer()->NewReader(std::make_shared<MemStream>(bytes));
  auto r = reader->Read(Context::Background());
  if (r.err) std::abort();
  std::vector<lsp::protocol::WorkspaceSymbol> syms;
  if (lsp::protocol::UnmarshalValidated(std::get<jsonrpc2::Response>(r.msg).result.View(), syms))
    std::abort();
  return syms.size();
}

void BM_BareParse(benchmark::State& state) {
  const auto& f = BigFrame();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(f.body);
    benchmark::DoNotOptimize(j);
  }
  // Both time benchmarks count the body size, not the frame size, so their byte rates can be
  // compared directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);

void BM_ReadFrameAndDecodeSymbols(benchmark::State& state) {
  const auto& f = BigFrame();
  for (auto _ : state) benchmark::DoNotOptimize(ReadAndDecode(f.bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
}
BENCHMARK(BM_ReadFrameAndDecodeSymbols)->Unit(benchmark::kMillisecond);

// Peak heap during one run, as a multiple of the body size.
template <class F>
double PeakRatio(F&& f) {
  // Fetched before tracking starts; otherwise building the frame would count as part of the first
  // measurement.
  const auto& fr = BigFrame();
  g_current = 0;
  g_peak = 0;
  g_track = true;
  // The work and the release of its result both happen inside f, while tracking is still on.
  f();
  g_track = false;
  return static_cast<double>(g_peak.load()) / static_cast<double>(fr.body.size());
}

void BM_PeakMemory(benchmark::State& state) {
  const auto& f = BigFrame();
  double bare = 0, ours = 0;
  for (auto _ : state) {
    bare = PeakRatio([&] { benchmark::DoNotOptimize(nlohmann::json::parse(f.body)); });
    ours = PeakRatio([&] { benchmark::DoNotOptimize(ReadAndDecode(f.bytes)); });
  }
  state.counters["body_MB"] = static_cast<double>(f.body.size()) / 1e6;
  state.counters["bare_parse_peak_x"] = bare;
  state.counters["read_decode_peak_x"] = ours;
}
BENCHMARK(BM_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same answer through a real connection: a peer writes the frame on a socketpair.
void BM_CallWithLargeResult(benchmark::State& state) {
  const auto& f = BigFrame();
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv)) std::abort();
  // Hands out a stream that is already connected, so that Dial can set up a connection on one end
  // of the socketpair.
  struct Fixed : jsonrpc2::Dialer {
    std::shared_ptr<jsonrpc2::Stream> s;
    core::Result<std::shared_ptr<jsonrpc2::Stream>> Dial(const Context&) override { return s; }
  };
  Fixed client, server;
  client.s = std::make_shared<jsonrpc2::FdStream>(sv[0], "client");
  server.s = std::make_shared<jsonrpc2::FdStream>(sv[1], "server");
  // The server answers every call with the same 10 MB result.
  constexpr std::string_view kPrefix = R"({"jsonrpc":"2.0","id":1,"result":)";
  // Drops the 33 characters of the prefix and the closing brace of the envelope, which leaves the
  // array alone.
  jsonrpc2::RawJSON result(std::string(
      std::string_view(f.body).substr(kPrefix.size(), f.body.size() - kPrefix.size() - 1)));
  jsonrpc2::ConnectionOptions sopts;
  // The handler refers to result without copying it, so result must live as long as the server
  // connection can still be asked.
  sopts.handler = jsonrpc2::HandlerFunc(
      [&](const Context&, const jsonrpc2::Request&) { return jsonrpc2::Reply::Value(result); });
  jsonrpc2::ConnectionOptions copts;
  auto sconn = jsonrpc2::Dial(Context::Background(), server, sopts).Value();
  auto cconn = jsonrpc2::Dial(Context::Background(), client, copts).Value();
  for (auto _ : state) {
    std::vector<lsp::protocol::WorkspaceSymbol> syms;
    auto call = cconn->Call(Context::Background(), "workspace/executeCommand", jsonrpc2::RawJSON());
    // Counting the records makes sure that a whole answer was decoded, not just that the call
    // returned without an error.
    if (jsonrpc2::Await(*call, Context::Background(), &syms) || syms.size() != 50000) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
  (void)cconn->Close();
  (void)sconn->Close();
}
BENCHMARK(BM_CallWithLargeResult)->Unit(benchmark::kMillisecond)->UseRealTime();

// Measures the fixed cost of a call: the server sends the parameters straight back, so there is
// next to no work besides framing, sending and matching the reply.
void BM_SmallCallRoundTrip(benchmark::State& state) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv)) std::abort();
  struct Fixed : jsonrpc2::Dialer {
    std::shared_ptr<jsonrpc2::Stream> s;
    core::Result<std::shared_ptr<jsonrpc2::Stream>> Dial(const Context&) override { return s; }
  };
  Fixed client, server;
  client.s = std::make_shared<jsonrpc2::FdStream>(sv[0], "client");
  server.s = std::make_shared<jsonrpc2::FdStream>(sv[1], "server");
  jsonrpc2::ConnectionOptions sopts;
  sopts.handler = jsonrpc2::HandlerFunc(
      [](const Context&, const jsonrpc2::Request& r) { return jsonrpc2::Reply::Value(r.params); });
  jsonrpc2::ConnectionOptions copts;
  auto sconn = jsonrpc2::Dial(Context::Background(), server, sopts).Value();
  auto cconn = jsonrpc2::Dial(Context::Background(), client, copts).Value();
  nlohmann::json params = {{"textDocument", {{"uri", "file:///a/B.java"}}},
                           {"position", {{"line", 10}, {"character", 4}}}};
  for (auto _ : state) {
    nlohmann::json got;
    auto call = cconn->Call(Context::Background(), "echo", jsonrpc2::Marshal(params));
    if (jsonrpc2::Await(*call, Context::Background(), &got)) std::abort();
  }
  // One item is one round trip, so the reported rate is calls per second.
  state.SetItemsProcessed(state.iterations());
  (void)cconn->Close();
  (void)sconn->Close();
}
// Wall time is used because the benchmark thread spends part of each call waiting for the other
// side, which its own CPU time would not show.
BENCHMARK(BM_SmallCallRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
