/*
 * Starts the built provider as a child process and gives tests what they need to reach it: a port,
 * scratch directories, certificates and gRPC channels. The ProviderProcess constructor launches
 * the child, and a reader thread copies its output into text_ under m_, where WaitOutput and
 * Output look. The channels dial the port found in the argument list, so a test waits for the
 * listening line before its first call. The child is reaped once, by WaitExit or else by the
 * destructor, and waited_ records which.
 */
#include "e2e/harness.h"

#include <sys/wait.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace jprov::e2e {

std::string BinaryPath() {
  const char* b = std::getenv("JPROV_BUILD_DIR");
  return std::string(b ? b : ".") + "/src/java-provider";
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0, left by the zeroed struct, makes the kernel pick an unused port, which getsockname
  // then reads back.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

TempDir::TempDir() {
  // mkdtemp overwrites the six X's in place, so it needs this writable local string.
  std::string tmpl = (fs::temp_directory_path() / "jprov-e2e-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  path_ = p ? p : tmpl;
}

TempDir::~TempDir() {
  // With an error code, a failed removal cannot throw out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

void Openssl(const std::vector<std::string>& args) {
  core::Command c("openssl", args);
  c.timeout = std::chrono::seconds(60);
  auto r = c.CombinedOutput();
  if (!r.Ok()) throw std::runtime_error("openssl failed: " + r.output);
}

std::vector<std::string> WithEnv(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

TLSPair MakeTLSPair(const fs::path& dir) {
  TLSPair p{(dir / "cert.pem").string(), (dir / "key.pem").string(),
            (dir / "other-key.pem").string()};
  Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", p.key, "-out", p.cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
           "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  // Same curve as the certificate's key, so the pair differs in the key itself and not in its
  // type.
  Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out",
           p.other_key});
  return p;
}

Finished RunToEnd(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env) {
  core::Command c(BinaryPath(), args);
  c.extra_env = WithEnv(env);
  c.timeout = std::chrono::seconds(60);
  auto r = c.Output(core::Stderr::kCapture);
  return Finished{r.exit_code, r.output, r.err_output};
}

ProviderProcess::ProviderProcess(std::vector<std::string> args,
                                 const std::map<std::string, std::string>& env)
    : cmd_(BinaryPath(), args) {
  // Stopping one short of the end skips a flag without a value. If the flag is repeated the last
  // one wins, and without it port_ stays 0.
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-port" || args[i] == "--port") port_ = std::atoi(args[i + 1].c_str());
  cmd_.extra_env = WithEnv(env);
  auto out = cmd_.StdoutPipe();
  if (!out) throw std::runtime_error(out.Error().Message());
  out_ = *out;
  if (auto err = cmd_.Start()) throw std::runtime_error(err.Message());
  // Reading without pause keeps the child from blocking on a full pipe. The thread starts last, so
  // a throw above leaves no running thread behind.
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      auto n = out_->Read(buf, sizeof buf);
      if (!n || *n == 0) return;
      std::lock_guard<std::mutex> lk(m_);
      text_.append(buf, *n);
    }
  });
}

// The kill comes before the join, because the reader returns only when its pipe ends or fails.
ProviderProcess::~ProviderProcess() {
  if (!waited_) {
    if (cmd_.Pid() > 0) ::kill(cmd_.Pid(), SIGKILL);
    (void)cmd_.Wait();
  }
  if (reader_.joinable()) reader_.join();
}

void ProviderProcess::Signal(int sig) const {
  if (cmd_.Pid() > 0 && !waited_) ::kill(cmd_.Pid(), sig);
}

int ProviderProcess::WaitExit(std::chrono::seconds limit) {
  if (waited_) return -1;
  // Ended (a zombie) without reaping it, so that a kill below never hits a reused id.
  auto ended = [&] {
    // With WNOHANG, waitid also returns 0 when the child still runs; si_pid then stays 0 and the
    // comparison fails.
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(cmd_.Pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == cmd_.Pid();
  };
  auto until = std::chrono::steady_clock::now() + limit;
  while (!ended() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Asked once more, since the child may have ended during the last sleep.
  bool by_itself = ended();
  if (!by_itself) ::kill(cmd_.Pid(), SIGKILL);
  core::RunResult r = cmd_.Wait();
  waited_ = true;
  if (!by_itself) return -1;
  // An end by SIGTERM, signal 15, gives 143.
  return r.signal != 0 ? 128 + r.signal : r.exit_code;
}

bool ProviderProcess::WaitListening(std::chrono::seconds limit) {
  return WaitOutput("server listening at", limit);
}

// Searches the whole text so far, so a line logged before the call counts too.
bool ProviderProcess::WaitOutput(std::string_view text, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(m_);
      if (text_.find(text) != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string ProviderProcess::Output() const {
  std::lock_guard<std::mutex> lk(m_);
  return text_;
}

std::shared_ptr<grpc::Channel> ProviderProcess::Channel() const {
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(-1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials(), args);
}

std::shared_ptr<grpc::Channel> ProviderProcess::TlsChannel(const std::string& ca_cert_path) const {
  std::ifstream in(ca_cert_path);
  std::stringstream ss;
  ss << in.rdbuf();
  grpc::SslCredentialsOptions opts;
  opts.pem_root_certs = ss.str();
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(-1);
  // Dial the address itself (a minimal machine may not resolve "localhost") and check the
  // certificate against the name it was made for.
  args.SetSslTargetNameOverride("localhost");
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), grpc::SslCredentials(opts),
                                   args);
}

}  // namespace jprov::e2e
