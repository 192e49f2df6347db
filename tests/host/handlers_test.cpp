// The service handlers over a real gRPC connection (a Unix socket), against a stub provider:
// registry, conversions at the boundary, failures as answers or gRPC errors, concurrency and
// the progress stream.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "core/chan.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "core/format.h"
#include "library.grpc.pb.h"
#include "progress/progress.h"
#include "host/server_impl.h"

namespace fs = std::filesystem;
namespace core = jprov::core;
namespace engine = jprov::engine;
namespace progress = jprov::progress;
namespace jp = jprov::provider;
using jp::ConditionsByCap;
using jp::FileChange;

namespace {

// A latch that a stub blocks on until the test opens it (or the call's Context ends).
struct Gate {
  // Wait gives true once this has been raised and false if the call's Context ends first. It stays
  // raised, so one Raise releases several calls held at the same gate, including calls that reach
  // it later.
  core::Signal open;
  // Raised by the stub just before it blocks on open. A test waits for it to know that the call is
  // inside the provider, not still on its way through gRPC. Several calls may raise it on one
  // gate.
  core::Signal entered;
};

// A service client with fixed answers that tests steer through its fields. Where an operation
// looks at both, fail_all is tested before hostile, so a test can leave hostile set and toggle
// fail_all to switch from a bad answer to a bad error.
class StubClient final : public jp::ServiceClient {
 public:
  // When set, it replaces the default Evaluate answer and receives the condition text. When empty,
  // Evaluate reports a match without incidents.
  std::function<core::Result<jp::ProviderEvaluateResponse>(const std::string&)> evaluate;
  // Borrowed, not owned: it points at a Gate local to a test, which has to outlive any Prepare
  // held at it. Null means that Prepare does not wait.
  Gate* prepare_gate = nullptr;
  // Atomic because a server thread sets it while the test thread polls it.
  std::atomic<bool> prepare_saw_cancel{false};
  std::atomic<int> stops{0};
  // Replaced by each Prepare call, so it holds the conditions of the latest one. Read it after
  // that call has returned.
  std::vector<ConditionsByCap> last_conditions;
  // How long Stop lasts. GracefulStopStopsEveryClientInParallel uses it to tell parallel stops
  // from serial ones by elapsed time.
  std::chrono::milliseconds stop_takes{0};
  std::string hostile;   // when set, answers and errors carry these bytes
  bool fail_all = false;  // with hostile: every operation fails with a hostile error

  core::Result<jp::ProviderEvaluateResponse> Evaluate(const core::Context&,
                                                            const std::string&,
                                                            const std::string& cond) override {
    if (evaluate) return evaluate(cond);
    jp::ProviderEvaluateResponse r;
    r.matched = true;
    return r;
  }
  core::Result<jp::DepsByFile> GetDependencies(const core::Context&) override {
    if (fail_all) return core::Error::New("mvn said " + hostile);
    if (!hostile.empty()) return jp::DepsByFile{{"file:///p/" + hostile, {HostileDep()}}};
    jp::Dep d;
    d.name = "g.a";
    d.version = "1.0";
    d.indirect = true;
    d.SetLabels({"trelvane.io/dep-source=open-source"});
    return jp::DepsByFile{{"file:///p/pom.xml", {d}}};
  }
  core::Result<jp::DAGByFile> GetDependenciesDAG(const core::Context&) override {
    if (fail_all) return core::Error::New("gradle said " + hostile);
    if (!hostile.empty()) {
      jp::DepDAGItem item;
      item.dep = HostileDep();
      // The child is copied before anything is added to item, so it has no children of its own.
      // The tree is then exactly two levels deep, with the bad bytes at both.
      jp::DepDAGItem child = item;
      item.added_deps.push_back(std::move(child));
      return jp::DAGByFile{{"file:///p/" + hostile, {item}}};
    }
    jp::DepDAGItem child;
    child.dep.name = "g.child";
    child.dep.indirect = true;
    jp::DepDAGItem root;
    root.dep.name = "g.root";
    root.added_deps.push_back(child);
    return jp::DAGByFile{{"file:///p/pom.xml", {root}}};
  }
  core::Error NotifyFileChanges(const core::Context&, const std::vector<FileChange>&) override {
    // Refuses in every case, so the failure path needs no flag. hostile only adds its bytes to the
    // message.
    return core::Error::New("changes refused" + hostile);
  }
  core::Error Prepare(const core::Context& ctx, const std::vector<ConditionsByCap>& c) override {
    // Recorded before the failure and gate checks, so the conditions are kept even when the call
    // then fails or is held.
    last_conditions = c;
    if (fail_all) return core::Error::New("prepare said " + hostile);
    if (prepare_gate) {
      prepare_gate->entered.Raise();
      if (!prepare_gate->open.Wait(ctx)) {
        // Wait gave up because the Context ended. The flag is set before returning so that a test
        // can see that the wait was cut short, even though its own call has already ended with a
        // deadline error.
        prepare_saw_cancel = true;
        return ctx.Err();
      }
    }
    return core::Error();
  }
  void Stop() override {
    std::this_thread::sleep_for(stop_takes);
    // Counted after the sleep, so a value of 1 means that Stop has run to its end, not merely
    // begun. A caller that returns early without waiting for Stop would still show 0.
    ++stops;
  }

  // Puts the bad bytes into every dependency field that the UTF-8 test reads back, including a key
  // as well as a value in the extras, because map keys are strings on the wire too.
  jp::Dep HostileDep() const {
    jp::Dep d;
    d.name = "org.caf" + hostile + ":lib";
    d.version = "1.0" + hostile;
    d.SetClassifier(hostile);
    d.SetType(hostile);
    d.SetResolvedIdentifier(hostile);
    d.SetFileUriPrefix("file:///r/" + hostile);
    d.SetLabels({"trelvane.io/dep-source=" + hostile});
    d.MutableExtras()["group" + hostile] = hostile;
    return d;
  }
};

// One object that plays three roles: the provider itself, the source of code snippets and the
// resolver of dependency locations. The server therefore answers all its provider services from
// this stub, and a test can steer them by changing its fields between calls.
class StubProvider final : public jp::BaseClient,
                           public jp::CodeSnip,
                           public jp::DependencyLocationResolver {
 public:
  // Clients in the order in which their Init calls got this far, so the first successful Init of a
  // test is made[0]. An Init refused through fail_init adds nothing.
  std::vector<std::shared_ptr<StubClient>> made;
  // Held while a client is appended to made, since Init can run on different server threads.
  std::mutex m;
  bool fail_init = false;
  // The location as the server converted it from the request, kept so that tests can check the
  // rounding of positions.
  engine::Location last_loc;
  Gate* init_gate = nullptr;  // Init waits for it (or the end of its Context), then succeeds
  std::atomic<bool> init_saw_cancel{false};
  std::chrono::milliseconds stop_takes{0};  // of every client made
  std::string hostile;  // when set, answers and errors carry these bytes

  std::vector<jp::Capability> Capabilities() override {
    return {jp::Capability{"referenced" + hostile, {}, {}}, jp::Capability{"dependency", {}, {}}};
  }
  core::Result<InitResult> Init(const core::Context& ctx, const core::Logger&,
                                const jp::InitConfig& cfg) override {
    // Checked before the gate and before a client is created, so a refused Init neither waits nor
    // leaves an entry in made.
    if (fail_init) return core::Error::New("cannot analyse " + cfg.location + hostile);
    if (init_gate) {
      init_gate->entered.Raise();
      // The end of the Context is noted but Init carries on and succeeds. That is deliberate
      // behaviour for the tests: the server ends up with a live client it can no longer hand out
      // and has to stop it itself.
      if (!init_gate->open.Wait(ctx)) init_saw_cancel = true;
    }
    auto c = std::make_shared<StubClient>();
    // Copied when the client is made, so a test has to set the provider's stop_takes before
    // calling Init. Later changes do not reach existing clients.
    c->stop_takes = stop_takes;
    std::lock_guard<std::mutex> lk(m);
    made.push_back(c);
    jp::InitConfig settled = cfg;
    // The returned location differs from the requested one, for example /p becomes /p/settled. A
    // test can thus tell that the answer carries the provider's settled configuration and not an
    // echo of the request.
    settled.location = cfg.location + "/settled" + hostile;
    return InitResult{c, settled};
  }
  core::Result<std::string> GetCodeSnip(const std::string& uri, const engine::Location& loc) override {
    last_loc = loc;
    if (!hostile.empty() && loc.start_position.line == 1) return core::Error::New("open " + hostile);
    return "snip of " + uri + hostile;
  }
  core::Result<engine::Location> GetLocation(const core::Context&, const jp::Dep& dep,
                                             const std::string&) override {
    // A request without a dependency arrives here with an empty name, which gives the tests their
    // failure case.
    if (dep.name.empty()) return core::Error::New("no dependency named" + hostile);
    engine::Location l;
    l.start_position.line = 7;
    l.end_position.line = 7;
    l.end_position.character = 12;
    return l;
  }
};

// Gives each test its own server on its own socket, run by a background thread, with a client
// channel already connected to it. Tests reach the server through stub_rpc_, change provider
// behaviour through stub_, and use impl_ for what has no RPC, such as shutdown and progress
// reporting.
class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep directories apart when tests run in parallel. The socket
    // path is built from them, and Unix sockets limit its length (108 bytes on Linux), so very
    // long test names can make the server fail to listen.
    dir_ = fs::temp_directory_path() / ("jprov-handlers-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    stub_ = std::make_shared<StubProvider>();
    std::string sock = (dir_ / "s.sock").string();
    srv_ = jp::NewServer(stub_, 0, "", "", "", sock, core::Logger());
    // An unchecked cast that relies on NewServer returning a ServerImpl. The pointer is borrowed
    // from srv_ and is valid as long as srv_ holds the server.
    impl_ = static_cast<jp::ServerImpl*>(srv_.get());
    // Start blocks for as long as the server runs, so it needs a thread of its own. It returns
    // once Shutdown or GracefulStop has ended the server.
    serving_ = std::thread([this] { (void)srv_->Start(core::Context::Background()); });
    ch_ = grpc::CreateChannel("unix:" + sock, grpc::InsecureChannelCredentials());
    // The serving thread may not be listening yet when the channel is created, so wait for the
    // connection. If this fails, the test body is skipped but TearDown still runs, which is why
    // impl_ and serving_ are set up first.
    ASSERT_TRUE(ch_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)));
    stub_rpc_ = ::provider::ProviderService::NewStub(ch_);
  }
  void TearDown() override {
    // Has to come before the join, because Start does not return until the server is told to end.
    // The directory goes last, when nobody uses the socket any more.
    impl_->Shutdown();
    serving_.join();
    fs::remove_all(dir_);
  }

  // Bounds a call so that a stuck handler fails the test instead of hanging it. A ClientContext
  // serves a single call, hence the fresh one for each RPC throughout these tests.
  static void Deadline(grpc::ClientContext& c, int seconds = 20) {
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
  }

  ::provider::InitResponse Init(const std::string& mode, const std::string& location = "/p") {
    grpc::ClientContext c;
    Deadline(c);
    ::provider::Config cfg;
    cfg.set_location(location);
    cfg.set_analysismode(mode);
    ::provider::InitResponse resp;
    // The transport status goes to last_status_ and the answer to the caller, since the two report
    // different failures. last_status_ is not guarded, so calls made from other threads use
    // stub_rpc_ directly instead of this helper.
    last_status_ = stub_rpc_->Init(&c, cfg, &resp);
    return resp;
  }

  ::provider::EvaluateResponse Evaluate(int64_t id) {
    grpc::ClientContext c;
    Deadline(c);
    ::provider::EvaluateRequest req;
    req.set_id(id);
    req.set_cap("referenced");
    req.set_conditioninfo("referenced: {pattern: x}");
    ::provider::EvaluateResponse resp;
    last_status_ = stub_rpc_->Evaluate(&c, req, &resp);
    return resp;
  }

  fs::path dir_;
  std::shared_ptr<StubProvider> stub_;
  std::unique_ptr<jp::Server> srv_;
  // Borrowed from srv_.
  jp::ServerImpl* impl_ = nullptr;
  std::thread serving_;
  std::shared_ptr<grpc::Channel> ch_;
  std::unique_ptr<::provider::ProviderService::Stub> stub_rpc_;
  grpc::Status last_status_;
};

TEST_F(Handlers, InitModes) {
  struct Case {
    std::string mode;
    // A mode the server rejects is a gRPC error, whereas a failure of the provider is an OK status
    // with successful set to false. Modes are compared exactly: full is accepted, Full is not.
    bool grpc_error;
  } cases[] = {{"", false}, {"full", false}, {"source-only", false}, {"Full", true}, {"binary", true}};
  for (const auto& c : cases) {
    auto resp = Init(c.mode);
    if (c.grpc_error) {
      EXPECT_EQ(last_status_.error_code(), grpc::StatusCode::UNKNOWN) << c.mode;
      EXPECT_EQ(last_status_.error_message(), "invalid Analysis Mode");
    } else {
      ASSERT_TRUE(last_status_.ok()) << c.mode << ": " << last_status_.error_message();
      EXPECT_TRUE(resp.successful());
      // Zero is a valid id, so it cannot serve as a sign that no client was registered.
      EXPECT_GE(resp.id(), 0);
      EXPECT_EQ(resp.builtinconfig().location(), "/p/settled");
    }
  }
  // Only the three accepted modes reached the provider.
  EXPECT_EQ(stub_->made.size(), 3u);
}

TEST_F(Handlers, FailedInitRegistersNothing) {
  stub_->fail_init = true;
  auto resp = Init("full", "/broken");
  ASSERT_TRUE(last_status_.ok());
  EXPECT_FALSE(resp.successful());
  EXPECT_EQ(resp.error(), "cannot analyse /broken");
  // Whatever id the failed answer carries, it must not lead to a client. The expected message
  // repeats that id, which shows that the lookup was made and found nothing.
  auto ev = Evaluate(resp.id());
  ASSERT_TRUE(last_status_.ok());
  EXPECT_FALSE(ev.successful());
  EXPECT_EQ(ev.error(), "no client with id " + std::to_string(resp.id()));
}

TEST_F(Handlers, TwoClientsAndStop) {
  // The two declarations are carried out in order, so a belongs to made[0] and b to made[1].
  auto a = Init("full"), b = Init("full");
  ASSERT_TRUE(a.successful() && b.successful());
  EXPECT_NE(a.id(), b.id());

  grpc::ClientContext c;
  Deadline(c);
  ::provider::ServiceRequest req;
  req.set_id(a.id());
  google::protobuf::Empty empty;
  ASSERT_TRUE(stub_rpc_->Stop(&c, req, &empty).ok());
  EXPECT_EQ(stub_->made[0]->stops.load(), 1);

  EXPECT_FALSE(Evaluate(a.id()).successful());
  EXPECT_TRUE(Evaluate(b.id()).successful());

  // A second Stop finds nobody and says so; the process stays up.
  grpc::ClientContext c2;
  Deadline(c2);
  // Stop answers with Empty, which has no error field, so an unknown id has to come back as a gRPC
  // error. The operations in UnknownIDsAnswerErrors report the same text inside an OK answer.
  auto st = stub_rpc_->Stop(&c2, req, &empty);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "no client with id " + std::to_string(a.id()));
  EXPECT_EQ(stub_->made[0]->stops.load(), 1);
}

TEST_F(Handlers, UnknownIDsAnswerErrors) {
  // No Init is called in this test and each test has a fresh server, so no client is registered at
  // all.
  const int64_t id = 4242;
  std::string want = "no client with id 4242";
  ::provider::ServiceRequest req;
  req.set_id(id);
  {
    grpc::ClientContext c;
    Deadline(c);
    ::provider::DependencyResponse r;
    ASSERT_TRUE(stub_rpc_->GetDependencies(&c, req, &r).ok());
    EXPECT_FALSE(r.successful());
    EXPECT_EQ(r.error(), want);
  }
  {
    grpc::ClientContext c;
    Deadline(c);
    ::provider::DependencyDAGResponse r;
    ASSERT_TRUE(stub_rpc_->GetDependenciesDAG(&c, req, &r).ok());
    EXPECT_EQ(r.error(), want);
  }
  {
    grpc::ClientContext c;
    Deadline(c);
    ::provider::PrepareRequest p;
    p.set_id(id);
    ::provider::PrepareResponse r;
    ASSERT_TRUE(stub_rpc_->Prepare(&c, p, &r).ok());
    EXPECT_EQ(r.error(), want);
  }
  {
    grpc::ClientContext c;
    Deadline(c);
    ::provider::NotifyFileChangesRequest n;
    n.set_id(id);
    ::provider::NotifyFileChangesResponse r;
    ASSERT_TRUE(stub_rpc_->NotifyFileChanges(&c, n, &r).ok());
    EXPECT_EQ(r.error(), want);
  }
}

TEST_F(Handlers, EvaluateConversionFailureIsAnAnswer) {
  auto a = Init("full");
  stub_->made[0]->evaluate = [](const std::string&) -> core::Result<jp::ProviderEvaluateResponse> {
    jp::ProviderEvaluateResponse r;
    r.matched = true;
    jp::IncidentContext inc;
    inc.file_uri = "file:///p/A.java";
    nlohmann::json deep = 1;
    // Each pass wraps the value in one more array: after three passes it is [[[1]]], and after
    // 1100 it is nested too deeply for the conversion to accept. The explicit json::array matters,
    // because braces around a single json value may be taken as a plain copy.
    for (int i = 0; i < 1100; ++i) deep = nlohmann::json::array({deep});
    inc.variables["deep"] = deep;
    r.incidents.push_back(inc);
    return r;
  };
  auto resp = Evaluate(a.id());
  ASSERT_TRUE(last_status_.ok());
  EXPECT_FALSE(resp.successful());
  EXPECT_FALSE(resp.error().empty());
  // The failure concerns one variable of one incident, yet no part of the result is sent: the
  // answer holds either the whole conversion or just the error.
  EXPECT_EQ(resp.response().incidentcontexts_size(), 0);

  // The function can be replaced here because the previous Evaluate has returned and no other is
  // running.
  stub_->made[0]->evaluate = [](const std::string&) -> core::Result<jp::ProviderEvaluateResponse> {
    return core::Error::New("evaluation broke");
  };
  resp = Evaluate(a.id());
  EXPECT_FALSE(resp.successful());
  EXPECT_EQ(resp.error(), "evaluation broke");
}

// Whatever bytes the provider's answers carry, every string field on the wire is valid UTF-8
// (bad bytes become U+FFFD): a strict client, such as this C++ one, would otherwise refuse to
// parse the answer at all.
TEST_F(Handlers, EveryAnswerIsValidUTF8) {
  // The byte E9 opens a three-byte sequence, but FF cannot continue one and is not valid anywhere
  // in UTF-8. Each of the two is therefore replaced separately, giving caf followed by two U+FFFD.
  const std::string bad = "caf\xe9\xff";
  const std::string fffd = "\xEF\xBF\xBD";
  // Tests that a replacement character is present. Validity alone would also hold for an empty
  // string, so this is what shows that the bad text really reached the answer and was repaired,
  // not dropped.
  auto clean = [&](const std::string& s) { return s.find(fffd) != std::string::npos; };
  auto a = Init("full");
  ASSERT_TRUE(a.successful());
  // A separate shared pointer to the first client, since the Init success case below appends
  // another one to made.
  auto client = stub_->made[0];
  client->hostile = bad;
  // Set only after the first Init, so that its client is created with ordinary values and the
  // cases alone see bad bytes.
  stub_->hostile = bad;
  ::provider::ServiceRequest sreq;
  sreq.set_id(a.id());
  auto snips = ::provider::ProviderCodeLocationService::NewStub(ch_);
  auto locs = ::provider::ProviderDependencyLocationService::NewStub(ch_);

  struct Case {
    std::string name;
    // Makes one RPC and puts the strings it received into text. A case that expects a gRPC error
    // takes the text from the status message and returns OK for the expected code, so the loop can
    // treat all cases alike.
    std::function<grpc::Status(grpc::ClientContext&, std::string* text)> call;
  };
  // The cases share one client and one provider and run in order, so each undoes the flags and
  // functions it sets before returning.
  std::vector<Case> cases = {
      {"Capabilities",
       [&](grpc::ClientContext& c, std::string* t) {
         google::protobuf::Empty e;
         ::provider::CapabilitiesResponse r;
         auto st = stub_rpc_->Capabilities(&c, e, &r);
         if (r.capabilities_size() > 0) *t = r.capabilities(0).name();
         return st;
       }},
      {"Init success",
       [&](grpc::ClientContext& c, std::string* t) {
         ::provider::Config cfg;
         cfg.set_location("/q");
         ::provider::InitResponse r;
         auto st = stub_rpc_->Init(&c, cfg, &r);
         *t = r.builtinconfig().location();
         return st;
       }},
      {"Init failure",
       [&](grpc::ClientContext& c, std::string* t) {
         stub_->fail_init = true;
         ::provider::Config cfg;
         cfg.set_location("/q");
         ::provider::InitResponse r;
         auto st = stub_rpc_->Init(&c, cfg, &r);
         stub_->fail_init = false;
         *t = r.error();
         return st;
       }},
      {"Evaluate success",
       [&](grpc::ClientContext& c, std::string* t) {
         client->evaluate = [&](const std::string&) -> core::Result<jp::ProviderEvaluateResponse> {
           jp::ProviderEvaluateResponse r;
           r.matched = true;
           r.template_context["k" + bad] = bad;
           jp::IncidentContext inc;
           inc.file_uri = "file:///p/" + bad;
           // The key is plain ASCII so that the value can be looked up by name after the trip. The
           // bad key below is not looked up, but it still matters: an unrepaired key or array
           // element would make the client fail to parse the whole answer.
           inc.variables["package"] = "org.caf" + bad;
           inc.variables["k" + bad] = nlohmann::json::array({bad});
           inc.links.push_back({"http://x/" + bad, bad});
           r.incidents.push_back(inc);
           return r;
         };
         ::provider::EvaluateRequest req;
         req.set_id(a.id());
         ::provider::EvaluateResponse r;
         auto st = stub_rpc_->Evaluate(&c, req, &r);
         // The function captures by reference, so it is cleared before this case returns and its
         // request and answer go out of scope.
         client->evaluate = nullptr;
         // Without this check, an answer missing its incident would be indexed out of range. With
         // it, text stays empty and the loop reports the case by name.
         if (r.response().incidentcontexts_size() == 1) {
           const auto& inc = r.response().incidentcontexts(0);
           *t = inc.fileuri() + "|" + inc.links(0).url() + "|" + inc.links(0).title() + "|" +
                inc.variables().fields().at("package").string_value();
         }
         return st;
       }},
      {"Evaluate failure",
       [&](grpc::ClientContext& c, std::string* t) {
         client->evaluate = [&](const std::string&) -> core::Result<jp::ProviderEvaluateResponse> {
           return core::Error::New("unable to parse condition: \\" + bad);
         };
         ::provider::EvaluateRequest req;
         req.set_id(a.id());
         ::provider::EvaluateResponse r;
         auto st = stub_rpc_->Evaluate(&c, req, &r);
         client->evaluate = nullptr;
         *t = r.error();
         return st;
       }},
      {"GetDependencies success",
       [&](grpc::ClientContext& c, std::string* t) {
         ::provider::DependencyResponse r;
         auto st = stub_rpc_->GetDependencies(&c, sreq, &r);
         if (r.filedep_size() == 1 && r.filedep(0).list().deps_size() == 1) {
           const auto& d = r.filedep(0).list().deps(0);
           *t = r.filedep(0).fileuri() + d.name() + d.version() + d.classifier() + d.type() +
                d.resolvedidentifier() + d.fileuriprefix() + d.labels(0);
           // Keys and values are both appended, so the loop's checks cover the two together.
           for (const auto& [k, v] : d.extras().fields()) *t += k + v.string_value();
         }
         return st;
       }},
      {"GetDependencies failure",
       [&](grpc::ClientContext& c, std::string* t) {
         client->fail_all = true;
         ::provider::DependencyResponse r;
         auto st = stub_rpc_->GetDependencies(&c, sreq, &r);
         client->fail_all = false;
         *t = r.error();
         return st;
       }},
      {"GetDependenciesDAG success",
       [&](grpc::ClientContext& c, std::string* t) {
         ::provider::DependencyDAGResponse r;
         auto st = stub_rpc_->GetDependenciesDAG(&c, sreq, &r);
         if (r.filedagdep_size() == 1 && r.filedagdep(0).list_size() == 1) {
           // The name comes from the root and the version and label from its child, which shows
           // that the repair reaches nested items and not just the top level.
           const auto& item = r.filedagdep(0).list(0);
           *t = item.key().name() + item.addeddeps(0).key().version() +
                item.addeddeps(0).key().labels(0);
         }
         return st;
       }},
      {"GetDependenciesDAG failure",
       [&](grpc::ClientContext& c, std::string* t) {
         client->fail_all = true;
         ::provider::DependencyDAGResponse r;
         auto st = stub_rpc_->GetDependenciesDAG(&c, sreq, &r);
         client->fail_all = false;
         *t = r.error();
         return st;
       }},
      {"NotifyFileChanges failure",
       [&](grpc::ClientContext& c, std::string* t) {
         ::provider::NotifyFileChangesRequest req;
         req.set_id(a.id());
         ::provider::NotifyFileChangesResponse r;
         auto st = stub_rpc_->NotifyFileChanges(&c, req, &r);
         *t = r.error();
         return st;
       }},
      {"Prepare failure",
       [&](grpc::ClientContext& c, std::string* t) {
         client->fail_all = true;
         ::provider::PrepareRequest req;
         req.set_id(a.id());
         ::provider::PrepareResponse r;
         auto st = stub_rpc_->Prepare(&c, req, &r);
         client->fail_all = false;
         *t = r.error();
         return st;
       }},
      {"GetCodeSnip success",
       [&](grpc::ClientContext& c, std::string* t) {
         ::provider::GetCodeSnipRequest req;
         req.set_uri("file:///p/A.java");
         req.mutable_codelocation()->mutable_startposition()->set_line(2);
         ::provider::GetCodeSnipResponse r;
         auto st = snips->GetCodeSnip(&c, req, &r);
         *t = r.snip();
         return st;
       }},
      {"GetCodeSnip failure",
       [&](grpc::ClientContext& c, std::string* t) {
         ::provider::GetCodeSnipRequest req;
         req.set_uri("file:///p/A.java");
         req.mutable_codelocation()->mutable_startposition()->set_line(1);
         ::provider::GetCodeSnipResponse r;
         auto st = snips->GetCodeSnip(&c, req, &r);
         *t = st.error_message();
         // A snippet failure travels as a gRPC error. UNKNOWN is the expected outcome and counts
         // as success here, while any other status, OK aside, is passed on and fails the case.
         return st.error_code() == grpc::StatusCode::UNKNOWN ? grpc::Status::OK : st;
       }},
      {"GetDependencyLocation failure",
       [&](grpc::ClientContext& c, std::string* t) {
         ::provider::GetDependencyLocationRequest req;
         ::provider::GetDependencyLocationResponse r;
         // The request names no dependency, which is what makes the stub refuse.
         auto st = locs->GetDependencyLocation(&c, req, &r);
         *t = st.error_message();
         return st.error_code() == grpc::StatusCode::UNKNOWN ? grpc::Status::OK : st;
       }},
  };
  for (const auto& tc : cases) {
    grpc::ClientContext c;
    Deadline(c);
    std::string text;
    auto st = tc.call(c, &text);
    EXPECT_TRUE(st.ok()) << tc.name << ": " << st.error_message();
    EXPECT_TRUE(core::ValidUTF8(text)) << tc.name;
    EXPECT_TRUE(clean(text)) << tc.name << ": " << text;
    EXPECT_EQ(text.find(bad), std::string::npos) << tc.name;
  }

  // The progress stream follows the same rule.
  grpc::ClientContext c;
  Deadline(c);
  ::provider::PrepareProgressRequest preq;
  auto reader = stub_rpc_->StreamPrepareProgress(&c, preq);
  progress::Event e;
  e.stage = progress::kStageProviderPrepare;
  e.metadata["providerName"] = "java" + bad;
  // The reporter queues events, so it does not matter whether the stream's handler is already
  // waiting when this one is reported.
  impl_->channel_reporter->Report(e);
  ::provider::ProgressEvent got;
  ASSERT_TRUE(reader->Read(&got));
  EXPECT_EQ(got.providername(), "java" + std::string("caf") + fffd + fffd);
  // No event that would end the stream has been reported, so the client has to cancel. Otherwise
  // Finish would wait until the deadline.
  c.TryCancel();
  (void)reader->Finish();
}

TEST_F(Handlers, DependenciesFlatAndTree) {
  auto a = Init("full");
  ::provider::ServiceRequest req;
  req.set_id(a.id());
  {
    grpc::ClientContext c;
    Deadline(c);
    ::provider::DependencyResponse r;
    ASSERT_TRUE(stub_rpc_->GetDependencies(&c, req, &r).ok());
    ASSERT_TRUE(r.successful());
    ASSERT_EQ(r.filedep_size(), 1);
    EXPECT_EQ(r.filedep(0).fileuri(), "file:///p/pom.xml");
    ASSERT_EQ(r.filedep(0).list().deps_size(), 1);
    EXPECT_TRUE(r.filedep(0).list().deps(0).indirect());
  }
  {
    grpc::ClientContext c;
    Deadline(c);
    ::provider::DependencyDAGResponse r;
    ASSERT_TRUE(stub_rpc_->GetDependenciesDAG(&c, req, &r).ok());
    ASSERT_TRUE(r.successful());
    ASSERT_EQ(r.filedagdep(0).list_size(), 1);
    const auto& root = r.filedagdep(0).list(0);
    EXPECT_EQ(root.key().name(), "g.root");
    ASSERT_EQ(root.addeddeps_size(), 1);
    EXPECT_EQ(root.addeddeps(0).key().name(), "g.child");
    // The stub marks this child as indirect, yet the flag is expected to be false here: the tree
    // answer does not carry it over, unlike the flat list above.
    EXPECT_FALSE(root.addeddeps(0).key().indirect());
  }
}

TEST_F(Handlers, CodeSnipAndDependencyLocation) {
  auto snips = ::provider::ProviderCodeLocationService::NewStub(ch_);
  {
    grpc::ClientContext c;
    Deadline(c);
    ::provider::GetCodeSnipRequest req;
    req.set_uri("file:///p/A.java");
    ::provider::GetCodeSnipResponse resp;
    ASSERT_TRUE(snips->GetCodeSnip(&c, req, &resp).ok());
    // Without a code location the answer is an empty snippet and an OK status, not the text the
    // stub would have given.
    EXPECT_EQ(resp.snip(), "");
  }
  {
    grpc::ClientContext c;
    Deadline(c);
    ::provider::GetCodeSnipRequest req;
    req.set_uri("file:///p/A.java");
    // Positions are doubles on the wire and integers in the engine. They are cut towards zero: 2.9
    // becomes 2 and -1.7 becomes -1, where rounding down would give -2.
    req.mutable_codelocation()->mutable_startposition()->set_line(2.9);
    req.mutable_codelocation()->mutable_startposition()->set_character(-1.7);
    ::provider::GetCodeSnipResponse resp;
    ASSERT_TRUE(snips->GetCodeSnip(&c, req, &resp).ok());
    EXPECT_EQ(resp.snip(), "snip of file:///p/A.java");
    EXPECT_EQ(stub_->last_loc.start_position.line, 2);
    EXPECT_EQ(stub_->last_loc.start_position.character, -1);
    // The request sets no end position, and the missing message arrives as zeros.
    EXPECT_EQ(stub_->last_loc.end_position.line, 0);
  }
  auto locs = ::provider::ProviderDependencyLocationService::NewStub(ch_);
  {
    grpc::ClientContext c;
    Deadline(c);
    ::provider::GetDependencyLocationRequest req;
    req.mutable_dep()->set_name("g.a");
    ::provider::GetDependencyLocationResponse resp;
    ASSERT_TRUE(locs->GetDependencyLocation(&c, req, &resp).ok());
    EXPECT_EQ(resp.location().startposition().line(), 7.0);
    EXPECT_EQ(resp.location().endposition().character(), 12.0);
  }
  {
    grpc::ClientContext c;
    Deadline(c);
    ::provider::GetDependencyLocationRequest req;
    ::provider::GetDependencyLocationResponse resp;
    auto st = locs->GetDependencyLocation(&c, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "no dependency named");
  }
}

TEST_F(Handlers, BlockedPrepareDoesNotHoldUpOthers) {
  auto a = Init("full");
  Gate gate;
  stub_->made[0]->prepare_gate = &gate;
  // The async policy is needed: a deferred call would not start until get, and the wait for the
  // gate below would time out.
  auto blocked = std::async(std::launch::async, [&] {
    grpc::ClientContext c;
    // Longer than the other deadlines, so that the held call outlasts the checks made meanwhile.
    // If the test stops early, it also bounds how long the future's destructor waits.
    Deadline(c, 60);
    ::provider::PrepareRequest p;
    p.set_id(a.id());
    // Two conditions under one capability should reach the provider as a single group holding both
    // in order, which is checked at the end.
    auto* cond = p.add_conditions();
    cond->set_cap("referenced");
    cond->add_conditioninfo("one");
    cond->add_conditioninfo("two");
    ::provider::PrepareResponse r;
    return stub_rpc_->Prepare(&c, p, &r);
  });
  ASSERT_TRUE(gate.entered.WaitFor(std::chrono::seconds(20)));

  // Several more long waits at once must not starve the server either.
  std::vector<std::future<grpc::Status>> more;
  Gate gate2;
  auto b = Init("full", "/q");
  ASSERT_TRUE(b.successful());
  stub_->made[1]->prepare_gate = &gate2;
  for (int i = 0; i < 8; ++i)
    more.push_back(std::async(std::launch::async, [&] {
      grpc::ClientContext c;
      Deadline(c, 60);
      ::provider::PrepareRequest p;
      p.set_id(b.id());
      ::provider::PrepareResponse r;
      return stub_rpc_->Prepare(&c, p, &r);
    }));
  // Raised by whichever of the eight calls arrives first, so it proves that at least one is held,
  // not all of them.
  ASSERT_TRUE(gate2.entered.WaitFor(std::chrono::seconds(20)));

  // Quick calls made while the Prepare calls are held. If waiting handlers used up the server's
  // threads, these would run into their shorter deadline of 10 s.
  for (int i = 0; i < 3; ++i) {
    grpc::ClientContext c;
    Deadline(c, 10);
    ::provider::CapabilitiesResponse caps;
    ASSERT_TRUE(stub_rpc_->Capabilities(&c, google::protobuf::Empty(), &caps).ok());
    ASSERT_EQ(caps.capabilities_size(), 2);
    EXPECT_EQ(caps.capabilities(0).name(), "referenced");
    EXPECT_EQ(caps.capabilities(1).name(), "dependency");
  }
  EXPECT_TRUE(Init("full", "/other").successful());
  {
    grpc::ClientContext c;
    Deadline(c, 10);
    ::provider::ServiceRequest req;
    req.set_id(a.id());
    google::protobuf::Empty e;
    // Stops the client whose Prepare is still held. Stop has to return without waiting for that
    // Prepare, as the gate is opened only afterwards.
    EXPECT_TRUE(stub_rpc_->Stop(&c, req, &e).ok());
  }

  gate.open.Raise();
  gate2.open.Raise();
  // The held call still completes normally although its client was stopped and is no longer
  // registered.
  EXPECT_TRUE(blocked.get().ok());
  for (auto& f : more) EXPECT_TRUE(f.get().ok());
  // Read only after get has returned, when the call that wrote the conditions is over.
  ASSERT_EQ(stub_->made[0]->last_conditions.size(), 1u);
  EXPECT_EQ(stub_->made[0]->last_conditions[0].conditions,
            (std::vector<std::string>{"one", "two"}));
}

TEST_F(Handlers, CallerDeadlineEndsProviderWait) {
  auto a = Init("full");
  Gate gate;
  // This gate is never opened, so the end of the call's Context is the only thing that can release
  // the stub.
  stub_->made[0]->prepare_gate = &gate;
  grpc::ClientContext c;
  c.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
  ::provider::PrepareRequest p;
  p.set_id(a.id());
  ::provider::PrepareResponse r;
  // The client gets this status from its own deadline and does not wait for the handler. The
  // server side may notice later, so the flag is then polled for up to 5 s, 100 times 50 ms.
  EXPECT_EQ(stub_rpc_->Prepare(&c, p, &r).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The provider saw its Context end instead of waiting for ever.
  for (int i = 0; i < 100 && !stub_->made[0]->prepare_saw_cancel; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(stub_->made[0]->prepare_saw_cancel);
}

TEST_F(Handlers, ProgressStreamSendsPrepareEventsThenEnds) {
  auto& events = impl_->channel_reporter;
  grpc::ClientContext c;
  Deadline(c);
  ::provider::PrepareProgressRequest req;
  auto reader = stub_rpc_->StreamPrepareProgress(&c, req);

  progress::Event e;
  e.stage = progress::kStageProviderPrepare;
  e.current = 3;
  e.total = 10;
  e.metadata["providerName"] = "java";
  events->Report(e);
  progress::Event numeric = e;
  // A number where a name is expected must not fail or drop the event: it is sent with an empty
  // provider name.
  numeric.metadata["providerName"] = 7;
  events->Report(numeric);
  progress::Event other;
  // An event of another stage is not sent to the client but ends the stream. The third Read
  // therefore gives false and the status is OK, without any cancelling.
  other.stage = "provider_init";
  events->Report(other);

  ::provider::ProgressEvent got;
  ASSERT_TRUE(reader->Read(&got));
  EXPECT_EQ(got.type(), ::provider::PREPARE);
  EXPECT_EQ(got.providername(), "java");
  EXPECT_EQ(got.filesprocessed(), 3);
  EXPECT_EQ(got.totalfiles(), 10);
  ASSERT_TRUE(reader->Read(&got));
  EXPECT_EQ(got.providername(), "");
  EXPECT_FALSE(reader->Read(&got));
  EXPECT_TRUE(reader->Finish().ok());
}

TEST_F(Handlers, CancelledProgressStreamEndsItsHandler) {
  auto& events = impl_->channel_reporter;
  {
    grpc::ClientContext c;
    ::provider::PrepareProgressRequest req;
    auto reader = stub_rpc_->StreamPrepareProgress(&c, req);
    // Gives the handler time to start waiting for events, so that the cancellation meets a handler
    // in that state.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c.TryCancel();
    ::provider::ProgressEvent got;
    EXPECT_FALSE(reader->Read(&got));
    (void)reader->Finish();
  }
  // Give the handler time to see the cancellation; an event reported afterwards stays queued
  // because no handler is left to take it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  progress::Event e;
  e.stage = progress::kStageProviderPrepare;
  events->Report(e);
  // Time for a leftover handler to take the event. Had one survived, the queue would be empty here
  // and not hold exactly this one event.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(events->Events().size(), 1u);
}

}  // namespace

namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// An Init whose caller has gone (its deadline passed while the provider was still busy) would
// register a client under an id nobody received, with a language server nobody could stop.
TEST_F(Handlers, InitWhoseCallerHasGoneStopsItsClient) {
  Gate gate;
  stub_->init_gate = &gate;
  grpc::ClientContext c;
  // Long enough for the handler to be entered on a loaded machine; the call then ends while
  // Init is held at the gate.
  c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
  ::provider::Config cfg;
  cfg.set_location("/p");
  ::provider::InitResponse resp;
  // The deadline passes on the client while Init is still held, so the caller never learns an id
  // for the client that Init creates later.
  EXPECT_EQ(stub_rpc_->Init(&c, cfg, &resp).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  ASSERT_TRUE(gate.entered.WaitFor(std::chrono::seconds(30)));
  // The server's deadline runs from when the call reached it, a little after ours: let it pass
  // too before Init goes on.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  gate.open.Raise();
  // The client is created only once the gate is open, so made may still be empty: that is tested
  // before made[0] is touched. The loop waits up to 10 s, 200 times 50 ms.
  for (int i = 0; i < 200 && (stub_->made.empty() || stub_->made[0]->stops == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(stub_->made.size(), 1u);
  EXPECT_EQ(stub_->made[0]->stops.load(), 1);
  EXPECT_FALSE(stub_->init_saw_cancel) << "Init itself is not cut short by its caller";

  // A caller that waits gets its client as before.
  stub_->init_gate = nullptr;
  auto ok = Init("full");
  EXPECT_TRUE(ok.successful());
  EXPECT_TRUE(Evaluate(ok.id()).successful());
  EXPECT_EQ(stub_->made[1]->stops.load(), 0);
}

TEST_F(Handlers, HealthCheckAndWatch) {
  auto health = grpc::health::v1::Health::NewStub(ch_);
  struct Case {
    std::string service;
    grpc::StatusCode code;
  } cases[] = {
      {"", grpc::StatusCode::OK},
      {"provider.ProviderService", grpc::StatusCode::OK},
      {"provider.ProviderCodeLocationService", grpc::StatusCode::OK},
      {"nope", grpc::StatusCode::NOT_FOUND},
  };
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    Deadline(ctx);
    HealthCheckRequest req;
    req.set_service(c.service);
    HealthCheckResponse resp;
    auto st = health->Check(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), c.code) << c.service;
    if (st.ok()) {
      EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING) << c.service;
    }
  }
  // For a service it does not know, Check fails with NOT_FOUND, but Watch succeeds, sends
  // SERVICE_UNKNOWN and stays open.
  grpc::ClientContext unknown_ctx;
  Deadline(unknown_ctx, 2);
  HealthCheckRequest unknown_req;
  unknown_req.set_service("nope");
  auto unknown = health->Watch(&unknown_ctx, unknown_req);
  HealthCheckResponse first;
  ASSERT_TRUE(unknown->Read(&first));
  EXPECT_EQ(first.status(), HealthCheckResponse::SERVICE_UNKNOWN);
  unknown_ctx.TryCancel();
  EXPECT_FALSE(unknown->Read(&first));
  // CANCELLED shows that the stream was still open when the client gave up. A server that had
  // ended the watch itself would have produced its own status.
  EXPECT_EQ(unknown->Finish().error_code(), grpc::StatusCode::CANCELLED);

  // Watchers that come and go, some cancelled while their first status is on its way: the
  // server forgets each, and the next one is served as the first was.
  for (int i = 0; i < 20; ++i) {
    grpc::ClientContext ctx;
    Deadline(ctx);
    HealthCheckRequest req;
    // Odd rounds watch an unknown service and even rounds the server as a whole. Every third round
    // cancels before reading, so rounds 0, 3, 6 and so on, 7 of the 20, mix both kinds with an
    // early cancellation.
    req.set_service(i % 2 ? "nope" : "");
    auto w = health->Watch(&ctx, req);
    if (i % 3 == 0) {
      ctx.TryCancel();
    } else {
      HealthCheckResponse r;
      ASSERT_TRUE(w->Read(&r)) << i;
      EXPECT_EQ(r.status(), i % 2 ? HealthCheckResponse::SERVICE_UNKNOWN
                                  : HealthCheckResponse::SERVING) << i;
      ctx.TryCancel();
    }
    HealthCheckResponse r;
    // A status may already be on its way when the cancellation is sent, so read until the stream
    // ends. Finish is then called with nothing left unread.
    while (w->Read(&r)) {
    }
    (void)w->Finish();
  }
}

// The orderly end: NOT_SERVING for watchers, every client stopped at once, an Init in flight
// cancelled and its client stopped rather than registered, no new calls.
TEST_F(Handlers, GracefulStopStopsEveryClientInParallel) {
  // Set before the Init calls, because each client copies the value when it is made.
  stub_->stop_takes = std::chrono::milliseconds(1000);
  auto a = Init("full"), b = Init("full"), c = Init("full");
  ASSERT_TRUE(a.successful() && b.successful() && c.successful());

  auto health = grpc::health::v1::Health::NewStub(ch_);
  grpc::ClientContext watch_ctx;
  Deadline(watch_ctx);
  auto watch = health->Watch(&watch_ctx, HealthCheckRequest());
  HealthCheckResponse seen;
  // Reads the first status before the shutdown begins, so that whatever is read later comes from
  // the shutdown itself.
  ASSERT_TRUE(watch->Read(&seen));
  EXPECT_EQ(seen.status(), HealthCheckResponse::SERVING);
  grpc::ClientContext unknown_ctx;
  Deadline(unknown_ctx);
  HealthCheckRequest unknown_req;
  unknown_req.set_service("nope");
  auto unknown_watch = health->Watch(&unknown_ctx, unknown_req);
  ASSERT_TRUE(unknown_watch->Read(&seen));
  EXPECT_EQ(seen.status(), HealthCheckResponse::SERVICE_UNKNOWN);

  Gate gate;
  // Set only now, so the first three Init calls were not held. It is never opened: the late Init
  // can go on only if the server cancels its Context, and the stub then still returns a client.
  stub_->init_gate = &gate;
  ::provider::InitResponse late_resp;
  grpc::Status late_status;
  std::thread late([&] {
    grpc::ClientContext ctx;
    Deadline(ctx);
    ::provider::Config cfg;
    cfg.set_location("/late");
    late_status = stub_rpc_->Init(&ctx, cfg, &late_resp);
  });
  // Makes sure the late Init is inside the provider before the shutdown starts. Otherwise it might
  // be turned away as a new call and no fourth client would exist.
  ASSERT_TRUE(gate.entered.WaitFor(std::chrono::seconds(10)));

  auto start = std::chrono::steady_clock::now();
  // The limit is a point in time, 20 s from now, well beyond the 2 s that the stops should need.
  // The counts checked next show that it returned only after the Stops had finished.
  impl_->GracefulStop(core::Clock::now() + std::chrono::seconds(20));
  auto took = std::chrono::steady_clock::now() - start;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(stub_->made[i]->stops.load(), 1) << i;
  // The three registered clients at once (1 s), then the late Init's client (1 s); one after
  // another would take 4 s.
  EXPECT_LT(took, std::chrono::milliseconds(3200)) << "the Stops ran one after another";

  ASSERT_TRUE(watch->Read(&seen));
  EXPECT_EQ(seen.status(), HealthCheckResponse::NOT_SERVING);
  EXPECT_FALSE(watch->Read(&seen)) << "the watch ends after NOT_SERVING";
  EXPECT_TRUE(watch->Finish().ok());
  // Unlike the watch above, this one gets no NOT_SERVING first: its service was never known, so
  // its status does not change.
  EXPECT_FALSE(unknown_watch->Read(&seen)) << "a watch of an unknown service ends with the serving";
  EXPECT_TRUE(unknown_watch->Finish().ok());

  // The thread writes late_status and late_resp, so it has to be joined before they are read.
  late.join();
  EXPECT_TRUE(stub_->init_saw_cancel);
  // The provider's Init succeeded, but the caller is told that the server is going away and gets
  // no id.
  EXPECT_EQ(late_status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(late_status.error_message(), "the provider is shutting down");
  ASSERT_EQ(stub_->made.size(), 4u);
  // made[3] is the late Init's client, the last to be created. It was never registered, so
  // stopping it falls to the Init handling and not to the pass over registered clients.
  EXPECT_EQ(stub_->made[3]->stops.load(), 1);

  serving_.join();  // Start has returned
  // TearDown joins serving_ again, and joining a thread that has already been joined throws. This
  // idle thread gives it something to join.
  serving_ = std::thread([] {});
  // Nobody listens on the socket any more, so the channel cannot connect again within the wait.
  EXPECT_FALSE(ch_->WaitForConnected(std::chrono::system_clock::now() +
                                     std::chrono::milliseconds(300)));
  impl_->GracefulStop(core::Clock::now());  // a second call does nothing
}

}  // namespace
