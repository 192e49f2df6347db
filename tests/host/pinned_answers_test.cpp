// The bytes of large answers, pinned: a dependency list and tree of thousands of dependencies
// (a Maven dependency:tree of 40 modules with checksums, labels and extras, and a Gradle report)
// and an Evaluate answer of 20,000 incidents, each taken through the real server, the Java
// client and the wire conversion, then serialised deterministically and compared with the
// SHA-256 and size of the bytes the same fixture gave before the in-memory records were
// reshaped. Any change to what goes on the wire for these answers fails here.
// Only the temporary directories differ between runs: their paths are replaced by fixed ones
// in the answer before it is serialised.
#include <sys/socket.h>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/struct.pb.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "bldtool/build_tool.h"
#include "bldtool/gradle.h"
#include "bldtool/maven_tree.h"
#include "core/fs.h"
#include "core/uri.h"
#include "fixed_provider.h"
#include "host/server_impl.h"
#include "java/service_client.h"
#include "jsonrpc2/conn.h"
#include "jsonrpc2/stream.h"
#include "library.grpc.pb.h"

namespace fs = std::filesystem;
namespace core = jprov::core;
namespace jp = jprov::provider;
namespace bldtool = jprov::bldtool;
namespace java = jprov::java;
namespace jsonrpc2 = jprov::jsonrpc2;

namespace {

using jp::testing::FixedDialer;
using jp::testing::FixedProvider;

// 40 modules of 100 lines give the 4,000 Maven lines that the dependency test's lower bound relies
// on. Changing a count here, or a modulus in the generators below, changes the pinned sizes and
// digests.
constexpr int kModules = 40;
constexpr int kLinesPerModule = 100;
constexpr int kArtifacts = 1500;
constexpr int kFiles = 400;
constexpr int kSymbols = 20000;
// Fixed paths that the fixture never creates on disk. They serve only as names for the two
// listings, so the file URIs built from them are the same in each run and need no replacing.
constexpr const char* kPom = "/pinned/app/pom.xml";
constexpr const char* kGradle = "/pinned/gradle/build.gradle";

// Lowercase hex of the digest, two characters per byte, so the 32 bytes of a SHA-256 come out as
// 64 characters, the form in which the pinned values are written.
std::string Sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string Deterministic(const google::protobuf::Message& m) {
  std::string out;
  {
    // The streams live in an inner scope because the coded stream hands its unused buffer space
    // back only when it is destroyed. Returning out before that could give a string with the wrong
    // length.
    google::protobuf::io::StringOutputStream zs(&out);
    google::protobuf::io::CodedOutputStream cs(&zs);
    // Map fields, such as those of a Struct, have no fixed order in ordinary serialisation. This
    // sorts them by key, without which the digest could differ between runs for equal messages.
    cs.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&cs);
  }
  return out;
}

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// replaced again. `from` must not be empty: an empty string matches everywhere and the loop would
// not end.
void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

// Every string below v (struct values and lists included) with `from` replaced.
void ReplaceIn(google::protobuf::Value& v, const std::string& from, const std::string& to) {
  if (v.has_string_value()) {
    ReplaceAll(*v.mutable_string_value(), from, to);
  } else if (v.has_struct_value()) {
    // Only the values are rewritten; a key that held the path would keep it. Numbers, booleans and
    // nulls match none of the three branches and stay as they are.
    for (auto& [k, item] : *v.mutable_struct_value()->mutable_fields()) ReplaceIn(item, from, to);
  } else if (v.has_list_value()) {
    for (auto& item : *v.mutable_list_value()->mutable_values()) ReplaceIn(item, from, to);
  }
}

// A Maven dependency:tree output: direct and transitive lines, classifiers, remarks, a line
// without a version, artifacts named in many modules.
std::string MavenOutput() {
  std::string out = "[INFO] Scanning for projects...\n";
  // Counts lines across modules and is not reset, so each module starts at a different place in
  // the run of artifacts.
  int n = 0;
  // The classifier test comes first and wins where both conditions hold: 1363 is 47 * 29 and also
  // leaves 5 when divided by 97, and it gets the tests classifier. Artifact 29 becomes
  // org.pin.g29:artifact-29:jar:tests:1.7.0, and artifact 5 becomes org.pin.g5:artifact-5:1.0. The
  // scope is appended by the caller.
  auto coords = [](int i) {
    std::string c = "org.pin.g" + std::to_string(i % 37) + ":artifact-" + std::to_string(i);
    if (i % 29 == 0) return c + ":jar:tests:1." + std::to_string(i % 11) + ".0";
    if (i % 97 == 5) return c + ":1.0";  // no type: "Unknown" version
    return c + ":jar:1." + std::to_string(i % 11) + ".0";
  };
  for (int m = 0; m < kModules; ++m) {
    out += "[INFO] \n[INFO] ---------------< org.pin:module-" + std::to_string(m) +
           " >---------------\n[INFO] --- maven-dependency-plugin:3.5.0:tree (default-cli) @ "
           "module-" + std::to_string(m) + " ---\n[INFO] org.pin:module-" + std::to_string(m) +
           ":jar:1.0\n";
    for (int l = 0; l < kLinesPerModule; ++l, ++n) {
      // 7919 shares no factor with 1500, so any 1,500 consecutive values of n name each artifact
      // once: 0, 419, 838, 1257, 176 and so on. Over 4,000 lines each artifact therefore appears
      // two or three times. The largest product, 3999 * 7919, is about 31.7 million and fits an
      // int.
      int art = (n * 7919) % kArtifacts;
      // A cycle of six lines: one direct dependency, three below it, then two a level deeper.
      // Since l starts at 0, each module opens with a direct dependency and no nested line lacks a
      // parent.
      const char* prefix = l % 6 == 0 ? "+- " : l % 6 < 4 ? "|  +- " : "|  |  \\- ";
      // The last line would be nested by the cycle (99 % 6 is 3), but it is made a direct one with
      // the closing marker so that the tree ends at the top level.
      if (l == kLinesPerModule - 1) prefix = "\\- ";
      std::string line = std::string("[INFO] ") + prefix + coords(art) +
                         (l % 5 == 0 ? ":test" : ":compile");
      // The remarks are independent and can both follow one line. The very first, n = 0, ends in
      // "org.pin.g0:artifact-0:jar:tests:1.0.0:test (optional) (version managed from 0.9)".
      if (n % 13 == 0) line += " (optional)";
      if (n % 31 == 0) line += " (version managed from 0.9)";
      out += line + "\n";
    }
  }
  out += "[INFO] ------------------------------------------------------------------------\n"
         "[INFO] BUILD SUCCESS\n";
  return out;
}

std::string GradleOutput() {
  std::string out = "> Task :dependencies\n\nRoot project\n\ncompileClasspath - Compile.\n";
  for (int l = 0; l < 3000; ++l) {
    // Each group of four lines is a chain, going from depth 0 to depth 3, so a nested line
    // directly follows its parent.
    int depth = l % 4;
    std::string prefix;
    for (int d = 0; d < depth; ++d) prefix += "|    ";
    prefix += l % 7 == 0 ? "\\--- " : "+--- ";
    std::string c = "org.gr.g" + std::to_string(l % 23) + ":lib-" + std::to_string(l % 701) + ":" +
                    std::to_string(1 + l % 5) + ".0";
    if (l % 11 == 0) c += " -> 3.0";
    if (l % 19 == 0) c += " (*)";
    if (l % 43 == 0) c = "project :sub:m" + std::to_string(l);
    out += prefix + c + "\n";
  }
  return out + "\nBUILD SUCCESSFUL\n";
}

// The build tool beside the client: answers the listings parsed from the outputs above, and
// places every dependency class's sources in one fixture file.
class ListedTool final : public bldtool::BuildTool {
 public:
  bldtool::DepMap deps;
  std::string repo, source_file;
  core::Result<bldtool::DepMap> GetDependencies(const core::Context&) override { return deps; }
  std::string GetLocalRepoPath() const override { return repo; }
  core::Result<std::shared_ptr<bldtool::Resolver>> GetResolver(const std::string&) override {
    return core::Error::New("not used");
  }
  // The arguments are ignored, so each lookup gives the same path whatever class or jar it names.
  core::Result<std::string> GetSourceFileLocation(const core::Context&, const std::string&,
                                                  const std::string&, const std::string&) override {
    return source_file;
  }
  bool ShouldResolve() const override { return false; }
};

// The server, its peer and the files are built once and shared by the tests through the static
// members, since building them is the costly part. The tests only send requests and change their
// own copies of the answers, so they can run in any order.
class PinnedAnswers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_.clear();  // a repeated run starts from its own files, not the last run's
    root_ = new fs::path(core::MkdirTemp("", "jprov-pinned-*").Value());
    const fs::path& root = *root_;
    // The local repository: pom checksums, jar checksums, and artifacts without either.
    std::string repo = (root / "repo").string();
    for (int i = 0; i < kArtifacts; ++i) {
      // Of every four artifacts, remainders 0 and 1 get a pom checksum, 2 a jar checksum and 3
      // nothing at all. Versions, groups and the tests suffix below repeat the formulas in
      // MavenOutput and must be changed together with them.
      if (i % 4 == 3) continue;
      std::string v = "1." + std::to_string(i % 11) + ".0";
      std::string dir = repo + "/org/pin/g" + std::to_string(i % 37) + "/artifact-" +
                        std::to_string(i) + "/" + v;
      fs::create_directories(dir);
      std::string base = dir + "/artifact-" + std::to_string(i) + "-" + v;
      if (i % 29 == 0) base += "-tests";
      // The contents depend on i, so a checksum attached to the wrong artifact changes the answer:
      // artifact 4 holds "5eed4c0ffee124  artifact.pom". The temporary stream closes at the end of
      // the statement, so the file is complete before the parser below is given the repository.
      std::ofstream(base + (i % 4 == 2 ? ".jar.sha1" : ".pom.sha1"))
          << "5eed" << i << "c0ffee" << (i * 31) << "  artifact.pom\n";
    }
    std::string maven = MavenOutput();
    auto lines = bldtool::SplitLines(maven);
    auto trees = bldtool::ExtractSubmoduleTrees(lines);
    bldtool::MavenDepParser parser(core::Logger(), nullptr, repo, kPom);
    std::vector<jp::DepDAGItem> all;
    for (const auto& t : trees) {
      auto items = parser.ParseMavenDepLines(t);
      ASSERT_TRUE(items.Ok()) << items.Error().Message();
      // The trees of the 40 modules are joined, in order, into one list under the single pom.
      for (auto& i : *items) all.push_back(std::move(i));
    }
    std::string gradle = GradleOutput();
    // Two keys, one per build file, which is why the dependency test expects exactly two file
    // entries.
    auto dag = std::make_shared<jp::DAGByFile>();
    (*dag)[core::FileURI(kPom)] = std::move(all);
    (*dag)[core::FileURI(kGradle)] = bldtool::ParseGradleDependencyOutput(bldtool::SplitLines(gradle));

    // Sources: packages, a file without one, CRLF line ends, a commented-out package line.
    for (int i = 0; i < kFiles; ++i) {
      fs::path p = root / "src/main/java/org/pin" / ("p" + std::to_string(i % 20)) /
                   ("C" + std::to_string(i) + ".java");
      fs::create_directories(p.parent_path());
      // Binary mode writes the line ends exactly as chosen below, with no translation.
      std::ofstream out(p, std::ios::binary);
      const char* eol = i % 9 == 0 ? "\r\n" : "\n";
      out << "/*" << eol << " * package in a comment" << eol << " */" << eol;
      // File 7 has both the commented-out line and a real package line, so the two must be told
      // apart; file 3 has no package line.
      if (i % 50 == 7) out << "// package org.not.this;" << eol;
      if (i % 50 != 3) out << "package org.pin.p" << (i % 20) << ";" << eol;
      out << eol << "public class C" << i << " {" << eol << "}" << eol;
      // Pushed in order, so files_[i] is the path of class C followed by i. The symbols below pick
      // their file by that index.
      files_.push_back(p.string());
    }
    auto tool = std::make_shared<ListedTool>();
    tool->deps = bldtool::DepMap(dag);
    tool->repo = repo;
    // Class C1: plain line ends and a real package line.
    tool->source_file = files_[1];

    std::string answer = "[";
    for (int k = 0; k < kSymbols; ++k) {
      // 7 shares no factor with 400, so consecutive symbols move through different files and each
      // file is picked 50 times, before the overrides below replace some of the URIs.
      int file = (k * 7) % kFiles;
      int line = k % 300;
      std::string uri = core::FileURI(files_[file]);
      // Symbol 101 gets dep-1.jar, source-range=true and org.dep.Cls2$Inner.class. Symbol 0 also
      // matches the web condition below, which comes later and wins; no other symbol under 20,000
      // is a multiple of both 101 and 211.
      if (k % 101 == 0)
        uri = "trelvane-jdt://contents/dep-" + std::to_string(k % 5) +
              ".jar?source-range=" + (k % 2 ? "true" : "false") +
              "&packageName=org.dep.Cls" + std::to_string(k % 3) + "$Inner.class";
      if (k % 211 == 0) uri = "https://example.invalid/src/Web" + std::to_string(k) + ".java";
      if (k) answer += ',';
      answer += R"({"name":"org.pin.T)" + std::to_string(k % 997) + (k % 17 ? "" : "\u00e9") +
                R"(","kind":)" + std::to_string(k % 28) + R"(,"containerName":"C)" +
                std::to_string(file) + R"(","location":{"uri":")" + uri + "\"";
      if (k % 23 != 0) {
        answer += R"(,"range":{"start":{"line":)" + std::to_string(line) +
                  R"(,"character":)" + std::to_string(k % 40) + R"(},"end":{"line":)" +
                  std::to_string(line + k % 3) + R"(,"character":)" + std::to_string(k % 40 + 9) +
                  "}}";
      }
      answer += "}}";
    }
    answer += "]";
    // Kept in a static because the handler below captures nothing and reads it while the tests
    // run. It has to be set before the peer is dialled.
    answer_ = new jsonrpc2::RawJSON(answer);

    // The two ends of one in-process connection: sv[0] goes to the Java client and sv[1] to a peer
    // that stands in for the language server.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    FixedDialer client, server;
    client.s = std::make_shared<jsonrpc2::FdStream>(sv[0], "client");
    server.s = std::make_shared<jsonrpc2::FdStream>(sv[1], "server");
    jsonrpc2::ConnectionOptions sopts;
    // Gives the full symbol list to any request, whatever its method or parameters.
    sopts.handler = jsonrpc2::HandlerFunc(
        [](const core::Context&, const jsonrpc2::Request&) { return jsonrpc2::Reply::Value(*answer_); });
    // The shared pointer is held on the heap so that the peer outlives this function and can be
    // closed in the teardown.
    peer_ = new std::shared_ptr<jsonrpc2::Connection>(
        jsonrpc2::Dial(core::Context::Background(), server, sopts).Value());
    jsonrpc2::ConnectionOptions copts;
    auto conn = jsonrpc2::Dial(core::Context::Background(), client, copts).Value();

    // The client is put together by hand around the connected socket, so no Java process is
    // started here.
    auto c = std::make_shared<java::JavaServiceClient>();
    c->rpc = conn;
    c->config.location = root.string();
    c->config.analysis_mode = "full";
    c->workspace = root.string();
    c->build_tool = tool;
    auto prov = std::make_shared<FixedProvider>();
    prov->client = c;

    // The name is short because the path of a Unix socket is limited to about a hundred bytes.
    // Being in the test's own directory, it cannot clash with a parallel run.
    std::string sock = (root / "s.sock").string();
    srv_ = jp::NewServer(prov, 0, "", "", "", sock, core::Logger()).release();
    // Start runs on its own thread while this one goes on to connect. The teardown must shut the
    // server down before it joins the thread.
    serving_ = new std::thread([] { (void)srv_->Start(core::Context::Background()); });
    grpc::ChannelArguments args;
    // gRPC refuses received messages above 4 MiB (4,194,304 bytes) by default, and the Evaluate
    // answer is over 4.7 million bytes. -1 removes the limit.
    args.SetMaxReceiveMessageSize(-1);
    auto ch = grpc::CreateCustomChannel("unix:" + sock, grpc::InsecureChannelCredentials(), args);
    // The server thread may not be listening yet, so the channel is given up to 20 seconds to
    // connect.
    ASSERT_TRUE(ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)));
    stub_ = ::provider::ProviderService::NewStub(ch).release();
    raw_ = new grpc::GenericStub(ch);
    grpc::ClientContext ic;
    ::provider::Config cfg;
    cfg.set_location(root.string());
    ::provider::InitResponse init;
    ASSERT_TRUE(stub_->Init(&ic, cfg, &init).ok());
    ASSERT_TRUE(init.successful()) << init.error();
    // Requests must carry this id to reach the client registered by Init.
    id_ = init.id();
  }
  static void TearDownTestSuite() {
    // Shutdown comes first so that the serving thread can finish and be joined; only then are the
    // peer closed and the files removed. The cast requires that NewServer really made a
    // ServerImpl.
    static_cast<jp::ServerImpl*>(srv_)->Shutdown();
    serving_->join();
    (void)(*peer_)->Close();
    std::error_code ec;
    // The overload with an error code reports a failed removal there rather than throwing, so
    // leftover files do not fail the run.
    fs::remove_all(*root_, ec);
  }

  // The answer's paths under the test's own directory, written as one fixed root.
  static void Unroot(::provider::EvaluateResponse& resp) {
    // The replacement is made in the message rather than in its bytes because each string is
    // stored with its length. Serialising again recomputes the lengths, so neither the random
    // suffix nor the length of the temporary path reaches the pinned size.
    const std::string root = root_->string();
    for (auto& inc : *resp.mutable_response()->mutable_incidentcontexts()) {
      ReplaceAll(*inc.mutable_fileuri(), root, "/pinned/root");
      for (auto& [k, v] : *inc.mutable_variables()->mutable_fields())
        ReplaceIn(v, root, "/pinned/root");
    }
  }

  // A failed assertion here returns only from Call, not from the test. The response then still has
  // its default values, so the callers check successful() straight afterwards to stop.
  template <class Fn>
  static void Call(Fn c) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    auto st = c(&ctx);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }

  static inline fs::path* root_ = nullptr;
  static inline std::vector<std::string> files_;
  static inline jsonrpc2::RawJSON* answer_ = nullptr;
  static inline std::shared_ptr<jsonrpc2::Connection>* peer_ = nullptr;
  static inline jp::Server* srv_ = nullptr;
  static inline std::thread* serving_ = nullptr;
  static inline ::provider::ProviderService::Stub* stub_ = nullptr;
  static inline int64_t id_ = 0;
  static inline grpc::GenericStub* raw_ = nullptr;
};

// The answer's bytes exactly as the server sent them, not re-serialised by this side.
std::string RawEvaluate(grpc::GenericStub& stub, const ::provider::EvaluateRequest& req) {
  std::string body = req.SerializeAsString();
  grpc::Slice slice(body);
  grpc::ByteBuffer in(&slice, 1), out;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  std::promise<grpc::Status> done;
  // The call is asynchronous: the context and both buffers must stay alive until the callback has
  // run. Waiting on the future below keeps them in scope and also orders the reading of `out`
  // after its writing.
  stub.UnaryCall(&ctx, "/provider.ProviderService/Evaluate", grpc::StubOptions(), &in, &out,
                 [&](grpc::Status st) { done.set_value(std::move(st)); });
  grpc::Status st = done.get_future().get();
  EXPECT_TRUE(st.ok()) << st.error_message();
  std::vector<grpc::Slice> slices;
  (void)out.Dump(&slices);
  std::string bytes;
  // The body may arrive in several slices, so they are joined in order.
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return bytes;
}

struct Pinned {
  const char* what;
  size_t size;
  const char* sha256;
};

// Size and digest are checked separately, and both are reported. The size shows whether bytes were
// added or lost, which the digest alone cannot.
void ExpectPinned(const Pinned& p, const std::string& bytes) {
  EXPECT_EQ(bytes.size(), p.size) << p.what;
  EXPECT_EQ(Sha256(bytes), p.sha256) << p.what << " (size " << bytes.size() << ")";
}

TEST_F(PinnedAnswers, DependencyListAndTree) {
  const std::string repo = "file://" + (*root_ / "repo").string();
  ::provider::ServiceRequest req;
  req.set_id(id_);

  ::provider::DependencyResponse list;
  Call([&](grpc::ClientContext* c) { return stub_->GetDependencies(c, req, &list); });
  ASSERT_TRUE(list.successful()) << list.error();
  ASSERT_EQ(list.filedep_size(), 2);
  size_t deps = 0;
  for (auto& f : *list.mutable_filedep())
    for (auto& d : *f.mutable_list()->mutable_deps()) {
      ReplaceAll(*d.mutable_fileuriprefix(), repo, "file:///pinned/repo");
      ++deps;
    }
  // A truncated listing fails here with a readable count, before the digest comparison. The
  // outputs hold 7,000 dependency lines, so the bound does not ask for every one.
  EXPECT_GT(deps, 6000u);  // 4,000 Maven lines and the Gradle report
  ExpectPinned({"GetDependencies", 1732543, "8858bc5a3e78f9a8c710a2e8d1030f7319c86e774b750e8716937996822839c9"}, Deterministic(list));

  ::provider::DependencyDAGResponse dag;
  Call([&](grpc::ClientContext* c) { return stub_->GetDependenciesDAG(c, req, &dag); });
  ASSERT_TRUE(dag.successful()) << dag.error();
  // A std::function rather than a plain lambda because it calls itself by name to go down through
  // the added dependencies at any depth.
  std::function<void(::provider::DependencyDAGItem&)> fix = [&](::provider::DependencyDAGItem& i) {
    ReplaceAll(*i.mutable_key()->mutable_fileuriprefix(), repo, "file:///pinned/repo");
    for (auto& c : *i.mutable_addeddeps()) fix(c);
  };
  for (auto& f : *dag.mutable_filedagdep())
    for (auto& i : *f.mutable_list()) fix(i);
  ExpectPinned({"GetDependenciesDAG", 1739550, "d15be0940fba7d12ebe77f7eec59c8795f788fcad70942aab6766e4a2a3712f5"}, Deterministic(dag));
}

TEST_F(PinnedAnswers, Evaluate) {
  // Twice: the second answer must not depend on what the first left behind.
  for (int round = 0; round < 2; ++round) {
    ::provider::EvaluateRequest req;
    req.set_id(id_);
    req.set_cap("referenced");
    req.set_conditioninfo("referenced:\n  pattern: org.pin.*\n  location: type\n");
    ::provider::EvaluateResponse resp;
    Call([&](grpc::ClientContext* c) { return stub_->Evaluate(c, req, &resp); });
    ASSERT_TRUE(resp.successful()) << resp.error();
    ASSERT_EQ(resp.response().incidentcontexts_size(), kSymbols);
    Unroot(resp);
    // The same size and digest are pinned in the raw test below; the two must change together.
    ExpectPinned({"Evaluate", 4764894, "1492f519b400eb4351554173d671de809b6d4a142ff78becacb63971b295afc8"}, Deterministic(resp));
  }
}

// The same answer as raw bytes off the wire: it parses to the very message pinned above.
TEST_F(PinnedAnswers, EvaluateRawBytes) {
  ::provider::EvaluateRequest req;
  req.set_id(id_);
  req.set_cap("referenced");
  req.set_conditioninfo("referenced:\n  pattern: org.pin.*\n  location: type\n");
  std::string bytes = RawEvaluate(*raw_, req);
  ::provider::EvaluateResponse resp;
  ASSERT_TRUE(resp.ParseFromString(bytes));
  ASSERT_TRUE(resp.successful()) << resp.error();
  // Struct fields leave in key order (gRPC's own serialisation sent them in hash order).
  EXPECT_TRUE(bytes == Deterministic(resp)) << "the answer is not in its canonical order";
  ASSERT_EQ(resp.response().incidentcontexts_size(), kSymbols);
  // Must come after the comparison with the raw bytes, since it alters the message, and the wire
  // bytes still hold the temporary paths.
  Unroot(resp);
  ExpectPinned({"Evaluate (raw)", 4764894, "1492f519b400eb4351554173d671de809b6d4a142ff78becacb63971b295afc8"}, Deterministic(resp));
}

// Failed answers carry no map, so their bytes are pinned as sent.
TEST_F(PinnedAnswers, EvaluateFailureBytes) {
  struct Case {
    const char* what;
    bool known;  // the registered client, else id 7 (ids are random 63-bit numbers)
    const char* cond;
    const char* hex;
  };
  const Case cases[] = {
      {"unknown client", false, "referenced:\n  pattern: org.pin.*\n",
       "0a136e6f20636c69656e7420776974682069642037"},
      {"condition not YAML", true, "referenced: [\n",
       "0a63756e61626c6520746f2067657420717565727920696e666f3a2079616d6c3a2079616d6c2d6370703a20"
       "6572726f72206174206c696e6520322c20636f6c756d6e20313a20656e64206f662073657175656e636520"
       "666c6f77206e6f7420666f756e64"},
      {"empty pattern", true, "referenced:\n  location: type\n",
       "0a1c70726f7669646564207175657279207061747465726e20656d707479"},
  };
  for (const auto& c : cases) {
    ::provider::EvaluateRequest req;
    req.set_id(c.known ? id_ : 7);
    req.set_cap("referenced");
    req.set_conditioninfo(c.cond);
    // RawEvaluate expects an OK status, so these failures must arrive inside the answer and not as
    // a gRPC error.
    std::string bytes = RawEvaluate(*raw_, req);
    static const char* hex = "0123456789abcdef";
    std::string got;
    // The byte is unsigned so that values from 0x80 up do not shift into a negative index.
    for (unsigned char b : bytes) {
      got += hex[b >> 4];
      got += hex[b & 15];
    }
    EXPECT_EQ(got, c.hex) << c.what;
  }
}

}  // namespace
