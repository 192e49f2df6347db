/*
 * Brings up the gRPC endpoint, serves until told to stop, and winds everything down by a deadline.
 * NewServer fills a ServerImpl; Start probes the address, picks credentials, registers services,
 * binds and blocks in Wait. GracefulStop and Shutdown come from other threads and meet Start
 * through server_mutex_: shutdown_ records a request made before the server exists, and running_
 * points to the server while it serves. The client map has its own lock, mutex_. For a Unix
 * socket, the device and inode noted after the bind decide what may be deleted later.
 */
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

// 8 MiB in each direction. Start applies it on the plaintext branch alone; with TLS the builder's
// defaults hold.
constexpr int kPlainMessageLimit = 8 * 1024 * 1024;

core::Error SysErr(const std::string& op, int e) {
  return core::Error::New(op + ": " + core::ErrnoText(e));
}

// host as it goes before ":port" (an IPv6 literal in brackets).
std::string HostPart(const std::string& host) {
  // "::1" becomes "[::1]", while "[::1]" and "localhost" pass unchanged. The find test comes
  // first, so front is not called on an empty string.
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

// gRPC does not tell why a bind failed, so the endpoint is tried first with a socket of
// our own; its error is the one reported. The probe socket is closed before gRPC binds.
// host empty: every address (IPv6 and IPv4).
core::Error ProbeTcp(const std::string& host, int64_t port) {
  std::string what = "listen tcp " + (host.empty() ? "" : HostPart(host)) + ":" + std::to_string(port);
  // Must precede the cast to uint16_t below, which would wrap: 65536 would turn into 0 and let the
  // system pick a port.
  if (port < 0 || port > 65535)
    return core::Error::New("listen tcp: address " + std::to_string(port) + ": invalid port");
  if (host.empty()) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return SysErr(what + ": socket", errno);
    // SO_REUSEADDR lets the probe succeed while old connections on the port linger in TIME_WAIT.
    // Clearing IPV6_V6ONLY makes the one socket claim IPv4 too, so a port taken there is also
    // noticed.
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    core::Error err;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      err = SysErr(what + ": bind", errno);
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
  // A name may resolve to several addresses. The first that cannot be bound ends the loop and its
  // error is returned, even if earlier ones worked.
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = SysErr(what + ": socket", errno);
      break;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) err = SysErr(what + ": bind", errno);
    ::close(fd);
    if (err) break;
  }
  ::freeaddrinfo(found);
  return err;
}

core::Error ProbeUnix(const std::string& path) {
  std::string what = "listen unix " + path;
  sockaddr_un sa{};
  // One byte is kept for the terminating zero. With the 108-byte sun_path of Linux, a path of 107
  // bytes fits and one of 108 is refused.
  if (path.size() >= sizeof sa.sun_path) return SysErr(what + ": bind", EINVAL);
  struct stat st{};
  // lstat does not follow links, so a symlink at this path counts as something other than a socket
  // and gives EADDRINUSE.
  if (::lstat(path.c_str(), &st) == 0) {
    // A socket file left behind by an earlier run is replaced; anything else is kept.
    if (!S_ISSOCK(st.st_mode)) return SysErr(what + ": bind", EADDRINUSE);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return SysErr(what + ": socket", errno);
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size());
    // A successful connect proves that a process is listening there, and the path is reported as
    // in use.
    bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (live) return SysErr(what + ": bind", EADDRINUSE);
    return core::Error();
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysErr(what + ": socket", errno);
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  core::Error err;
  // A successful bind creates the file, so the probe deletes its own; a failed bind made none and
  // must not unlink whatever is there.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    err = SysErr(what + ": bind", errno);
  else
    ::unlink(path.c_str());
  ::close(fd);
  return err;
}


// Checks that the certificate chain and key parse and belong together, so that a bad pair
// is reported before serving rather than at the first handshake.
core::Error CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  // Takes the first certificate in the text, which is the one the key is compared with.
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  if (!cert) return core::Error::New("tls: failed to find any PEM data in certificate input");
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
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
                                  std::string cert_path, std::string key_path,
                                  std::string secret_key, std::string socket_path,
                                  const core::Logger& log, std::string address) {
  // A secret from the caller wins over the environment. If both are empty, Start installs no token
  // check.
  if (secret_key.empty()) {
    const char* env = std::getenv("JWT_SECRET");
    secret_key = env ? env : "";
  }
  auto s = std::make_unique<ServerImpl>();
  s->channel_reporter = progress::reporter::NewChannelReporter(core::Context::Background(),
                                                              log.Named("channel-reporter"));
  progress::Progress::Options opts;
  opts.reporters.push_back(s->channel_reporter);
  s->progress = std::move(progress::Progress::New(std::move(opts)).Value());
  // The optional roles are found by asking the client object itself. All three casts must come
  // before client is moved below, since afterwards client.get() is null. The raw pointers stay
  // valid because s->client keeps the same object alive.
  if (auto* sink = dynamic_cast<ProgressSink*>(client.get())) sink->SetProgress(s->progress.get());
  s->code_snipe_resolver = dynamic_cast<CodeSnip*>(client.get());
  s->dep_location_resolver = dynamic_cast<DependencyLocationResolver*>(client.get());
  s->client = std::move(client);
  s->log = log;
  s->port = port;
  s->cert_path = std::move(cert_path);
  s->key_path = std::move(key_path);
  s->secret_key = std::move(secret_key);
  s->socket_path = std::move(socket_path);
  s->address = std::move(address);
  return s;
}

ServerImpl::ServerImpl() {
  auto [serving, stopServing] = core::WithCancel(core::Context::Background());
  serving_ctx_ = serving;
  stop_serving_ = stopServing;
}

core::Error ServerImpl::Start(const core::Context&) {
  std::string listen_address, shown;
  core::Error listen_err;
  // A nonzero port wins over socket_path. With an empty address and port 8080 the listen address
  // is "[::]:8080".
  if (port != 0) {
    listen_address = (address.empty() ? std::string("[::]") : HostPart(address)) + ":" +
              std::to_string(port);
    shown = listen_address;
    listen_err = ProbeTcp(address, port);
  } else if (!socket_path.empty()) {
    listen_address = "unix:" + socket_path;
    shown = socket_path;
    listen_err = ProbeUnix(socket_path);
  } else {
    return core::Error::New("unable to start server no serving information present");
  }
  if (listen_err) {
    log.Error(listen_err, "failed to listen");
    return listen_err;
  }

  // The check ignores the transport: a secret, including one picked up from JWT_SECRET, demands a
  // certificate and key even for a Unix socket.
  if (!secret_key.empty() && (cert_path.empty() || key_path.empty()))
    return core::Error::New("to use JWT authentication you must use TLS");

  grpc::ServerBuilder builder;
  std::shared_ptr<grpc::ServerCredentials> creds;
  if (!cert_path.empty() && !key_path.empty()) {
    auto cert = core::ReadFile(cert_path);
    if (!cert) return cert.Error();
    auto key = core::ReadFile(key_path);
    if (!key) return key.Error();
    if (auto err = CheckKeyPair(*cert, *key)) return err;
    grpc::SslServerCredentialsOptions opts(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    opts.pem_key_cert_pairs.push_back({*key, *cert});
    creds = grpc::SslServerCredentials(opts);
    if (!secret_key.empty())
      creds->SetAuthMetadataProcessor(std::make_shared<AuthUnaryInterceptor>(secret_key, log));
  } else if (!cert_path.empty() || !key_path.empty()) {
    return core::Error::New("cert: " + cert_path + ", and key: " + key_path + " are invalid");
  } else {
    creds = grpc::InsecureServerCredentials();
    builder.SetMaxReceiveMessageSize(kPlainMessageLimit);
    builder.SetMaxSendMessageSize(kPlainMessageLimit);
  }

  // BuildAndStart stores the bound port here, so 0 afterwards means the bind failed. A Unix socket
  // has no port number, hence the null pointer below.
  int selected = 0;
  builder.AddListeningPort(listen_address, creds, port != 0 ? &selected : nullptr);

  // The list grows with each registration, and the moment it is passed on matters: the health
  // service gets the provider services alone, reflection the full list with health and both
  // reflection names.
  std::vector<std::string> names;
  if (dep_location_resolver) {
    // ServerImpl inherits from several generated Service classes, so a plain conversion to
    // grpc::Service* would be ambiguous; the cast picks one.
    builder.RegisterService(static_cast<::provider::ProviderDependencyLocationService::Service*>(this));
    names.push_back(::provider::ProviderDependencyLocationService::service_full_name());
  }
  if (code_snipe_resolver) {
    builder.RegisterService(static_cast<::provider::ProviderCodeLocationService::Service*>(this));
    names.push_back(::provider::ProviderCodeLocationService::service_full_name());
  }
  builder.RegisterService(static_cast<::provider::ProviderService::Service*>(this));
  names.push_back(::provider::ProviderService::service_full_name());
  health_ = std::make_unique<HealthService>(names);
  if (stopping_.load()) health_->SetNotServing();
  builder.RegisterService(health_.get());
  names.push_back(kHealthName);
  names.push_back(kReflectionV1AlphaName);
  names.push_back(kReflectionV1Name);
  // The builder keeps bare pointers. These two owners are declared before srv and so are destroyed
  // after it.
  auto refl_alpha = NewReflectionV1Alpha(names);
  auto refl_v1 = NewReflectionV1(names);
  builder.RegisterService(refl_alpha.get());
  builder.RegisterService(refl_v1.get());

  // The socket file is created by the bind inside BuildAndStart with the process's umask:
  // make it owner-only from the start (whoever can connect can run builds as this user).
  std::optional<mode_t> saved_umask;
  // 0777 with 0177 masked out leaves 0600. The umask belongs to the whole process, so it is put
  // back right after the bind.
  if (port == 0) saved_umask = ::umask(0177);
  std::unique_ptr<grpc::Server> srv = builder.BuildAndStart();
  if (saved_umask) ::umask(*saved_umask);
  if (!srv || (port != 0 && selected == 0)) {
    auto err = core::Error::New("listen " + std::string(port != 0 ? "tcp " : "unix ") + shown +
                                ": the gRPC server could not bind the address");
    log.Error(err, "failed to listen");
    return err;
  }
  if (port == 0) {
    if (auto err = CheckSocketFile()) {
      log.Error(err, "failed to listen");
      srv->Shutdown();
      srv->Wait();
      RemoveSocketFile();
      return err;
    }
  }
  {
    // Closes the gap between building the server and publishing it. A stop that came earlier left
    // shutdown_ set and found running_ null, so the server is shut down here and Wait can return;
    // a later stop finds running_.
    core::MutexLock lk(server_mutex_);
    if (shutdown_) srv->Shutdown();
    running_ = srv.get();
  }
  log.Info("server listening at " + shown);
  if (port != 0 && secret_key.empty()) {
    log.Warning("serving TCP without a bearer-token check: whoever can reach this "
                "address can make the provider run builds and programs as this user",
                "address", shown, "tls", !cert_path.empty());
  }
  srv->Wait();
  // A GracefulStop's Shutdown call may still be on its way out: the server lives until then.
  if (stopping_.load()) (void)grpc_stopped_.WaitFor(std::chrono::seconds(10));
  {
    core::MutexLock lk(server_mutex_);
    // Cleared under the lock before srv is destroyed, so a later Shutdown or GracefulStop finds
    // null instead of a dangling pointer.
    running_ = nullptr;
  }
  return core::Error();
}

core::Error ServerImpl::CheckSocketFile() {
  struct stat st {};
  std::string what = "listen unix " + socket_path;
  if (::lstat(socket_path.c_str(), &st) != 0) return SysErr(what + ": stat", errno);
  if (!S_ISSOCK(st.st_mode)) return core::Error::New(what + ": not a socket after bind");
  {
    core::MutexLock lk(server_mutex_);
    // Recorded before the mode is corrected, so that if chmod fails, Start's call of
    // RemoveSocketFile can still recognise and delete the file.
    socket_made_ = true;
    socket_dev_ = st.st_dev;
    socket_ino_ = st.st_ino;
  }
  if ((st.st_mode & 0777) != 0600) {
    // Success from chmod is not taken as proof: the mode is read again and must be exactly 0600.
    if (::chmod(socket_path.c_str(), 0600) != 0) return SysErr(what + ": chmod", errno);
    if (::lstat(socket_path.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600)
      return core::Error::New(what + ": the socket file cannot be made owner-only");
  }
  return core::Error();
}

void ServerImpl::RemoveSocketFile() {
  core::MutexLock lk(server_mutex_);
  // The flag stays false for TCP and is cleared below, so a call on a TCP server or a repeated
  // call does nothing.
  if (!socket_made_) return;
  struct stat st {};
  // Only the file this server made: a socket that another process has put there since stays.
  if (::lstat(socket_path.c_str(), &st) == 0 && st.st_dev == socket_dev_ && st.st_ino == socket_ino_)
    ::unlink(socket_path.c_str());
  socket_made_ = false;
}

void ServerImpl::GracefulStop(core::Clock::time_point deadline) {
  // The exchange lets one caller through, however many arrive together.
  if (stopping_.exchange(true)) return;
  const auto begun = core::Clock::now();
  if (health_) health_->SetNotServing();

  std::vector<std::pair<int64_t, std::shared_ptr<ServiceClient>>> taken;
  {
    // Setting the flag and emptying the map under one lock leaves no moment for a client to be
    // registered and missed. The pointers are copied out so that the slow Stop calls run without
    // the lock.
    core::WriterMutexLock lk(mutex_);
    shutting_down_ = true;
    for (auto& [id, item] : clients_)
      if (item.client) taken.emplace_back(id, item.client);
    clients_.clear();
  }
  log.Info("shutting down: no new calls; stopping every client", "clients", taken.size());

  // No new calls from now on; calls in flight get a moment before gRPC cancels them.
  {
    core::MutexLock lk(server_mutex_);
    shutdown_ = true;
    if (running_) {
      // The shorter of kCallGrace and the time left: with 30 seconds to go calls get 5, with 2
      // seconds they get 2.
      auto call_deadline = std::chrono::system_clock::now() +
                          std::min<core::Clock::duration>(kCallGrace, deadline - begun);
      // Shutdown blocks until calls end or its deadline passes. On its own thread it neither holds
      // server_mutex_ that long nor delays the stopping of clients.
      std::thread([this, srv = running_, call_deadline] {
        srv->Shutdown(call_deadline);
        grpc_stopped_.Raise();
      }).detach();
    } else {
      // No server means no Shutdown call to wait for; raising the signal now keeps the wait below
      // from running to the deadline.
      grpc_stopped_.Raise();
    }
  }

  // Every client at once: each Stop ends its language server (shutdown and exit, the bounded
  // wait, then a kill); the client's trust store goes with the client.
  auto pending = std::make_shared<core::WaitGroup>();
  // The threads are detached and can outlive this call when the deadline passes, so each holds its
  // own reference to pending and to its client. Add comes before the thread starts; otherwise Wait
  // could see a zero count too early.
  for (auto& [id, client] : taken) {
    pending->Add(1);
    std::thread([id = id, client = std::move(client), pending, log = log] () mutable {
      log.Info("stopping client", "client", id);
      client->Stop();
      client.reset();
      pending->Done();
    }).detach();
  }
  taken.clear();
  // Both waits below share this context, so together they end by the deadline instead of each
  // getting the full time.
  auto [untilDeadline, cancelWait] = core::WithDeadline(core::Context::Background(), deadline);
  if (!pending->Wait(untilDeadline)) {
    log.Error(core::Error::New("clients still stopping at the shutdown deadline"),
              "unable to stop every client in time", "pending", pending->Count());
  }
  // Inits still running end now, and so do their language servers.
  stop_serving_();
  if (!grpc_stopped_.Wait(untilDeadline)) {
    log.Error(core::Error::New("calls still running at the shutdown deadline"),
              "unable to end every call in time");
  }
  cancelWait();
  RemoveSocketFile();
  log.Info("shutdown complete", "took",
           core::FormatDuration(core::Clock::now() - begun));
}

// The lock is held through the call, which may take about 5 seconds. Start needs the same lock to
// clear running_, so the server is not destroyed meanwhile.
void ServerImpl::Shutdown() {
  core::MutexLock lk(server_mutex_);
  shutdown_ = true;
  if (running_) running_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

}  // namespace jprov::provider
