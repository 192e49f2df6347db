// The end-to-end rows of the performance table, over the built binary through gRPC:
//   - Evaluate of a TYPE condition over a Maven project of 2,000 files, answered by a pipe-mode
//     peer of ours (a JSON-RPC server on a Unix socket): peak memory against the size of the
//     peer's answer, time growth from 50k to 200k symbols, time against a floor (one JSON parse
//     of the answer plus one read of every file), 8 Evaluates on 4 clients at once against one
//     after another;
//   - GetDependencies with a stand-in `mvn` printing a dependency:tree of 50 modules: answered
//     from the cache against a trivial gRPC server sending the same answer, and the first call
//     (the tool's own run subtracted) against reading the output line by line;
//   - resident memory right after start.
// Every answer is checked (incidents: URI, line, code location, kind, name, package; the
// dependency list and tree against the tree lines of the output); a wrong answer prints no
// figure and makes the program fail. A call's time is the provider's: from sending the request
// to the answer's last byte; the client's parse of the answer and the checks come after it.
//   provider_table <java-provider> [rounds=3] [symbols]
// symbols > 0: only `rounds` Evaluates of that many symbols, each timed, the provider's pid
// printed first (for a profile: perf record -a, then perf report --pid; or a wrapper script
// that starts the provider under valgrind --tool=massif); -1: the GetDependencies rows only.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/uri.h"
#include "e2e/harness.h"
#include "jsonrpc2/conn.h"
#include "jsonrpc2/stream.h"
#include "library.grpc.pb.h"

namespace fs = std::filesystem;
namespace core = jprov::core;
namespace jsonrpc2 = jprov::jsonrpc2;
using namespace std::chrono_literals;

namespace {

constexpr int kFiles = 2000;
constexpr int kModules = 50;
constexpr int kTreeLinesPerModule = 400;
constexpr int kArtifacts = 2000;

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "WRONG ANSWER: %s\n", why.c_str());
  std::exit(1);
}

double StatusMiB(int pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
  return -1;
}

// CPU seconds a process has used (user and system, all its threads) and its page faults.
struct ProcessCost {
  double cpu_secs = 0;
  double faults = 0;
};

ProcessCost CostOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  ProcessCost c;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 10) c.faults = std::stod(field);
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  c.cpu_secs = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return c;
}

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Project {
  fs::path root;
  std::vector<std::string> files;
  std::vector<std::string> packages;
  std::map<int, std::string> answers;  // symbols -> JSON text
};

int LineOf(int k) { return 8 + (k / kFiles) % 40; }
int FileOf(int k) { return (k * 7) % kFiles; }
std::string NameOf(int k) { return "org.example.T" + std::to_string(k % 977); }

void MakeProject(Project& p) {
  fs::create_directories(p.root);
  std::ofstream(p.root / "pom.xml") << "<project><modelVersion>4.0.0</modelVersion><groupId>org."
                                       "bench</groupId><artifactId>app</artifactId><version>1"
                                       "</version></project>\n";
  for (int i = 0; i < kFiles; ++i) {
    std::string pkg = "org.example.p" + std::to_string(i % 50);
    fs::path f = p.root / "src/main/java/org/example" / ("p" + std::to_string(i % 50)) /
                 ("C" + std::to_string(i) + ".java");
    fs::create_directories(f.parent_path());
    std::ofstream out(f);
    out << "/*\n * Licence header of a generated source file.\n */\npackage " << pkg
        << ";\n\nimport java.util.List;\n\npublic class C" << i << " {\n";
    for (int m = 0; m < 40; ++m) out << "  List<String> f" << m << " = null;\n";
    out << "}\n";
    p.files.push_back(f.string());
    p.packages.push_back(pkg);
  }
}

const std::string& Answer(Project& p, int symbols) {
  auto it = p.answers.find(symbols);
  if (it != p.answers.end()) return it->second;
  std::string s = "[";
  for (int k = 0; k < symbols; ++k) {
    int file = FileOf(k), line = LineOf(k);
    if (k) s += ',';
    s += R"({"name":")" + NameOf(k) + R"(","kind":5,"containerName":"C)" + std::to_string(file) +
         R"(","location":{"uri":")" + core::FileURI(p.files[file]) +
         R"(","range":{"start":{"line":)" + std::to_string(line) +
         R"(,"character":2},"end":{"line":)" + std::to_string(line) + R"(,"character":14}}}})";
  }
  s += "]";
  return p.answers.emplace(symbols, std::move(s)).first->second;
}

// The pipe-mode peer: every connection gets a JSON-RPC connection whose rule queries are
// answered with the prepared symbols named by the query ("bench.n<count>").
class Peer {
 public:
  Peer(std::string path, Project& p) : path_(std::move(path)), p_(p) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) || ::listen(fd_, 16)) {
      std::perror("peer");
      std::exit(2);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~Peer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (auto& c : conns_) (void)c->Close();
  }
  void Prepare(int symbols) { raw_.emplace(symbols, jsonrpc2::RawJSON(Answer(p_, symbols))); }

 private:
  struct FixedDialer : jsonrpc2::Dialer {
    std::shared_ptr<jsonrpc2::Stream> s;
    core::Result<std::shared_ptr<jsonrpc2::Stream>> Dial(const core::Context&) override { return s; }
  };
  void Serve() {
    for (;;) {
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      FixedDialer d;
      d.s = std::make_shared<jsonrpc2::FdStream>(fd, "peer");
      jsonrpc2::ConnectionOptions o;
      o.handler = jsonrpc2::HandlerFunc([this](const core::Context&, const jsonrpc2::Request& r) {
        if (r.method != "workspace/executeCommand") return jsonrpc2::Reply::Value(jsonrpc2::RawJSON("null"));
        std::string params = r.params.Str();
        size_t at = params.find("bench.n");
        int n = at == std::string::npos ? 0 : std::atoi(params.c_str() + at + 7);
        auto it = raw_.find(n);
        return jsonrpc2::Reply::Value(it == raw_.end() ? jsonrpc2::RawJSON("[]") : it->second);
      });
      auto c = jsonrpc2::Dial(core::Context::Background(), d, o);
      if (c.Ok()) conns_.push_back(c.Value());
    }
  }
  std::string path_;
  Project& p_;
  int fd_;
  std::thread thread_;
  std::map<int, jsonrpc2::RawJSON> raw_;
  std::vector<std::shared_ptr<jsonrpc2::Connection>> conns_;
};

std::string Slurp(const std::string& p);

// The provider serves TLS here: its plain port caps messages at 8 MiB, below these answers.
std::shared_ptr<grpc::Channel> TlsChannel(int port, const std::string& cert) {
  grpc::SslCredentialsOptions opts;
  opts.pem_root_certs = Slurp(cert);
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(-1);
  args.SetMaxReceiveMessageSize(-1);
  args.SetSslTargetNameOverride("localhost");
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(opts),
                                   args);
}

std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Deadline(grpc::ClientContext& c) { c.set_deadline(std::chrono::system_clock::now() + 900s); }

int64_t InitClient(::provider::ProviderService::Stub& stub, const Project& p,
                   const std::string& pipe, const std::string& repo_settings) {
  grpc::ClientContext c;
  Deadline(c);
  ::provider::Config cfg;
  cfg.set_location(p.root.string());
  cfg.set_analysismode("source-only");
  cfg.set_languageserverpipe(pipe);
  std::string settings = R"({"mavenSettingsFile":")" + repo_settings + R"("})";
  (void)google::protobuf::util::JsonStringToMessage(settings, cfg.mutable_providerspecificconfig());
  ::provider::InitResponse r;
  auto st = stub.Init(&c, cfg, &r);
  if (!st.ok() || !r.successful()) Fail("Init: " + st.error_message() + r.error());
  return r.id();
}

double Best(int n, const std::function<double()>& f);

// What the client itself spends on an answer: its protobuf parse of the answer's bytes. It is
// none of the provider's work, so no timed call counts it; it is measured apart for the table.
struct ClientSide {
  size_t bytes = 0;
  double parse_secs = 0;
};

// The provider's time for one unary call: from sending the request until the last byte of the
// answer has arrived, into `bytes`. Parsing them is the client's work, done apart (ParseAnswer).
double TimedCall(const std::shared_ptr<grpc::Channel>& ch, const std::string& method,
                 const google::protobuf::Message& req, std::string* bytes) {
  grpc::GenericStub stub(ch);
  grpc::ClientContext c;
  Deadline(c);
  std::string req_bytes;
  if (!req.SerializeToString(&req_bytes)) Fail(method + ": request does not serialise");
  grpc::Slice slice(req_bytes);
  grpc::ByteBuffer request(&slice, 1), answer;
  std::promise<grpc::Status> done;
  auto t0 = Clock::now();
  stub.UnaryCall(&c, "/provider.ProviderService/" + method, grpc::StubOptions(), &request, &answer,
                 [&](const grpc::Status& st) { done.set_value(st); });
  grpc::Status st = done.get_future().get();
  double secs = Since(t0);
  if (!st.ok()) Fail(method + ": " + st.error_message());
  std::vector<grpc::Slice> slices;
  if (!answer.Dump(&slices).ok()) Fail(method + ": answer unreadable");
  bytes->clear();
  bytes->reserve(answer.Length());
  for (const auto& sl : slices) bytes->append(reinterpret_cast<const char*>(sl.begin()), sl.size());
  return secs;
}

void ParseAnswer(const std::string& bytes, google::protobuf::Message* resp,
                 ClientSide* client = nullptr) {
  auto t0 = Clock::now();
  if (!resp->ParseFromString(bytes)) Fail("the answer does not parse");
  if (client) {
    client->bytes = bytes.size();
    client->parse_secs = Since(t0);
  }
}

::provider::EvaluateRequest EvaluateQuery(int64_t id, int symbols) {
  ::provider::EvaluateRequest req;
  req.set_id(id);
  req.set_cap("referenced");
  req.set_conditioninfo("referenced:\n  pattern: bench.n" + std::to_string(symbols) +
                        ".*\n  location: type\n");
  return req;
}

// Checks the answer (its bytes) to the query of `symbols` symbols: every incident.
void CheckEvaluate(const std::string& bytes, const Project& p, int symbols,
                   ClientSide* client = nullptr) {
  ::provider::EvaluateResponse resp;
  ParseAnswer(bytes, &resp, client);
  if (!resp.successful()) Fail("Evaluate: " + resp.error());
  const auto& incs = resp.response().incidentcontexts();
  if (incs.size() != symbols || !resp.response().matched())
    Fail("Evaluate: " + std::to_string(incs.size()) + " incidents for " + std::to_string(symbols));
  for (int k = 0; k < symbols; ++k) {
    const auto& inc = incs[k];
    int file = FileOf(k), line = LineOf(k);
    std::string uri = core::FileURI(p.files[file]);
    const auto& v = inc.variables().fields();
    auto str = [&](const char* key) {
      auto it = v.find(key);
      return it == v.end() ? std::string("<none>") : it->second.string_value();
    };
    if (inc.fileuri() != uri || inc.linenumber() != line + 1 ||
        inc.codelocation().startposition().line() != line ||
        inc.codelocation().startposition().character() != 2 ||
        inc.codelocation().endposition().line() != line ||
        inc.codelocation().endposition().character() != 14 || str("kind") != "Class" ||
        str("name") != NameOf(k) || str("package") != p.packages[file] || str("file") != uri ||
        inc.isdependencyincident())
      Fail("Evaluate: incident " + std::to_string(k) + " is " + inc.DebugString());
  }
}

// One Evaluate of the query answered with `symbols` symbols, checked; the provider's time.
double Evaluate(const std::shared_ptr<grpc::Channel>& ch, int64_t id, const Project& p, int symbols,
                ClientSide* client = nullptr) {
  std::string bytes;
  double secs = TimedCall(ch, "Evaluate", EvaluateQuery(id, symbols), &bytes);
  CheckEvaluate(bytes, p, symbols, client);
  return secs;
}

// The stand-in mvn: the local repository for help:evaluate, the tree for dependency:tree.
struct Maven {
  fs::path bin, repo, output, settings;
  int lines = 0;
  std::set<std::string> names;  // of every tree line
  int tree_lines = 0;
};

std::string Coords(int i) {
  return "org.bench.g" + std::to_string(i % 97) + ":artifact-" + std::to_string(i) + ":jar:1." +
         std::to_string(i % 13) + ".0";
}

void MakeMaven(Maven& m, const fs::path& dir) {
  m.bin = dir / "bin";
  m.repo = dir / "repo";
  m.output = dir / "tree.txt";
  m.settings = dir / "settings.xml";
  fs::create_directories(m.bin);
  for (int i = 0; i < kArtifacts; ++i) {
    if (i % 4 == 3) continue;
    std::string v = "1." + std::to_string(i % 13) + ".0";
    fs::path d = m.repo / ("org/bench/g" + std::to_string(i % 97)) / ("artifact-" + std::to_string(i)) / v;
    fs::create_directories(d);
    std::ofstream(d / ("artifact-" + std::to_string(i) + "-" + v + (i % 4 == 2 ? ".jar.sha1" : ".pom.sha1")))
        << "0123456789abcdef0123456789abcdef" << i << "\n";
  }
  std::string out = "[INFO] Scanning for projects...\n";
  int n = 0;
  for (int mod = 0; mod < kModules; ++mod) {
    out += "[INFO] \n[INFO] ------------------< org.bench:module-" + std::to_string(mod) +
           " >------------------\n[INFO] Building module-" + std::to_string(mod) +
           " 1.0\n[INFO] --------------------------------[ jar ]---------------------------------\n";
    out += "[INFO] --- maven-dependency-plugin:3.5.0:tree (default-cli) @ module-" +
           std::to_string(mod) + " ---\n[INFO] org.bench:module-" + std::to_string(mod) + ":jar:1.0\n";
    for (int l = 0; l < kTreeLinesPerModule; ++l, ++n) {
      int art = (n * 7919) % kArtifacts;
      const char* prefix = l % 8 == 0 ? "+- " : l % 8 < 5 ? "|  +- " : "|  |  \\- ";
      if (l == kTreeLinesPerModule - 1) prefix = "\\- ";
      out += std::string("[INFO] ") + prefix + Coords(art) + (l % 5 == 0 ? ":test" : ":compile") + "\n";
      m.names.insert("org.bench.g" + std::to_string(art % 97) + ".artifact-" + std::to_string(art));
      ++m.tree_lines;
    }
  }
  out += "[INFO] ------------------------------------------------------------------------\n"
         "[INFO] BUILD SUCCESS\n[INFO] ------------------------------------------------------------------------\n";
  std::ofstream(m.output) << out;
  m.lines = static_cast<int>(std::count(out.begin(), out.end(), '\n'));
  std::ofstream(m.settings) << "<settings><localRepository>" << m.repo.string()
                            << "</localRepository></settings>\n";
  fs::path mvn = m.bin / "mvn";
  std::ofstream(mvn) << "#!/bin/sh\ncase \" $* \" in\n  *help:evaluate*) printf '%s' '"
                     << m.repo.string() << "' ;;\n  *dependency:tree*) cat '" << m.output.string()
                     << "' ;;\nesac\n";
  fs::permissions(mvn, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
}

// Checks a dependency answer against the tree lines: one entry per line, every name known,
// extras and labels present.
void CheckDeps(const ::provider::DependencyResponse& r, const Maven& m) {
  if (!r.successful() || r.filedep_size() != 1) Fail("GetDependencies: " + r.error());
  const auto& deps = r.filedep(0).list().deps();
  if (deps.size() != m.tree_lines)
    Fail("GetDependencies: " + std::to_string(deps.size()) + " for " + std::to_string(m.tree_lines));
  for (const auto& d : deps) {
    const auto& ex = d.extras().fields();
    if (!m.names.count(d.name()) || d.version().empty() || d.labels_size() == 0 ||
        !ex.count("groupId") || !ex.count("artifactId") || !ex.count("pomPath") ||
        d.fileuriprefix().rfind("file://", 0) != 0 || (d.indirect() && !ex.count("baseDep")))
      Fail("GetDependencies: " + d.DebugString());
  }
}

// A trivial server answering GetDependencies with a message prepared beforehand.
class Trivial final : public ::provider::ProviderService::Service {
 public:
  ::provider::DependencyResponse answer;
  grpc::Status GetDependencies(grpc::ServerContext*, const ::provider::ServiceRequest*,
                               ::provider::DependencyResponse* resp) override {
    *resp = answer;
    return grpc::Status::OK;
  }
};

double Best(int n, const std::function<double()>& f) {
  double b = 1e30;
  for (int i = 0; i < n; ++i) b = std::min(b, f());
  return b;
}

void Row(const char* figure, double value, const char* unit, const char* goal, const std::string& detail) {
  std::printf("| %-62s | %8.2f%-2s | %-8s | %s\n", figure, value, unit, goal, detail.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: provider_table <java-provider> [rounds]\n";
    return 2;
  }
  const std::string binary = fs::absolute(argv[1]).string();
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int only = argc > 3 ? std::atoi(argv[3]) : 0;
  jprov::e2e::TempDir tmp;
  Project p;
  p.root = tmp.Path() / "app";
  MakeProject(p);
  Maven mvn;
  MakeMaven(mvn, tmp.Path() / "mvn");
  // The binary is found through JPROV_BUILD_DIR/src/java-provider.
  fs::path fake_build = tmp.Path() / "build";
  fs::create_directories(fake_build / "src");
  fs::create_symlink(binary, fake_build / "src/java-provider");
  setenv("JPROV_BUILD_DIR", fake_build.c_str(), 1);
  std::map<std::string, std::string> env = {
      {"TMPDIR", tmp.Path().string()},
      {"HOME", tmp.Path().string()},
      {"PATH", mvn.bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")}};

  fs::create_directories(tmp.Path() / "tls");
  auto tls = jprov::e2e::MakeTLSPair(tmp.Path() / "tls");
  auto serve = [&] {
    return std::vector<std::string>{"-port", std::to_string(jprov::e2e::FreePort()), "-certFile",
                                    tls.cert, "-keyFile", tls.key};
  };
  std::printf("| figure | now | goal | detail\n|---|---|---|---\n");

  if (only > 0) {
    Peer peer((tmp.Path() / "peer.sock").string(), p);
    peer.Prepare(only);
    jprov::e2e::ProviderProcess proc(serve(), env);
    if (!proc.WaitListening(std::chrono::seconds(300))) Fail("provider did not start: " + proc.Output());
    auto ch = TlsChannel(proc.Port(), tls.cert);
    auto stub = ::provider::ProviderService::NewStub(ch);
    int64_t id = InitClient(*stub, p, (tmp.Path() / "peer.sock").string(), mvn.settings.string());
    std::printf("provider pid %d\n", proc.Pid());
    std::fflush(stdout);
    for (int r = 0; r < rounds; ++r) {
      ProcessCost before = CostOf(proc.Pid());
      double secs = Evaluate(ch, id, p, only);
      ProcessCost after = CostOf(proc.Pid());
      std::printf(
          "one Evaluate of %d symbols: %.2f s, provider CPU %.2f s, %.0f page faults, peak "
          "%.1f MiB\n",
          only, secs, after.cpu_secs - before.cpu_secs, after.faults - before.faults,
          StatusMiB(proc.Pid(), "VmHWM:"));
      std::fflush(stdout);
    }
    proc.Signal(SIGTERM);
    proc.WaitExit(std::chrono::seconds(120));
    return 0;
  }

  // ---- Evaluate: memory, growth, floor (one provider, one client) ----
  if (only == 0) {
    Peer peer((tmp.Path() / "peer.sock").string(), p);
    for (int n : {50000, 200000}) peer.Prepare(n);
    jprov::e2e::ProviderProcess proc(serve(), env);
    if (!proc.WaitListening()) Fail("provider did not start: " + proc.Output());
    std::this_thread::sleep_for(1s);
    double idle = StatusMiB(proc.Pid(), "VmRSS:");
    auto ch = TlsChannel(proc.Port(), tls.cert);
    auto stub = ::provider::ProviderService::NewStub(ch);
    int64_t id = InitClient(*stub, p, (tmp.Path() / "peer.sock").string(), mvn.settings.string());
    double t50 = Best(rounds, [&] { return Evaluate(ch, id, p, 50000); });
    ClientSide client;
    double t200 = Best(rounds, [&] { return Evaluate(ch, id, p, 200000, &client); });
    double peak = StatusMiB(proc.Pid(), "VmHWM:");
    double answer_mi_b = Answer(p, 200000).size() / 1048576.0;
    // The floor: one parse of the answer, one read of every file.
    double floor = Best(3, [&] {
      auto t0 = Clock::now();
      auto j = nlohmann::json::parse(Answer(p, 200000));
      size_t bytes = j.size();
      for (const auto& f : p.files) bytes += ReadFile(f).size();
      if (bytes == 0) std::abort();
      return Since(t0);
    });
    Row("Evaluate 200k incidents: peak RSS / peer's answer size", peak / answer_mi_b, "x", "<= 4",
        "peak " + std::to_string(static_cast<int>(peak)) + " MiB, answer " +
            std::to_string(answer_mi_b).substr(0, 5) + " MiB");
    Row("Evaluate time 50k -> 200k symbols (4x the work)", t200 / t50, "x", "<= 4.4",
        std::to_string(t50).substr(0, 5) + " s -> " + std::to_string(t200).substr(0, 5) + " s");
    Row("Evaluate 200k: time / (JSON parse + read each file once)", t200 / floor, "x", "<= 1.5",
        "floor " + std::to_string(floor).substr(0, 5) + " s; time to the answer's last byte " +
            std::to_string(t200).substr(0, 5) + " s, then the client's parse of its " +
            std::to_string(client.bytes / 1048576.0).substr(0, 5) + " MiB " +
            std::to_string(client.parse_secs).substr(0, 5) + " s (not counted)");
    Row("Idle resident memory right after start", idle, "Mi", "<= 16", "VmRSS 1 s after start");
  }

  // ---- Evaluate: 4 clients, 8 queries, at once vs one after another ----
  if (only == 0) {
    Peer peer((tmp.Path() / "peer4.sock").string(), p);
    peer.Prepare(20000);
    jprov::e2e::ProviderProcess proc(serve(), env);
    if (!proc.WaitListening()) Fail("provider did not start: " + proc.Output());
    // One channel per client, connected before any timing. The answers are kept as bytes and
    // checked after the timed calls, so the clients' own parsing takes no core from the provider.
    std::vector<std::shared_ptr<grpc::Channel>> chans;
    std::vector<int64_t> ids;
    for (int i = 0; i < 4; ++i) {
      chans.push_back(TlsChannel(proc.Port(), tls.cert));
      auto stub = ::provider::ProviderService::NewStub(chans.back());
      ids.push_back(InitClient(*stub, p, (tmp.Path() / "peer4.sock").string(), mvn.settings.string()));
    }
    for (int c = 0; c < 4; ++c) Evaluate(chans[c], ids[c], p, 20000);  // warm, and checked
    std::vector<std::string> answers(8);
    auto check_all = [&] {
      for (const auto& a : answers) CheckEvaluate(a, p, 20000);
    };
    double seq = Best(rounds, [&] {
      auto t0 = Clock::now();
      for (int i = 0; i < 8; ++i)
        TimedCall(chans[i % 4], "Evaluate", EvaluateQuery(ids[i % 4], 20000), &answers[i]);
      double secs = Since(t0);
      check_all();
      return secs;
    });
    double conc = Best(rounds, [&] {
      auto t0 = Clock::now();
      std::vector<std::thread> ts;
      for (int c = 0; c < 4; ++c)
        ts.emplace_back([&, c] {
          for (int i = 0; i < 2; ++i)
            TimedCall(chans[c], "Evaluate", EvaluateQuery(ids[c], 20000), &answers[c * 2 + i]);
        });
      for (auto& t : ts) t.join();
      double secs = Since(t0);
      check_all();
      return secs;
    });
    Row("8 Evaluates of 20k on 4 clients: sequential / concurrent time", seq / conc, "x", ">= 1.7",
        std::to_string(seq).substr(0, 5) + " s vs " + std::to_string(conc).substr(0, 5) + " s, " +
            std::to_string(std::thread::hardware_concurrency()) + " cores");
  }

  // ---- GetDependencies with the stand-in mvn ----
  {
    Peer peer((tmp.Path() / "peerd.sock").string(), p);
    jprov::e2e::ProviderProcess proc(serve(), env);
    if (!proc.WaitListening()) Fail("provider did not start: " + proc.Output());
    auto ch = TlsChannel(proc.Port(), tls.cert);
    auto stub = ::provider::ProviderService::NewStub(ch);
    int64_t id = InitClient(*stub, p, (tmp.Path() / "peerd.sock").string(), mvn.settings.string());
    ::provider::ServiceRequest req;
    req.set_id(id);
    ::provider::DependencyResponse first;
    // Time to the answer's last byte; parsed afterwards.
    auto call = [&](const std::shared_ptr<grpc::Channel>& to, ::provider::DependencyResponse* r) {
      std::string bytes;
      double secs = TimedCall(to, "GetDependencies", req, &bytes);
      ParseAnswer(bytes, r);
      return secs;
    };
    ProcessCost before_first = CostOf(proc.Pid());
    double first_secs = call(ch, &first);
    ProcessCost after_first = CostOf(proc.Pid());
    CheckDeps(first, mvn);
    // The tool's own run, excluded.
    double tool = Best(3, [&] {
      auto t0 = Clock::now();
      std::string cmd = "cd '" + p.root.string() + "' && '" + (mvn.bin / "mvn").string() +
                        "' -B dependency:tree > /dev/null";
      if (std::system(cmd.c_str()) != 0) Fail("stand-in mvn");
      return Since(t0);
    });
    double cached = Best(rounds + 2, [&] {
      ::provider::DependencyResponse r;
      double s = call(ch, &r);
      CheckDeps(r, mvn);
      return s;
    });
    ::provider::DependencyDAGResponse dag;
    {
      grpc::ClientContext c;
      Deadline(c);
      auto st = stub->GetDependenciesDAG(&c, req, &dag);
      if (!st.ok() || !dag.successful() || dag.filedagdep_size() != 1) Fail("GetDependenciesDAG");
      int n = 0;
      for (const auto& top : dag.filedagdep(0).list()) n += 1 + top.addeddeps_size();
      if (n != mvn.tree_lines) Fail("GetDependenciesDAG: " + std::to_string(n) + " entries");
    }
    // Baselines: a trivial server with the same answer; reading the output line by line.
    Trivial trivial;
    trivial.answer = first;
    grpc::ServerBuilder b;
    int port = 0;
    grpc::SslServerCredentialsOptions sopts;
    sopts.pem_key_cert_pairs.push_back({Slurp(tls.key), Slurp(tls.cert)});
    b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(sopts), &port);
    b.SetMaxSendMessageSize(-1);
    b.RegisterService(&trivial);
    auto server = b.BuildAndStart();
    auto tch = TlsChannel(port, tls.cert);
    double trivial_secs = Best(rounds + 2, [&] {
      ::provider::DependencyResponse r;
      return call(tch, &r);
    });
    server->Shutdown();
    double line_read = Best(5, [&] {
      auto t0 = Clock::now();
      std::ifstream in(mvn.output);
      size_t bytes = 0;
      for (std::string line; std::getline(in, line);) bytes += line.size();
      if (!bytes) std::abort();
      return Since(t0);
    });
    Row("GetDependencies 20k from the cache / trivial server, same bytes", cached / trivial_secs,
        "x", "<= 3",
        std::to_string(cached * 1e3).substr(0, 6) + " ms vs " +
            std::to_string(trivial_secs * 1e3).substr(0, 6) + " ms, " +
            std::to_string(first.ByteSizeLong() / 1024) + " KiB");
    Row("GetDependencies first call (tool excluded) / line read", (first_secs - tool) / line_read,
        "x", "<= 30",
        std::to_string(first_secs).substr(0, 5) + " s - tool " + std::to_string(tool).substr(0, 5) +
            " s (provider CPU " +
            std::to_string(after_first.cpu_secs - before_first.cpu_secs).substr(0, 5) + " s); " +
            std::to_string(mvn.lines) + " lines read in " +
            std::to_string(line_read * 1e3).substr(0, 5) + " ms");
  }
  return 0;
}
