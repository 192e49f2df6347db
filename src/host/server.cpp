#include "host/server.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <sstream>

#include "core/chan.h"
#include "core/duration.h"
#include "core/fs.h"
#include "host/auth.h"
#include "host/reflection.h"
#include "host/server_impl.h"
#include "core/mutex.h"

namespace jprov::provider {

namespace {

constexpr int kPlainMessageLimit = 8 * 1024 * 1024;

core::Error sysErr(const std::string& op, int e) {
  return core::Error::New(op + ": " + core::ErrnoText(e));
}

// host as it goes before ":port" (an IPv6 literal in brackets).
std::string hostPart(const std::string& host) {
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

// gRPC does not tell why a bind failed, so the endpoint is tried first with a socket of
// our own; its error is the one reported. The probe socket is closed before gRPC binds.
// host empty: every address (IPv6 and IPv4).
core::Error probeTCP(const std::string& host, int64_t port) {
  std::string what = "listen tcp " + (host.empty() ? "" : hostPart(host)) + ":" + std::to_string(port);
  if (port < 0 || port > 65535)
    return core::Error::New("listen tcp: address " + std::to_string(port) + ": invalid port");
  if (host.empty()) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return sysErr(what + ": socket", errno);
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    core::Error err;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      err = sysErr(what + ": bind", errno);
    ::close(fd);
    return err;
  }
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(bare.c_str(), service.c_str(), &hints, &found); rc != 0)
    return core::Error::New(what + ": lookup " + bare + ": " + ::gai_strerror(rc));
  core::Error err;
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = sysErr(what + ": socket", errno);
      break;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) err = sysErr(what + ": bind", errno);
    ::close(fd);
    if (err) break;
  }
  ::freeaddrinfo(found);
  return err;
}

core::Error probeUnix(const std::string& path) {
  std::string what = "listen unix " + path;
  sockaddr_un sa{};
  if (path.size() >= sizeof sa.sun_path) return sysErr(what + ": bind", EINVAL);
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    // A socket file left behind by an earlier run is replaced; anything else is kept.
    if (!S_ISSOCK(st.st_mode)) return sysErr(what + ": bind", EADDRINUSE);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return sysErr(what + ": socket", errno);
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size());
    bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (live) return sysErr(what + ": bind", EADDRINUSE);
    return core::Error();
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysErr(what + ": socket", errno);
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  core::Error err;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    err = sysErr(what + ": bind", errno);
  else
    ::unlink(path.c_str());
  ::close(fd);
  return err;
}


// Checks that the certificate chain and key parse and belong together, so that a bad pair
// is reported before serving rather than at the first handshake.
core::Error checkKeyPair(const std::string& certPEM, const std::string& keyPEM) {
  BIO* cb = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  if (!cert) return core::Error::New("tls: failed to find any PEM data in certificate input");
  BIO* kb = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!key) {
    X509_free(cert);
    return core::Error::New("tls: failed to find any PEM data in key input");
  }
  int ok = X509_check_private_key(cert, key);
  EVP_PKEY_free(key);
  X509_free(cert);
  if (ok != 1) return core::Error::New("tls: private key does not match public key");
  return core::Error();
}

}  // namespace

std::unique_ptr<Server> NewServer(std::shared_ptr<BaseClient> client, int64_t port,
                                  std::string certPath, std::string keyPath,
                                  std::string secretKey, std::string socketPath,
                                  const core::Logger& log, std::string address) {
  if (secretKey.empty()) {
    const char* env = std::getenv("JWT_SECRET");
    secretKey = env ? env : "";
  }
  auto s = std::make_unique<server>();
  s->channelReporter = progress::reporter::NewChannelReporter(core::Context::Background(),
                                                              log.named("channel-reporter"));
  progress::Progress::Options opts;
  opts.reporters.push_back(s->channelReporter);
  s->progress = std::move(progress::Progress::New(std::move(opts)).value());
  if (auto* sink = dynamic_cast<ProgressSink*>(client.get())) sink->SetProgress(s->progress.get());
  s->CodeSnipeResolver = dynamic_cast<CodeSnip*>(client.get());
  s->DepLocationResolver = dynamic_cast<DependencyLocationResolver*>(client.get());
  s->Client = std::move(client);
  s->Log = log;
  s->Port = port;
  s->CertPath = std::move(certPath);
  s->KeyPath = std::move(keyPath);
  s->SecretKey = std::move(secretKey);
  s->SocketPath = std::move(socketPath);
  s->Address = std::move(address);
  return s;
}

server::server() {
  auto [serving, stopServing] = core::WithCancel(core::Context::Background());
  servingCtx_ = serving;
  stopServing_ = stopServing;
}

core::Error server::Start(const core::Context&) {
  std::string address, shown;
  core::Error listenErr;
  if (Port != 0) {
    address = (Address.empty() ? std::string("[::]") : hostPart(Address)) + ":" +
              std::to_string(Port);
    shown = address;
    listenErr = probeTCP(Address, Port);
  } else if (!SocketPath.empty()) {
    address = "unix:" + SocketPath;
    shown = SocketPath;
    listenErr = probeUnix(SocketPath);
  } else {
    return core::Error::New("unable to start server no serving information present");
  }
  if (listenErr) {
    Log.error(listenErr, "failed to listen");
    return listenErr;
  }

  if (!SecretKey.empty() && (CertPath.empty() || KeyPath.empty()))
    return core::Error::New("to use JWT authentication you must use TLS");

  grpc::ServerBuilder builder;
  std::shared_ptr<grpc::ServerCredentials> creds;
  if (!CertPath.empty() && !KeyPath.empty()) {
    auto cert = core::ReadFile(CertPath);
    if (!cert) return cert.error();
    auto key = core::ReadFile(KeyPath);
    if (!key) return key.error();
    if (auto err = checkKeyPair(*cert, *key)) return err;
    grpc::SslServerCredentialsOptions opts(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    opts.pem_key_cert_pairs.push_back({*key, *cert});
    creds = grpc::SslServerCredentials(opts);
    if (!SecretKey.empty())
      creds->SetAuthMetadataProcessor(std::make_shared<authUnaryInterceptor>(SecretKey, Log));
  } else if (!CertPath.empty() || !KeyPath.empty()) {
    return core::Error::New("cert: " + CertPath + ", and key: " + KeyPath + " are invalid");
  } else {
    creds = grpc::InsecureServerCredentials();
    builder.SetMaxReceiveMessageSize(kPlainMessageLimit);
    builder.SetMaxSendMessageSize(kPlainMessageLimit);
  }

  int selected = 0;
  builder.AddListeningPort(address, creds, Port != 0 ? &selected : nullptr);

  std::vector<std::string> names;
  if (DepLocationResolver) {
    builder.RegisterService(static_cast<::provider::ProviderDependencyLocationService::Service*>(this));
    names.push_back(::provider::ProviderDependencyLocationService::service_full_name());
  }
  if (CodeSnipeResolver) {
    builder.RegisterService(static_cast<::provider::ProviderCodeLocationService::Service*>(this));
    names.push_back(::provider::ProviderCodeLocationService::service_full_name());
  }
  builder.RegisterService(static_cast<::provider::ProviderService::Service*>(this));
  names.push_back(::provider::ProviderService::service_full_name());
  health_ = std::make_unique<healthService>(names);
  if (stopping_.load()) health_->SetNotServing();
  builder.RegisterService(health_.get());
  names.push_back(kHealthName);
  names.push_back(kReflectionV1AlphaName);
  names.push_back(kReflectionV1Name);
  auto reflAlpha = NewReflectionV1Alpha(names);
  auto reflV1 = NewReflectionV1(names);
  builder.RegisterService(reflAlpha.get());
  builder.RegisterService(reflV1.get());

  // The socket file is created by the bind inside BuildAndStart with the process's umask:
  // make it owner-only from the start (whoever can connect can run builds as this user).
  std::optional<mode_t> savedUmask;
  if (Port == 0) savedUmask = ::umask(0177);
  std::unique_ptr<grpc::Server> srv = builder.BuildAndStart();
  if (savedUmask) ::umask(*savedUmask);
  if (!srv || (Port != 0 && selected == 0)) {
    auto err = core::Error::New("listen " + std::string(Port != 0 ? "tcp " : "unix ") + shown +
                                ": the gRPC server could not bind the address");
    Log.error(err, "failed to listen");
    return err;
  }
  if (Port == 0) {
    if (auto err = checkSocketFile()) {
      Log.error(err, "failed to listen");
      srv->Shutdown();
      srv->Wait();
      RemoveSocketFile();
      return err;
    }
  }
  {
    core::MutexLock lk(serverMutex_);
    if (shutdown_) srv->Shutdown();
    running_ = srv.get();
  }
  Log.info("server listening at " + shown);
  if (Port != 0 && SecretKey.empty()) {
    Log.warning("serving TCP without a bearer-token check: whoever can reach this "
                "address can make the provider run builds and programs as this user",
                "address", shown, "tls", !CertPath.empty());
  }
  srv->Wait();
  // A GracefulStop's Shutdown call may still be on its way out: the server lives until then.
  if (stopping_.load()) (void)grpcStopped_.waitFor(std::chrono::seconds(10));
  {
    core::MutexLock lk(serverMutex_);
    running_ = nullptr;
  }
  return core::Error();
}

core::Error server::checkSocketFile() {
  struct stat st {};
  std::string what = "listen unix " + SocketPath;
  if (::lstat(SocketPath.c_str(), &st) != 0) return sysErr(what + ": stat", errno);
  if (!S_ISSOCK(st.st_mode)) return core::Error::New(what + ": not a socket after bind");
  {
    core::MutexLock lk(serverMutex_);
    socketMade_ = true;
    socketDev_ = st.st_dev;
    socketIno_ = st.st_ino;
  }
  if ((st.st_mode & 0777) != 0600) {
    if (::chmod(SocketPath.c_str(), 0600) != 0) return sysErr(what + ": chmod", errno);
    if (::lstat(SocketPath.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600)
      return core::Error::New(what + ": the socket file cannot be made owner-only");
  }
  return core::Error();
}

void server::RemoveSocketFile() {
  core::MutexLock lk(serverMutex_);
  if (!socketMade_) return;
  struct stat st {};
  // Only the file this server made: a socket that another process has put there since stays.
  if (::lstat(SocketPath.c_str(), &st) == 0 && st.st_dev == socketDev_ && st.st_ino == socketIno_)
    ::unlink(SocketPath.c_str());
  socketMade_ = false;
}

void server::GracefulStop(core::Clock::time_point deadline) {
  if (stopping_.exchange(true)) return;
  const auto begun = core::Clock::now();
  if (health_) health_->SetNotServing();

  std::vector<std::pair<int64_t, std::shared_ptr<ServiceClient>>> taken;
  {
    core::WriterMutexLock lk(mutex);
    shuttingDown_ = true;
    for (auto& [id, item] : clients)
      if (item.client) taken.emplace_back(id, item.client);
    clients.clear();
  }
  Log.info("shutting down: no new calls; stopping every client", "clients", taken.size());

  // No new calls from now on; calls in flight get a moment before gRPC cancels them.
  {
    core::MutexLock lk(serverMutex_);
    shutdown_ = true;
    if (running_) {
      auto callDeadline = std::chrono::system_clock::now() +
                          std::min<core::Clock::duration>(kCallGrace, deadline - begun);
      std::thread([this, srv = running_, callDeadline] {
        srv->Shutdown(callDeadline);
        grpcStopped_.raise();
      }).detach();
    } else {
      grpcStopped_.raise();
    }
  }

  // Every client at once: each Stop ends its language server (shutdown and exit, the bounded
  // wait, then a kill); the client's trust store goes with the client.
  auto pending = std::make_shared<core::WaitGroup>();
  for (auto& [id, client] : taken) {
    pending->add(1);
    std::thread([id = id, client = std::move(client), pending, log = Log] () mutable {
      log.info("stopping client", "client", id);
      client->Stop();
      client.reset();
      pending->done();
    }).detach();
  }
  taken.clear();
  auto [untilDeadline, cancelWait] = core::WithDeadline(core::Context::Background(), deadline);
  if (!pending->wait(untilDeadline)) {
    Log.error(core::Error::New("clients still stopping at the shutdown deadline"),
              "unable to stop every client in time", "pending", pending->count());
  }
  // Inits still running end now, and so do their language servers.
  stopServing_();
  if (!grpcStopped_.wait(untilDeadline)) {
    Log.error(core::Error::New("calls still running at the shutdown deadline"),
              "unable to end every call in time");
  }
  cancelWait();
  RemoveSocketFile();
  Log.info("shutdown complete", "took",
           core::FormatDuration(core::Clock::now() - begun));
}

void server::shutdown() {
  core::MutexLock lk(serverMutex_);
  shutdown_ = true;
  if (running_) running_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

}  // namespace jprov::provider
