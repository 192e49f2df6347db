// The built binary, started as a user starts it, driven over gRPC: start-up failures,
// Capabilities over TCP, a Unix socket and TLS, message-size limits and reflection.
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>
#include <fstream>

#include "e2e/harness.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "library.grpc.pb.h"

namespace fs = std::filesystem;
using jprov::e2e::ProviderProcess;
using jprov::e2e::TempDir;

namespace {

// Makes one Capabilities call and returns the names in the order the server sent them; callers
// compare whole vectors, so that order is part of what they check. A failed call is recorded with
// EXPECT, because ASSERT cannot be used in a function that returns a value, and then yields an
// empty list.
std::vector<std::string> CapabilityNames(const std::shared_ptr<grpc::Channel>& ch) {
  auto stub = provider::ProviderService::NewStub(ch);
  grpc::ClientContext ctx;
  // A gRPC call has no deadline by default, so without this a server that accepts but does not
  // answer would hang the test.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  google::protobuf::Empty req;
  provider::CapabilitiesResponse resp;
  grpc::Status st = stub->Capabilities(&ctx, req, &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  std::vector<std::string> names;
  for (const auto& c : resp.capabilities()) names.push_back(c.name());
  return names;
}

// A directory holding an executable "mvn" so that a PATH with only it has Maven.
std::string FakeMavenDir(const TempDir& tmp) {
  // The directory lives inside tmp, so tmp has to outlive the process that gets this path in its
  // PATH.
  auto dir = tmp.Path() / "mvnbin";
  fs::create_directories(dir);
  std::ofstream(dir / "mvn") << "#!/bin/sh\nexit 0\n";
  // A newly written file has no execute bit, and a PATH search passes over files that cannot be
  // executed. The stream above is a temporary, closed at the end of its statement, so the script
  // is complete by now.
  fs::permissions(dir / "mvn", fs::perms::owner_all);
  return dir.string();
}

// Port 0 and an empty socket path count as not given, the same as an empty command line; port 0
// does not ask for a free port. Exit code 2 is shared with the flag errors below, while a start
// that fails in SecurityChecksFailStart exits with 1.
TEST(StartUp, NoServingLocationExitsTwo) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"-port", "0", "--socket="}}) {
    auto run = jprov::e2e::RunToEnd(args, {});
    EXPECT_EQ(run.exit_code, 2);
    // Message, error and logger are matched as one string, so their order and quoting in the log
    // line are fixed too.
    EXPECT_NE(run.out.find("level=error msg=\"port or socket must be set.\" error=\"no serving location\" logger=java-provider"),
              std::string::npos)
        << run.out;
  }
}

TEST(StartUp, FlagErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    // Empty for the help rows: finding an empty string succeeds at position 0, so those rows rest
    // on the exit code and the usage text.
    std::string err_text;
  } cases[] = {
      {{"-nosuch", "1"}, 2, "flag provided but not defined: -nosuch"},
      {{"--port=abc"}, 2, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port"}, 2, "flag needs an argument: -port"},
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
  };
  for (const auto& c : cases) {
    auto run = jprov::e2e::RunToEnd(c.args, {});
    EXPECT_EQ(run.exit_code, c.exit) << c.args[0];
    EXPECT_NE(run.err.find(c.err_text), std::string::npos) << run.err;
    // Usage goes to standard error in each row, after a flag error as well as for help. The
    // description sits on its own line behind four spaces and a tab, and that layout is matched
    // exactly.
    EXPECT_NE(run.err.find("  -contxtLines int\n    \tlines of context for the code snippet (default 10)"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("  -name string\n    \tname of the lsp to be used in rules (default \"java\")"),
              std::string::npos);
  }
}

TEST(StartUp, SecurityChecksFailStart) {
  TempDir tmp;
  auto tls = jprov::e2e::MakeTLSPair(tmp.Path());
  struct Case {
    // Element 1 must be the port value in each row, because the loop overwrites it; 7001 itself is
    // never used.
    std::vector<std::string> args;
    // The secret can also come from the environment, and it needs TLS just as -secretKey does.
    std::map<std::string, std::string> env;
    // With -certFile alone the key path in the message is empty, which is why that row expects two
    // spaces after "key:".
    std::string text;
  } cases[] = {
      {{"-port", "7001", "-secretKey", "s3cret"}, {}, "to use JWT authentication you must use TLS"},
      {{"-port", "7001"}, {{"JWT_SECRET", "s3cret"}}, "to use JWT authentication you must use TLS"},
      {{"-port", "7001", "-certFile", tls.cert}, {}, "cert: " + tls.cert + ", and key:  are invalid"},
      {{"-port", "7001", "-certFile", tls.cert, "-keyFile", tls.cert}, {},
       "tls: failed to find any PEM data in key input"},
      {{"-port", "7001", "-certFile", tls.cert, "-keyFile", tls.other_key}, {},
       "tls: private key does not match public key"},
      {{"-port", "7001", "-certFile", "/nonexistent/cert.pem", "-keyFile", tls.key}, {},
       "open /nonexistent/cert.pem: no such file or directory"},
  };
  for (auto& c : cases) {
    // A fresh port for each run keeps a busy port from being the reason for exit code 1. The loop
    // variable is a non-const reference so that this write is possible.
    c.args[1] = std::to_string(jprov::e2e::FreePort());
    auto run = jprov::e2e::RunToEnd(c.args, c.env);
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_NE(run.out.find(c.text), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("s3cret"), std::string::npos) << "the secret reached the log";
  }
}

TEST(StartUp, PortInUseIsLogged) {
  ProviderProcess first({"-port", std::to_string(jprov::e2e::FreePort())});
  // The second process may start only once the first holds the port; otherwise either could win
  // the bind. The first stays in scope to the end of the test, so the port is still taken while
  // RunToEnd runs.
  ASSERT_TRUE(first.WaitListening()) << first.Output();
  auto run = jprov::e2e::RunToEnd({"-port", std::to_string(first.Port())}, {});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.out.find("msg=\"failed to listen\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("address already in use"), std::string::npos) << run.out;
}

TEST(Serving, CapabilitiesOverTCPWithAndWithoutMaven) {
  TempDir tmp;
  {
    // With PATH set to the fake directory alone, the result does not depend on whether the machine
    // has Maven installed.
    ProviderProcess p({"-port", std::to_string(jprov::e2e::FreePort())},
                      {{"PATH", FakeMavenDir(tmp)}});
    ASSERT_TRUE(p.WaitListening()) << p.Output();
    // Without -address the server listens on the IPv6 wildcard, which the log writes as [::].
    EXPECT_NE(p.Output().find("msg=\"server listening at [::]:" + std::to_string(p.Port()) + "\""),
              std::string::npos)
        << p.Output();
    EXPECT_EQ(CapabilityNames(p.Channel()), (std::vector<std::string>{"referenced", "dependency"}));
  }
  {
    // The directory "empty" is never created, so the search for mvn finds nothing and "dependency"
    // drops out of the list.
    ProviderProcess p({"-port", std::to_string(jprov::e2e::FreePort())},
                      {{"PATH", (tmp.Path() / "empty").string()}});
    ASSERT_TRUE(p.WaitListening()) << p.Output();
    EXPECT_EQ(CapabilityNames(p.Channel()), (std::vector<std::string>{"referenced"}));
  }
}

TEST(Serving, CapabilitiesOverUnixSocket) {
  TempDir tmp;
  // A Unix socket path has to fit in sockaddr_un, which holds about a hundred bytes, so a much
  // longer name here could make the bind fail.
  std::string sock = (tmp.Path() / "provider.sock").string();
  ProviderProcess p({"-socket", sock}, {{"PATH", FakeMavenDir(tmp)}});
  ASSERT_TRUE(p.WaitListening()) << p.Output();
  EXPECT_NE(p.Output().find("server listening at " + sock), std::string::npos);
  // The unix: scheme takes the rest of the target as a file path. The server was given no port, so
  // the channel is built from that path and not through p.Channel().
  auto ch = grpc::CreateChannel("unix:" + sock, grpc::InsecureChannelCredentials());
  EXPECT_EQ(CapabilityNames(ch), (std::vector<std::string>{"referenced", "dependency"}));
}

TEST(Serving, PortWinsOverSocket) {
  TempDir tmp;
  std::string sock = (tmp.Path() / "unused.sock").string();
  ProviderProcess p({"-port", std::to_string(jprov::e2e::FreePort()), "-socket", sock});
  ASSERT_TRUE(p.WaitListening()) << p.Output();
  // Looked at only after start-up has finished, when the file would already exist if the server
  // had bound the socket too.
  EXPECT_FALSE(fs::exists(sock));
  EXPECT_FALSE(CapabilityNames(p.Channel()).empty());
}

TEST(Serving, TLS) {
  TempDir tmp;
  auto tls = jprov::e2e::MakeTLSPair(tmp.Path());
  ProviderProcess p({"-port", std::to_string(jprov::e2e::FreePort()), "-certFile", tls.cert,
                     "-keyFile", tls.key});
  ASSERT_TRUE(p.WaitListening()) << p.Output();
  EXPECT_FALSE(CapabilityNames(p.TlsChannel(tls.cert)).empty());

  // A plain-text client gets nothing from a TLS server.
  auto stub = provider::ProviderService::NewStub(p.Channel());
  grpc::ClientContext ctx;
  // The handshake cannot succeed, so the call ends either early with an error or at this deadline;
  // both give a status that is not OK, which is all the test needs.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  provider::CapabilitiesResponse resp;
  EXPECT_FALSE(stub->Capabilities(&ctx, google::protobuf::Empty(), &resp).ok());
}

// Sends the given number of bytes in conditioninfo; the encoded request is slightly larger because
// of cap and the field headers. The status goes back unchecked, since the callers look only for
// RESOURCE_EXHAUSTED and a run of x may be turned down for other reasons.
grpc::Status EvaluateWithBody(const std::shared_ptr<grpc::Channel>& ch, size_t bytes) {
  auto stub = provider::ProviderService::NewStub(ch);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  provider::EvaluateRequest req;
  req.set_cap("referenced");
  req.set_conditioninfo(std::string(bytes, 'x'));
  provider::EvaluateResponse resp;
  return stub->Evaluate(&ctx, req, &resp);
}

TEST(Serving, MessageSizeLimits) {
  constexpr size_t kMiB = 1024 * 1024;
  {
    ProviderProcess p({"-port", std::to_string(jprov::e2e::FreePort())});
    ASSERT_TRUE(p.WaitListening()) << p.Output();
    // The two calls place the plain TCP limit between 6 and 9 MiB. gRPC's default for received
    // messages is 4 MiB, so a 6 MiB request getting past the size check means the server raises
    // it. Any other error code is accepted here.
    EXPECT_NE(EvaluateWithBody(p.Channel(), 6 * kMiB).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(EvaluateWithBody(p.Channel(), 9 * kMiB).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    // The server is still up afterwards.
    EXPECT_FALSE(CapabilityNames(p.Channel()).empty());
  }
  {
    TempDir tmp;
    auto tls = jprov::e2e::MakeTLSPair(tmp.Path());
    ProviderProcess p({"-port", std::to_string(jprov::e2e::FreePort()), "-certFile", tls.cert,
                       "-keyFile", tls.key});
    ASSERT_TRUE(p.WaitListening()) << p.Output();
    auto ch = p.TlsChannel(tls.cert);
    // Over TLS the limit is lower, between 3 and 6 MiB: the 6 MiB request that passes the size
    // check on the plain server is refused here.
    EXPECT_NE(EvaluateWithBody(ch, 3 * kMiB).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(EvaluateWithBody(ch, 6 * kMiB).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  }
}

// The two reflection protocol versions share one message shape.
struct V1Alpha {
  using ServerReflection = grpc::reflection::v1alpha::ServerReflection;
  using ServerReflectionRequest = grpc::reflection::v1alpha::ServerReflectionRequest;
  using ServerReflectionResponse = grpc::reflection::v1alpha::ServerReflectionResponse;
};
// Must offer the same three alias names as V1Alpha, because Reflect and CheckReflection reach the
// generated types only through R. Neither struct is ever instantiated.
struct V1 {
  using ServerReflection = grpc::reflection::v1::ServerReflection;
  using ServerReflectionRequest = grpc::reflection::v1::ServerReflectionRequest;
  using ServerReflectionResponse = grpc::reflection::v1::ServerReflectionResponse;
};

// One reflection round trip, for either protocol version.
template <class R>
typename R::ServerReflectionResponse Reflect(const std::shared_ptr<grpc::Channel>& ch,
                                             const typename R::ServerReflectionRequest& req) {
  // The call is a bidirectional stream, used here for one question and one answer: write, close
  // the sending side, read, then collect the status. A failed step is recorded but does not stop
  // the function, so the caller may get an empty response.
  auto stub = R::ServerReflection::NewStub(ch);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  auto stream = stub->ServerReflectionInfo(&ctx);
  typename R::ServerReflectionResponse resp;
  EXPECT_TRUE(stream->Write(req));
  // Tells the server that no more requests follow. Without it the server would go on waiting for
  // the next one, and Finish below would block until the deadline.
  stream->WritesDone();
  EXPECT_TRUE(stream->Read(&resp));
  EXPECT_TRUE(stream->Finish().ok());
  return resp;
}

// Asks three things over separate streams: the service list, the file that defines a known
// message, and a name that does not exist. An ASSERT failing here leaves only this function, so
// ReflectionBothVersions carries on with its next check.
template <class R>
void CheckReflection(const std::shared_ptr<grpc::Channel>& ch) {
  typename R::ServerReflectionRequest list;
  list.set_list_services("*");
  auto resp = Reflect<R>(ch, list);
  std::vector<std::string> names;
  for (const auto& s : resp.list_services_response().service()) names.push_back(s.name());
  // Compared as a vector, so the order counts as well as the names. Both reflection versions are
  // listed whichever one is asked.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "provider.ProviderDependencyLocationService",
                       "provider.ProviderCodeLocationService", "provider.ProviderService",
                       "grpc.health.v1.Health", "grpc.reflection.v1alpha.ServerReflection",
                       "grpc.reflection.v1.ServerReflection"}));

  typename R::ServerReflectionRequest sym;
  // The symbol is a message, not a service; reflection answers with the file that declares it.
  sym.set_file_containing_symbol("provider.Config");
  resp = Reflect<R>(ch, sym);
  ASSERT_GE(resp.file_descriptor_response().file_descriptor_proto_size(), 1);
  google::protobuf::FileDescriptorProto file;
  // Each entry is a serialized FileDescriptorProto held as bytes, so it needs its own parse. The
  // file that was asked for is expected first, with its imports anywhere after it.
  ASSERT_TRUE(file.ParseFromString(resp.file_descriptor_response().file_descriptor_proto(0)));
  EXPECT_EQ(file.name(), "library.proto");
  EXPECT_EQ(file.package(), "provider");
  std::map<std::string, int> fields;
  for (const auto& m : file.message_type())
    if (m.name() == "Config")
      for (const auto& f : m.field()) fields[f.name()] = f.number();
  // Field numbers are what identifies a field on the wire, so changing one breaks existing peers
  // even if the name stays. Number 3 is not in use. The map sorts by name, which makes declaration
  // order irrelevant.
  EXPECT_EQ(fields, (std::map<std::string, int>{{"location", 1},
                                                {"dependencyPath", 2},
                                                {"analysisMode", 4},
                                                {"providerSpecificConfig", 5},
                                                {"proxy", 6},
                                                {"languageServerPipe", 7},
                                                {"initialized", 8}}));
  // The imported well-known types come along so that a peer can build the whole schema.
  std::set<std::string> files;
  for (const auto& raw : resp.file_descriptor_response().file_descriptor_proto()) {
    google::protobuf::FileDescriptorProto f;
    ASSERT_TRUE(f.ParseFromString(raw));
    files.insert(f.name());
  }
  EXPECT_TRUE(files.count("google/protobuf/struct.proto"));
  EXPECT_TRUE(files.count("google/protobuf/empty.proto"));

  typename R::ServerReflectionRequest missing;
  missing.set_file_containing_symbol("provider.NoSuchThing");
  // An unknown symbol does not fail the RPC: Reflect still expects an OK status from Finish, and
  // NOT_FOUND arrives inside the response body.
  resp = Reflect<R>(ch, missing);
  EXPECT_EQ(resp.error_response().error_code(), static_cast<int>(grpc::StatusCode::NOT_FOUND));
}

TEST(Serving, ReflectionBothVersions) {
  ProviderProcess p({"-port", std::to_string(jprov::e2e::FreePort())});
  ASSERT_TRUE(p.WaitListening()) << p.Output();
  CheckReflection<V1Alpha>(p.Channel());
  CheckReflection<V1>(p.Channel());
  // The health service's schema comes from grpc-proto.
  V1::ServerReflectionRequest sym;
  sym.set_file_containing_symbol("grpc.health.v1.Health");
  auto resp = Reflect<V1>(p.Channel(), sym);
  ASSERT_GE(resp.file_descriptor_response().file_descriptor_proto_size(), 1);
  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(resp.file_descriptor_response().file_descriptor_proto(0)));
  EXPECT_EQ(file.name(), "grpc/health/v1/health.proto");
}

// Returns the reported serving status, and the call's own status through the pointer when one is
// passed. If the call fails, the response keeps its default value UNKNOWN, so a comparison with
// SERVING fails as well.
grpc::health::v1::HealthCheckResponse::ServingStatus HealthOf(
    const std::shared_ptr<grpc::Channel>& ch, grpc::Status* status = nullptr) {
  auto stub = grpc::health::v1::Health::NewStub(ch);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  grpc::health::v1::HealthCheckResponse resp;
  // The request names no service, which in the health protocol asks about the server as a whole.
  grpc::Status st = stub->Check(&ctx, grpc::health::v1::HealthCheckRequest(), &resp);
  if (status) *status = st;
  return resp.status();
}

// Serving TCP to anyone who can reach the port is allowed (engines rely on it) but said: one
// warning line, and none for TLS with a secret or for a Unix socket.
TEST(Serving, OpenTCPIsWarnedAbout) {
  TempDir tmp;
  auto tls = jprov::e2e::MakeTLSPair(tmp.Path());
  // The closing quote is left out on purpose of matching: this is only the start of the message,
  // and whatever follows "check" is not compared.
  const std::string warning = "level=warning msg=\"serving TCP without a bearer-token check";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool warned;
  } cases[] = {
      {"plain", {"-port", std::to_string(jprov::e2e::FreePort())}, true},
      {"TLS without secret",
       {"-port", std::to_string(jprov::e2e::FreePort()), "-certFile", tls.cert, "-keyFile", tls.key},
       true},
      {"TLS and secret",
       {"-port", std::to_string(jprov::e2e::FreePort()), "-certFile", tls.cert, "-keyFile", tls.key,
        "-secretKey", "s3cret"},
       false},
      {"socket", {"-socket", (tmp.Path() / "p.sock").string()}, false},
  };
  for (const auto& c : cases) {
    ProviderProcess p(c.args);
    ASSERT_TRUE(p.WaitListening()) << c.name << "\n" << p.Output();
    if (c.warned) {
      // The warning may reach the output after the server is already listening, so the test waits
      // for it instead of reading the output once.
      EXPECT_TRUE(p.WaitOutput(warning, std::chrono::seconds(10))) << c.name << "\n" << p.Output();
    } else {
      // There is no event to wait for when a line should be absent, so a late warning gets 300 ms
      // to appear. The search then covers warnings of any wording, not just the one above.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(p.Output().find("level=warning"), std::string::npos) << c.name << "\n" << p.Output();
    }
  }
}

// Connects with a bare socket, so the answer depends on the TCP handshake alone and not on gRPC's
// retries or on what the server speaks.
bool TcpConnects(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port goes into the structure in network byte order; without htons a little-endian machine
  // would connect to a different port.
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

TEST(Serving, AddressFlagServesOneAddressOnly) {
  int port = jprov::e2e::FreePort();
  ProviderProcess p({"-port", std::to_string(port), "-address", "127.0.0.1"});
  ASSERT_TRUE(p.WaitListening()) << p.Output();
  EXPECT_TRUE(p.WaitOutput("msg=\"server listening at 127.0.0.1:" + std::to_string(port) + "\""))
      << p.Output();
  EXPECT_EQ(CapabilityNames(p.Channel()).front(), "referenced");
  EXPECT_TRUE(TcpConnects("127.0.0.1", port));
  // Another address of this machine (all of 127/8 is local) is refused.
  EXPECT_FALSE(TcpConnects("127.0.0.2", port));

  // The usage lists the flag; an address that is not this machine's cannot be served.
  auto help = jprov::e2e::RunToEnd({"-h"}, {});
  EXPECT_NE(help.err.find("-address"), std::string::npos) << help.err;
  // The address belongs to a range reserved for documentation, so no ordinary machine has it and
  // the bind fails.
  auto bad = jprov::e2e::RunToEnd({"-port", std::to_string(jprov::e2e::FreePort()), "-address",
                                   "192.0.2.1"}, {});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.out.find("cannot assign requested address"), std::string::npos) << bad.out;
}

// Whoever can connect can run builds as the provider's user: the socket is owner-only even
// under umask 000, its directory is left as it was, and the file goes with the provider.
TEST(Serving, UnixSocketIsOwnerOnlyAndRemovedAtExit) {
  TempDir tmp;
  fs::path dir = tmp.Path() / "run";
  fs::create_directories(dir);
  // Set explicitly because create_directories applies the current umask, which would usually take
  // write permission from group and others. The test needs a known 0777 to compare with later.
  fs::permissions(dir, fs::perms::all);
  std::string sock = (dir / "provider.sock").string();
  // A child process inherits the umask when it is started, so the change has to surround the
  // constructor. It applies to the whole test process, hence the restore straight afterwards.
  mode_t saved = ::umask(0);
  ProviderProcess p({"-socket", sock});
  ::umask(saved);
  ASSERT_TRUE(p.WaitListening()) << p.Output();
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a socket would not pass the next check.
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // st_mode also carries the file type; the mask leaves only the permission bits, here read and
  // write for the owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);
  auto ch = grpc::CreateChannel("unix:" + sock, grpc::InsecureChannelCredentials());
  EXPECT_EQ(HealthOf(ch), grpc::health::v1::HealthCheckResponse::SERVING);

  p.Signal(SIGTERM);
  // The file is looked for only after the process has exited, since removal is part of its
  // shutdown and may still be pending before that.
  EXPECT_EQ(p.WaitExit(std::chrono::seconds(30)), 0) << p.Output();
  EXPECT_FALSE(fs::exists(sock));
}

TEST(Serving, HealthAndSignals) {
  // A process can be stopped only once, so each signal gets its own.
  for (int sig : {SIGTERM, SIGINT}) {
    ProviderProcess p({"-port", std::to_string(jprov::e2e::FreePort())});
    ASSERT_TRUE(p.WaitListening()) << p.Output();
    grpc::Status st;
    EXPECT_EQ(HealthOf(p.Channel(), &st), grpc::health::v1::HealthCheckResponse::SERVING);
    EXPECT_TRUE(st.ok()) << st.error_message();
    // The steady clock is not affected by changes to the system time. Waiting up to 30 seconds but
    // allowing 10 lets a slow shutdown be reported as slow, with its exit code still checked.
    auto start = std::chrono::steady_clock::now();
    p.Signal(sig);
    EXPECT_EQ(p.WaitExit(std::chrono::seconds(30)), 0) << p.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // Read after the exit, so that the lines logged at the very end of the shutdown can be
    // included.
    std::string out = p.Output();
    EXPECT_NE(out.find("msg=\"signal received, shutting down\""), std::string::npos) << out;
    EXPECT_NE(out.find(sig == SIGINT ? "signal=SIGINT" : "signal=SIGTERM"), std::string::npos);
    EXPECT_NE(out.find("msg=\"shutdown complete\""), std::string::npos) << out;
  }
}

}  // namespace
