// Idle resident memory of the provider after large requests: starts the built binary with the
// fake language server, measures VmRSS when idle at start, right after each large request, and
// after a few idle seconds. Run it against two binaries to compare (a baseline that keeps its
// peak, and one that gives memory back):
//   idle_rss <java-provider> <fake-jdtls home> [symbols=200000] [condition MiB=5]
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/harness.h"
#include "library.grpc.pb.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reads the VmRSS line of the process's status file, which is in kB. For 204800 kB atof stops at
// the unit and the result is 200 MiB. Returns -1 when the file or the line is not there, as after
// the process has ended.
double RssMiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return -1;
}

// Gives a call ten minutes from now. The deadline is an absolute time and a ClientContext serves
// one call only, so every call below makes its own context and sets this again.
void Deadline(grpc::ClientContext& c) { c.set_deadline(std::chrono::system_clock::now() + 600s); }

}  // namespace

// Returns 2 for wrong usage, 1 when the provider does not start listening or Init fails, and 0
// otherwise. A failed Evaluate is only printed.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: idle_rss <java-provider> <fake-jdtls home> [symbols] [condition MiB]\n";
    return 2;
  }
  const std::string binary = argv[1], fake = argv[2];
  const int symbols = argc > 3 ? std::atoi(argv[3]) : 200000;
  const int condition_mi_b = argc > 4 ? std::atoi(argv[4]) : 5;
  // Declared before the provider process and so destroyed after it: the directory outlives the
  // process that works in it.
  jprov::e2e::TempDir tmp;
  fs::path project = tmp.Path() / "app", ws = tmp.Path() / "ws";
  fs::create_directories(project / "src/main/java/org/example");
  fs::create_directories(ws);
  std::ofstream(project / "pom.xml") << "<project><modelVersion>4.0.0</modelVersion><groupId>g"
                                        "</groupId><artifactId>a</artifactId><version>1</version>"
                                        "</project>\n";
  std::string java_file = (project / "src/main/java/org/example/A.java").string();
  {
    // The inner block closes the stream, so the source is completely on disk before the provider
    // starts. The same holds for the symbol file below.
    std::ofstream java(java_file);
    java << "package org.example;\npublic class A {\n";
    for (int i = 0; i < 200; ++i) java << "  void m" << i << "() { System.out.println(" << i << "); }\n";
    java << "}\n";
  }
  std::string symbol_file = (tmp.Path() / "symbols.json").string();
  {
    std::ofstream out(symbol_file);
    out << "[";
    for (int i = 0; i < symbols; ++i) {
      int line = 2 + i % 200;
      out << (i ? "," : "") << R"({"name":"org.example.A.m)" << i << R"(","kind":6,"location":{"uri":"file://)"
          << java_file << R"(","range":{"start":{"line":)" << line << R"(,"character":2},"end":{"line":)"
          << line << R"(,"character":9}}}})";
    }
    out << "]";
  }
  // Two levels above the binary: /out/bin/java-provider gives /out.
  setenv("JPROV_BUILD_DIR", fs::path(binary).parent_path().parent_path().c_str(), 1);
  // TMPDIR and HOME point into the temporary directory, which keeps what the provider stores there
  // out of the user's own directories.
  jprov::e2e::ProviderProcess p({"-port", std::to_string(jprov::e2e::FreePort()), "-log-level", "4"},
                                {{"FAKE_JDTLS_SYMBOLS", symbol_file},
                                 {"TMPDIR", tmp.Path().string()},
                                 {"HOME", tmp.Path().string()}});
  if (!p.WaitListening()) return 1;
  auto stub = provider::ProviderService::NewStub(p.Channel());
  // Gives start-up work time to settle before the first reading.
  std::this_thread::sleep_for(1s);
  std::printf("idle at start:                    %7.1f MiB\n", RssMiB(p.Pid()));

  provider::Config cfg;
  cfg.set_location(project.string());
  cfg.set_analysismode("source-only");
  // The provider-specific part of the configuration is a protobuf message, filled here from JSON
  // text.
  std::string settings = R"({"lspServerPath":")" + fake + R"(/bin/jdtls","workspace":")" +
                         ws.string() + R"(","bundles":""})";
  (void)google::protobuf::util::JsonStringToMessage(settings, cfg.mutable_providerspecificconfig());
  provider::InitResponse init;
  {
    grpc::ClientContext c;
    Deadline(c);
    auto st = stub->Init(&c, cfg, &init);
    // A delivered answer can still carry a failure of its own, so both the gRPC status and the
    // flag in the response are tested.
    if (!st.ok() || !init.successful()) {
      std::cerr << "Init failed: " << st.error_message() << init.error() << "\n" << p.Output();
      return 1;
    }
  }
  {
    grpc::ClientContext c;
    Deadline(c);
    provider::PrepareRequest req;
    // The id handed out by Init has to go with each later request.
    req.set_id(init.id());
    provider::PrepareResponse resp;
    (void)stub->Prepare(&c, req, &resp);
  }
  std::this_thread::sleep_for(2s);
  std::printf("idle after Init:                  %7.1f MiB\n", RssMiB(p.Pid()));

  // Sends one condition and prints the provider's memory twice: directly after the answer, and
  // again after three idle seconds. The difference is what it has given back. The response held
  // here belongs to this process and does not show in either figure.
  auto evaluate = [&](const std::string& condition, const char* name) {
    grpc::ClientContext c;
    Deadline(c);
    provider::EvaluateRequest req;
    req.set_id(init.id());
    req.set_cap("referenced");
    req.set_conditioninfo(condition);
    provider::EvaluateResponse resp;
    auto begin = std::chrono::steady_clock::now();
    auto st = stub->Evaluate(&c, req, &resp);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // The temporary string behind c_str() lives until the end of the whole printf statement, so
    // the pointer stays valid during the call.
    std::printf("%-22s %s, %d incidents, %.1f s\n", name,
                st.ok() ? (resp.successful() ? "ok" : resp.error().substr(0, 60).c_str())
                        : st.error_message().c_str(),
                resp.response().incidentcontexts_size(), secs);
    std::printf("  right after the answer:         %7.1f MiB\n", RssMiB(p.Pid()));
    std::this_thread::sleep_for(3s);
    std::printf("  idle 3 s later:                 %7.1f MiB\n", RssMiB(p.Pid()));
  };
  evaluate("referenced:\n  pattern: org.example.A.m*\n  location: method\n",
           "many incidents:");
  // The second request is large itself, where the first has a large answer. Its paths name files
  // that were not created in the project.
  std::string big = "referenced:\n  pattern: org.example.A.m1\n  location: method\n  filepaths:\n";
  // The shift turns MiB into bytes: 5 becomes 5,242,880. The text grows with every line, so using
  // its size as the number makes each path different.
  while (big.size() < static_cast<size_t>(condition_mi_b) << 20)
    big += "    - src/main/java/org/example/NoSuch" + std::to_string(big.size()) + ".java\n";
  evaluate(big, "large condition:");
  return 0;
}
