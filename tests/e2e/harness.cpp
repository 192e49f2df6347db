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
  std::string tmpl = (fs::temp_directory_path() / "jprov-e2e-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  path_ = p ? p : tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

void openssl(const std::vector<std::string>& args) {
  core::Command c("openssl", args);
  c.timeout = std::chrono::seconds(60);
  auto r = c.combinedOutput();
  if (!r.ok()) throw std::runtime_error("openssl failed: " + r.output);
}

std::vector<std::string> withEnv(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

TLSPair MakeTLSPair(const fs::path& dir) {
  TLSPair p{(dir / "cert.pem").string(), (dir / "key.pem").string(),
            (dir / "other-key.pem").string()};
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", p.key, "-out", p.cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
           "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out",
           p.otherKey});
  return p;
}

Finished RunToEnd(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env) {
  core::Command c(BinaryPath(), args);
  c.extraEnv = withEnv(env);
  c.timeout = std::chrono::seconds(60);
  auto r = c.output(core::Stderr::Capture);
  return Finished{r.exitCode, r.output, r.errOutput};
}

ProviderProcess::ProviderProcess(std::vector<std::string> args,
                                 const std::map<std::string, std::string>& env)
    : cmd_(BinaryPath(), args) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-port" || args[i] == "--port") port_ = std::atoi(args[i + 1].c_str());
  cmd_.extraEnv = withEnv(env);
  auto out = cmd_.stdoutPipe();
  if (!out) throw std::runtime_error(out.error().message());
  out_ = *out;
  if (auto err = cmd_.start()) throw std::runtime_error(err.message());
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      auto n = out_->read(buf, sizeof buf);
      if (!n || *n == 0) return;
      std::lock_guard<std::mutex> lk(m_);
      text_.append(buf, *n);
    }
  });
}

ProviderProcess::~ProviderProcess() {
  if (!waited_) {
    if (cmd_.pid() > 0) ::kill(cmd_.pid(), SIGKILL);
    (void)cmd_.wait();
  }
  if (reader_.joinable()) reader_.join();
}

void ProviderProcess::signal(int sig) const {
  if (cmd_.pid() > 0 && !waited_) ::kill(cmd_.pid(), sig);
}

int ProviderProcess::waitExit(std::chrono::seconds limit) {
  if (waited_) return -1;
  // Ended (a zombie) without reaping it, so that a kill below never hits a reused id.
  auto ended = [&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(cmd_.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == cmd_.pid();
  };
  auto until = std::chrono::steady_clock::now() + limit;
  while (!ended() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bool byItself = ended();
  if (!byItself) ::kill(cmd_.pid(), SIGKILL);
  core::RunResult r = cmd_.wait();
  waited_ = true;
  if (!byItself) return -1;
  return r.signal != 0 ? 128 + r.signal : r.exitCode;
}

bool ProviderProcess::waitListening(std::chrono::seconds limit) {
  return waitOutput("server listening at", limit);
}

bool ProviderProcess::waitOutput(std::string_view text, std::chrono::seconds limit) {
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

std::string ProviderProcess::output() const {
  std::lock_guard<std::mutex> lk(m_);
  return text_;
}

std::shared_ptr<grpc::Channel> ProviderProcess::channel() const {
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(-1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials(), args);
}

std::shared_ptr<grpc::Channel> ProviderProcess::tlsChannel(const std::string& caCertPath) const {
  std::ifstream in(caCertPath);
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
