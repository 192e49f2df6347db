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
  core::Signal open;
  core::Signal entered;
};

class StubClient final : public jp::ServiceClient {
 public:
  std::function<core::Result<jp::ProviderEvaluateResponse>(const std::string&)> evaluate;
  Gate* prepareGate = nullptr;
  std::atomic<bool> prepareSawCancel{false};
  std::atomic<int> stops{0};
  std::vector<ConditionsByCap> lastConditions;
  std::chrono::milliseconds stopTakes{0};
  std::string hostile;   // when set, answers and errors carry these bytes
  bool failAll = false;  // with hostile: every operation fails with a hostile error

  core::Result<jp::ProviderEvaluateResponse> Evaluate(const core::Context&,
                                                            const std::string&,
                                                            const std::string& cond) override {
    if (evaluate) return evaluate(cond);
    jp::ProviderEvaluateResponse r;
    r.Matched = true;
    return r;
  }
  core::Result<jp::DepsByFile> GetDependencies(const core::Context&) override {
    if (failAll) return core::Error::New("mvn said " + hostile);
    if (!hostile.empty()) return jp::DepsByFile{{"file:///p/" + hostile, {hostileDep()}}};
    jp::Dep d;
    d.Name = "g.a";
    d.Version = "1.0";
    d.Indirect = true;
    d.Labels = {"trelvane.io/dep-source=open-source"};
    return jp::DepsByFile{{"file:///p/pom.xml", {d}}};
  }
  core::Result<jp::DAGByFile> GetDependenciesDAG(const core::Context&) override {
    if (failAll) return core::Error::New("gradle said " + hostile);
    if (!hostile.empty()) {
      jp::DepDAGItem item;
      item.Dep = hostileDep();
      jp::DepDAGItem child = item;
      item.AddedDeps.push_back(std::move(child));
      return jp::DAGByFile{{"file:///p/" + hostile, {item}}};
    }
    jp::DepDAGItem child;
    child.Dep.Name = "g.child";
    child.Dep.Indirect = true;
    jp::DepDAGItem root;
    root.Dep.Name = "g.root";
    root.AddedDeps.push_back(child);
    return jp::DAGByFile{{"file:///p/pom.xml", {root}}};
  }
  core::Error NotifyFileChanges(const core::Context&, const std::vector<FileChange>&) override {
    return core::Error::New("changes refused" + hostile);
  }
  core::Error Prepare(const core::Context& ctx, const std::vector<ConditionsByCap>& c) override {
    lastConditions = c;
    if (failAll) return core::Error::New("prepare said " + hostile);
    if (prepareGate) {
      prepareGate->entered.raise();
      if (!prepareGate->open.wait(ctx)) {
        prepareSawCancel = true;
        return ctx.err();
      }
    }
    return core::Error();
  }
  void Stop() override {
    std::this_thread::sleep_for(stopTakes);
    ++stops;
  }

  jp::Dep hostileDep() const {
    jp::Dep d;
    d.Name = "org.caf" + hostile + ":lib";
    d.Version = "1.0" + hostile;
    d.Classifier = hostile;
    d.Type = hostile;
    d.ResolvedIdentifier = hostile;
    d.FileURIPrefix = "file:///r/" + hostile;
    d.Labels = {"trelvane.io/dep-source=" + hostile};
    d.Extras["group" + hostile] = hostile;
    return d;
  }
};

class StubProvider final : public jp::BaseClient,
                           public jp::CodeSnip,
                           public jp::DependencyLocationResolver {
 public:
  std::vector<std::shared_ptr<StubClient>> made;
  std::mutex m;
  bool failInit = false;
  engine::Location lastLoc;
  Gate* initGate = nullptr;  // Init waits for it (or the end of its Context), then succeeds
  std::atomic<bool> initSawCancel{false};
  std::chrono::milliseconds stopTakes{0};  // of every client made
  std::string hostile;  // when set, answers and errors carry these bytes

  std::vector<jp::Capability> Capabilities() override {
    return {jp::Capability{"referenced" + hostile, {}, {}}, jp::Capability{"dependency", {}, {}}};
  }
  core::Result<InitResult> Init(const core::Context& ctx, const core::Logger&,
                                const jp::InitConfig& cfg) override {
    if (failInit) return core::Error::New("cannot analyse " + cfg.Location + hostile);
    if (initGate) {
      initGate->entered.raise();
      if (!initGate->open.wait(ctx)) initSawCancel = true;
    }
    auto c = std::make_shared<StubClient>();
    c->stopTakes = stopTakes;
    std::lock_guard<std::mutex> lk(m);
    made.push_back(c);
    jp::InitConfig settled = cfg;
    settled.Location = cfg.Location + "/settled" + hostile;
    return InitResult{c, settled};
  }
  core::Result<std::string> GetCodeSnip(const std::string& uri, const engine::Location& loc) override {
    lastLoc = loc;
    if (!hostile.empty() && loc.StartPosition.Line == 1) return core::Error::New("open " + hostile);
    return "snip of " + uri + hostile;
  }
  core::Result<engine::Location> GetLocation(const core::Context&, const jp::Dep& dep,
                                             const std::string&) override {
    if (dep.Name.empty()) return core::Error::New("no dependency named" + hostile);
    engine::Location l;
    l.StartPosition.Line = 7;
    l.EndPosition.Line = 7;
    l.EndPosition.Character = 12;
    return l;
  }
};

class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("jprov-handlers-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    stub_ = std::make_shared<StubProvider>();
    std::string sock = (dir_ / "s.sock").string();
    srv_ = jp::NewServer(stub_, 0, "", "", "", sock, core::Logger());
    impl_ = static_cast<jp::server*>(srv_.get());
    serving_ = std::thread([this] { (void)srv_->Start(core::Context::Background()); });
    ch_ = grpc::CreateChannel("unix:" + sock, grpc::InsecureChannelCredentials());
    ASSERT_TRUE(ch_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)));
    stubRPC_ = ::provider::ProviderService::NewStub(ch_);
  }
  void TearDown() override {
    impl_->shutdown();
    serving_.join();
    fs::remove_all(dir_);
  }

  static void deadline(grpc::ClientContext& c, int seconds = 20) {
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
  }

  ::provider::InitResponse init(const std::string& mode, const std::string& location = "/p") {
    grpc::ClientContext c;
    deadline(c);
    ::provider::Config cfg;
    cfg.set_location(location);
    cfg.set_analysismode(mode);
    ::provider::InitResponse resp;
    lastStatus_ = stubRPC_->Init(&c, cfg, &resp);
    return resp;
  }

  ::provider::EvaluateResponse evaluate(int64_t id) {
    grpc::ClientContext c;
    deadline(c);
    ::provider::EvaluateRequest req;
    req.set_id(id);
    req.set_cap("referenced");
    req.set_conditioninfo("referenced: {pattern: x}");
    ::provider::EvaluateResponse resp;
    lastStatus_ = stubRPC_->Evaluate(&c, req, &resp);
    return resp;
  }

  fs::path dir_;
  std::shared_ptr<StubProvider> stub_;
  std::unique_ptr<jp::Server> srv_;
  jp::server* impl_ = nullptr;
  std::thread serving_;
  std::shared_ptr<grpc::Channel> ch_;
  std::unique_ptr<::provider::ProviderService::Stub> stubRPC_;
  grpc::Status lastStatus_;
};

TEST_F(Handlers, InitModes) {
  struct Case {
    std::string mode;
    bool grpcError;
  } cases[] = {{"", false}, {"full", false}, {"source-only", false}, {"Full", true}, {"binary", true}};
  for (const auto& c : cases) {
    auto resp = init(c.mode);
    if (c.grpcError) {
      EXPECT_EQ(lastStatus_.error_code(), grpc::StatusCode::UNKNOWN) << c.mode;
      EXPECT_EQ(lastStatus_.error_message(), "invalid Analysis Mode");
    } else {
      ASSERT_TRUE(lastStatus_.ok()) << c.mode << ": " << lastStatus_.error_message();
      EXPECT_TRUE(resp.successful());
      EXPECT_GE(resp.id(), 0);
      EXPECT_EQ(resp.builtinconfig().location(), "/p/settled");
    }
  }
  // Only the three accepted modes reached the provider.
  EXPECT_EQ(stub_->made.size(), 3u);
}

TEST_F(Handlers, FailedInitRegistersNothing) {
  stub_->failInit = true;
  auto resp = init("full", "/broken");
  ASSERT_TRUE(lastStatus_.ok());
  EXPECT_FALSE(resp.successful());
  EXPECT_EQ(resp.error(), "cannot analyse /broken");
  auto ev = evaluate(resp.id());
  ASSERT_TRUE(lastStatus_.ok());
  EXPECT_FALSE(ev.successful());
  EXPECT_EQ(ev.error(), "no client with id " + std::to_string(resp.id()));
}

TEST_F(Handlers, TwoClientsAndStop) {
  auto a = init("full"), b = init("full");
  ASSERT_TRUE(a.successful() && b.successful());
  EXPECT_NE(a.id(), b.id());

  grpc::ClientContext c;
  deadline(c);
  ::provider::ServiceRequest req;
  req.set_id(a.id());
  google::protobuf::Empty empty;
  ASSERT_TRUE(stubRPC_->Stop(&c, req, &empty).ok());
  EXPECT_EQ(stub_->made[0]->stops.load(), 1);

  EXPECT_FALSE(evaluate(a.id()).successful());
  EXPECT_TRUE(evaluate(b.id()).successful());

  // A second Stop finds nobody and says so; the process stays up.
  grpc::ClientContext c2;
  deadline(c2);
  auto st = stubRPC_->Stop(&c2, req, &empty);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "no client with id " + std::to_string(a.id()));
  EXPECT_EQ(stub_->made[0]->stops.load(), 1);
}

TEST_F(Handlers, UnknownIDsAnswerErrors) {
  const int64_t id = 4242;
  std::string want = "no client with id 4242";
  ::provider::ServiceRequest req;
  req.set_id(id);
  {
    grpc::ClientContext c;
    deadline(c);
    ::provider::DependencyResponse r;
    ASSERT_TRUE(stubRPC_->GetDependencies(&c, req, &r).ok());
    EXPECT_FALSE(r.successful());
    EXPECT_EQ(r.error(), want);
  }
  {
    grpc::ClientContext c;
    deadline(c);
    ::provider::DependencyDAGResponse r;
    ASSERT_TRUE(stubRPC_->GetDependenciesDAG(&c, req, &r).ok());
    EXPECT_EQ(r.error(), want);
  }
  {
    grpc::ClientContext c;
    deadline(c);
    ::provider::PrepareRequest p;
    p.set_id(id);
    ::provider::PrepareResponse r;
    ASSERT_TRUE(stubRPC_->Prepare(&c, p, &r).ok());
    EXPECT_EQ(r.error(), want);
  }
  {
    grpc::ClientContext c;
    deadline(c);
    ::provider::NotifyFileChangesRequest n;
    n.set_id(id);
    ::provider::NotifyFileChangesResponse r;
    ASSERT_TRUE(stubRPC_->NotifyFileChanges(&c, n, &r).ok());
    EXPECT_EQ(r.error(), want);
  }
}

TEST_F(Handlers, EvaluateConversionFailureIsAnAnswer) {
  auto a = init("full");
  stub_->made[0]->evaluate = [](const std::string&) -> core::Result<jp::ProviderEvaluateResponse> {
    jp::ProviderEvaluateResponse r;
    r.Matched = true;
    jp::IncidentContext inc;
    inc.FileURI = "file:///p/A.java";
    nlohmann::json deep = 1;
    for (int i = 0; i < 1100; ++i) deep = nlohmann::json::array({deep});
    inc.Variables["deep"] = deep;
    r.Incidents.push_back(inc);
    return r;
  };
  auto resp = evaluate(a.id());
  ASSERT_TRUE(lastStatus_.ok());
  EXPECT_FALSE(resp.successful());
  EXPECT_FALSE(resp.error().empty());
  EXPECT_EQ(resp.response().incidentcontexts_size(), 0);

  stub_->made[0]->evaluate = [](const std::string&) -> core::Result<jp::ProviderEvaluateResponse> {
    return core::Error::New("evaluation broke");
  };
  resp = evaluate(a.id());
  EXPECT_FALSE(resp.successful());
  EXPECT_EQ(resp.error(), "evaluation broke");
}

// Whatever bytes the provider's answers carry, every string field on the wire is valid UTF-8
// (bad bytes become U+FFFD): a strict client, such as this C++ one, would otherwise refuse to
// parse the answer at all.
TEST_F(Handlers, EveryAnswerIsValidUTF8) {
  const std::string bad = "caf\xe9\xff";
  const std::string fffd = "\xEF\xBF\xBD";
  auto clean = [&](const std::string& s) { return s.find(fffd) != std::string::npos; };
  auto a = init("full");
  ASSERT_TRUE(a.successful());
  auto client = stub_->made[0];
  client->hostile = bad;
  stub_->hostile = bad;
  ::provider::ServiceRequest sreq;
  sreq.set_id(a.id());
  auto snips = ::provider::ProviderCodeLocationService::NewStub(ch_);
  auto locs = ::provider::ProviderDependencyLocationService::NewStub(ch_);

  struct Case {
    std::string name;
    std::function<grpc::Status(grpc::ClientContext&, std::string* text)> call;
  };
  std::vector<Case> cases = {
      {"Capabilities",
       [&](grpc::ClientContext& c, std::string* t) {
         google::protobuf::Empty e;
         ::provider::CapabilitiesResponse r;
         auto st = stubRPC_->Capabilities(&c, e, &r);
         if (r.capabilities_size() > 0) *t = r.capabilities(0).name();
         return st;
       }},
      {"Init success",
       [&](grpc::ClientContext& c, std::string* t) {
         ::provider::Config cfg;
         cfg.set_location("/q");
         ::provider::InitResponse r;
         auto st = stubRPC_->Init(&c, cfg, &r);
         *t = r.builtinconfig().location();
         return st;
       }},
      {"Init failure",
       [&](grpc::ClientContext& c, std::string* t) {
         stub_->failInit = true;
         ::provider::Config cfg;
         cfg.set_location("/q");
         ::provider::InitResponse r;
         auto st = stubRPC_->Init(&c, cfg, &r);
         stub_->failInit = false;
         *t = r.error();
         return st;
       }},
      {"Evaluate success",
       [&](grpc::ClientContext& c, std::string* t) {
         client->evaluate = [&](const std::string&) -> core::Result<jp::ProviderEvaluateResponse> {
           jp::ProviderEvaluateResponse r;
           r.Matched = true;
           r.TemplateContext["k" + bad] = bad;
           jp::IncidentContext inc;
           inc.FileURI = "file:///p/" + bad;
           inc.Variables["package"] = "org.caf" + bad;
           inc.Variables["k" + bad] = nlohmann::json::array({bad});
           inc.Links.push_back({"http://x/" + bad, bad});
           r.Incidents.push_back(inc);
           return r;
         };
         ::provider::EvaluateRequest req;
         req.set_id(a.id());
         ::provider::EvaluateResponse r;
         auto st = stubRPC_->Evaluate(&c, req, &r);
         client->evaluate = nullptr;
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
         auto st = stubRPC_->Evaluate(&c, req, &r);
         client->evaluate = nullptr;
         *t = r.error();
         return st;
       }},
      {"GetDependencies success",
       [&](grpc::ClientContext& c, std::string* t) {
         ::provider::DependencyResponse r;
         auto st = stubRPC_->GetDependencies(&c, sreq, &r);
         if (r.filedep_size() == 1 && r.filedep(0).list().deps_size() == 1) {
           const auto& d = r.filedep(0).list().deps(0);
           *t = r.filedep(0).fileuri() + d.name() + d.version() + d.classifier() + d.type() +
                d.resolvedidentifier() + d.fileuriprefix() + d.labels(0);
           for (const auto& [k, v] : d.extras().fields()) *t += k + v.string_value();
         }
         return st;
       }},
      {"GetDependencies failure",
       [&](grpc::ClientContext& c, std::string* t) {
         client->failAll = true;
         ::provider::DependencyResponse r;
         auto st = stubRPC_->GetDependencies(&c, sreq, &r);
         client->failAll = false;
         *t = r.error();
         return st;
       }},
      {"GetDependenciesDAG success",
       [&](grpc::ClientContext& c, std::string* t) {
         ::provider::DependencyDAGResponse r;
         auto st = stubRPC_->GetDependenciesDAG(&c, sreq, &r);
         if (r.filedagdep_size() == 1 && r.filedagdep(0).list_size() == 1) {
           const auto& item = r.filedagdep(0).list(0);
           *t = item.key().name() + item.addeddeps(0).key().version() +
                item.addeddeps(0).key().labels(0);
         }
         return st;
       }},
      {"GetDependenciesDAG failure",
       [&](grpc::ClientContext& c, std::string* t) {
         client->failAll = true;
         ::provider::DependencyDAGResponse r;
         auto st = stubRPC_->GetDependenciesDAG(&c, sreq, &r);
         client->failAll = false;
         *t = r.error();
         return st;
       }},
      {"NotifyFileChanges failure",
       [&](grpc::ClientContext& c, std::string* t) {
         ::provider::NotifyFileChangesRequest req;
         req.set_id(a.id());
         ::provider::NotifyFileChangesResponse r;
         auto st = stubRPC_->NotifyFileChanges(&c, req, &r);
         *t = r.error();
         return st;
       }},
      {"Prepare failure",
       [&](grpc::ClientContext& c, std::string* t) {
         client->failAll = true;
         ::provider::PrepareRequest req;
         req.set_id(a.id());
         ::provider::PrepareResponse r;
         auto st = stubRPC_->Prepare(&c, req, &r);
         client->failAll = false;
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
         return st.error_code() == grpc::StatusCode::UNKNOWN ? grpc::Status::OK : st;
       }},
      {"GetDependencyLocation failure",
       [&](grpc::ClientContext& c, std::string* t) {
         ::provider::GetDependencyLocationRequest req;
         ::provider::GetDependencyLocationResponse r;
         auto st = locs->GetDependencyLocation(&c, req, &r);
         *t = st.error_message();
         return st.error_code() == grpc::StatusCode::UNKNOWN ? grpc::Status::OK : st;
       }},
  };
  for (const auto& tc : cases) {
    grpc::ClientContext c;
    deadline(c);
    std::string text;
    auto st = tc.call(c, &text);
    EXPECT_TRUE(st.ok()) << tc.name << ": " << st.error_message();
    EXPECT_TRUE(core::ValidUTF8(text)) << tc.name;
    EXPECT_TRUE(clean(text)) << tc.name << ": " << text;
    EXPECT_EQ(text.find(bad), std::string::npos) << tc.name;
  }

  // The progress stream follows the same rule.
  grpc::ClientContext c;
  deadline(c);
  ::provider::PrepareProgressRequest preq;
  auto reader = stubRPC_->StreamPrepareProgress(&c, preq);
  progress::Event e;
  e.Stage = progress::StageProviderPrepare;
  e.Metadata["providerName"] = "java" + bad;
  impl_->channelReporter->Report(e);
  ::provider::ProgressEvent got;
  ASSERT_TRUE(reader->Read(&got));
  EXPECT_EQ(got.providername(), "java" + std::string("caf") + fffd + fffd);
  c.TryCancel();
  (void)reader->Finish();
}

TEST_F(Handlers, DependenciesFlatAndTree) {
  auto a = init("full");
  ::provider::ServiceRequest req;
  req.set_id(a.id());
  {
    grpc::ClientContext c;
    deadline(c);
    ::provider::DependencyResponse r;
    ASSERT_TRUE(stubRPC_->GetDependencies(&c, req, &r).ok());
    ASSERT_TRUE(r.successful());
    ASSERT_EQ(r.filedep_size(), 1);
    EXPECT_EQ(r.filedep(0).fileuri(), "file:///p/pom.xml");
    ASSERT_EQ(r.filedep(0).list().deps_size(), 1);
    EXPECT_TRUE(r.filedep(0).list().deps(0).indirect());
  }
  {
    grpc::ClientContext c;
    deadline(c);
    ::provider::DependencyDAGResponse r;
    ASSERT_TRUE(stubRPC_->GetDependenciesDAG(&c, req, &r).ok());
    ASSERT_TRUE(r.successful());
    ASSERT_EQ(r.filedagdep(0).list_size(), 1);
    const auto& root = r.filedagdep(0).list(0);
    EXPECT_EQ(root.key().name(), "g.root");
    ASSERT_EQ(root.addeddeps_size(), 1);
    EXPECT_EQ(root.addeddeps(0).key().name(), "g.child");
    EXPECT_FALSE(root.addeddeps(0).key().indirect());
  }
}

TEST_F(Handlers, CodeSnipAndDependencyLocation) {
  auto snips = ::provider::ProviderCodeLocationService::NewStub(ch_);
  {
    grpc::ClientContext c;
    deadline(c);
    ::provider::GetCodeSnipRequest req;
    req.set_uri("file:///p/A.java");
    ::provider::GetCodeSnipResponse resp;
    ASSERT_TRUE(snips->GetCodeSnip(&c, req, &resp).ok());
    EXPECT_EQ(resp.snip(), "");
  }
  {
    grpc::ClientContext c;
    deadline(c);
    ::provider::GetCodeSnipRequest req;
    req.set_uri("file:///p/A.java");
    req.mutable_codelocation()->mutable_startposition()->set_line(2.9);
    req.mutable_codelocation()->mutable_startposition()->set_character(-1.7);
    ::provider::GetCodeSnipResponse resp;
    ASSERT_TRUE(snips->GetCodeSnip(&c, req, &resp).ok());
    EXPECT_EQ(resp.snip(), "snip of file:///p/A.java");
    EXPECT_EQ(stub_->lastLoc.StartPosition.Line, 2);
    EXPECT_EQ(stub_->lastLoc.StartPosition.Character, -1);
    EXPECT_EQ(stub_->lastLoc.EndPosition.Line, 0);
  }
  auto locs = ::provider::ProviderDependencyLocationService::NewStub(ch_);
  {
    grpc::ClientContext c;
    deadline(c);
    ::provider::GetDependencyLocationRequest req;
    req.mutable_dep()->set_name("g.a");
    ::provider::GetDependencyLocationResponse resp;
    ASSERT_TRUE(locs->GetDependencyLocation(&c, req, &resp).ok());
    EXPECT_EQ(resp.location().startposition().line(), 7.0);
    EXPECT_EQ(resp.location().endposition().character(), 12.0);
  }
  {
    grpc::ClientContext c;
    deadline(c);
    ::provider::GetDependencyLocationRequest req;
    ::provider::GetDependencyLocationResponse resp;
    auto st = locs->GetDependencyLocation(&c, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "no dependency named");
  }
}

TEST_F(Handlers, BlockedPrepareDoesNotHoldUpOthers) {
  auto a = init("full");
  Gate gate;
  stub_->made[0]->prepareGate = &gate;
  auto blocked = std::async(std::launch::async, [&] {
    grpc::ClientContext c;
    deadline(c, 60);
    ::provider::PrepareRequest p;
    p.set_id(a.id());
    auto* cond = p.add_conditions();
    cond->set_cap("referenced");
    cond->add_conditioninfo("one");
    cond->add_conditioninfo("two");
    ::provider::PrepareResponse r;
    return stubRPC_->Prepare(&c, p, &r);
  });
  ASSERT_TRUE(gate.entered.waitFor(std::chrono::seconds(20)));

  // Several more long waits at once must not starve the server either.
  std::vector<std::future<grpc::Status>> more;
  Gate gate2;
  auto b = init("full", "/q");
  ASSERT_TRUE(b.successful());
  stub_->made[1]->prepareGate = &gate2;
  for (int i = 0; i < 8; ++i)
    more.push_back(std::async(std::launch::async, [&] {
      grpc::ClientContext c;
      deadline(c, 60);
      ::provider::PrepareRequest p;
      p.set_id(b.id());
      ::provider::PrepareResponse r;
      return stubRPC_->Prepare(&c, p, &r);
    }));
  ASSERT_TRUE(gate2.entered.waitFor(std::chrono::seconds(20)));

  for (int i = 0; i < 3; ++i) {
    grpc::ClientContext c;
    deadline(c, 10);
    ::provider::CapabilitiesResponse caps;
    ASSERT_TRUE(stubRPC_->Capabilities(&c, google::protobuf::Empty(), &caps).ok());
    ASSERT_EQ(caps.capabilities_size(), 2);
    EXPECT_EQ(caps.capabilities(0).name(), "referenced");
    EXPECT_EQ(caps.capabilities(1).name(), "dependency");
  }
  EXPECT_TRUE(init("full", "/other").successful());
  {
    grpc::ClientContext c;
    deadline(c, 10);
    ::provider::ServiceRequest req;
    req.set_id(a.id());
    google::protobuf::Empty e;
    EXPECT_TRUE(stubRPC_->Stop(&c, req, &e).ok());
  }

  gate.open.raise();
  gate2.open.raise();
  EXPECT_TRUE(blocked.get().ok());
  for (auto& f : more) EXPECT_TRUE(f.get().ok());
  ASSERT_EQ(stub_->made[0]->lastConditions.size(), 1u);
  EXPECT_EQ(stub_->made[0]->lastConditions[0].Conditions,
            (std::vector<std::string>{"one", "two"}));
}

TEST_F(Handlers, CallerDeadlineEndsProviderWait) {
  auto a = init("full");
  Gate gate;
  stub_->made[0]->prepareGate = &gate;
  grpc::ClientContext c;
  c.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
  ::provider::PrepareRequest p;
  p.set_id(a.id());
  ::provider::PrepareResponse r;
  EXPECT_EQ(stubRPC_->Prepare(&c, p, &r).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The provider saw its Context end instead of waiting for ever.
  for (int i = 0; i < 100 && !stub_->made[0]->prepareSawCancel; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(stub_->made[0]->prepareSawCancel);
}

TEST_F(Handlers, ProgressStreamSendsPrepareEventsThenEnds) {
  auto& events = impl_->channelReporter;
  grpc::ClientContext c;
  deadline(c);
  ::provider::PrepareProgressRequest req;
  auto reader = stubRPC_->StreamPrepareProgress(&c, req);

  progress::Event e;
  e.Stage = progress::StageProviderPrepare;
  e.Current = 3;
  e.Total = 10;
  e.Metadata["providerName"] = "java";
  events->Report(e);
  progress::Event numeric = e;
  numeric.Metadata["providerName"] = 7;
  events->Report(numeric);
  progress::Event other;
  other.Stage = "provider_init";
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
  auto& events = impl_->channelReporter;
  {
    grpc::ClientContext c;
    ::provider::PrepareProgressRequest req;
    auto reader = stubRPC_->StreamPrepareProgress(&c, req);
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
  e.Stage = progress::StageProviderPrepare;
  events->Report(e);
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
  stub_->initGate = &gate;
  grpc::ClientContext c;
  // Long enough for the handler to be entered on a loaded machine; the call then ends while
  // Init is held at the gate.
  c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
  ::provider::Config cfg;
  cfg.set_location("/p");
  ::provider::InitResponse resp;
  EXPECT_EQ(stubRPC_->Init(&c, cfg, &resp).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  ASSERT_TRUE(gate.entered.waitFor(std::chrono::seconds(30)));
  // The server's deadline runs from when the call reached it, a little after ours: let it pass
  // too before Init goes on.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  gate.open.raise();
  for (int i = 0; i < 200 && (stub_->made.empty() || stub_->made[0]->stops == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(stub_->made.size(), 1u);
  EXPECT_EQ(stub_->made[0]->stops.load(), 1);
  EXPECT_FALSE(stub_->initSawCancel) << "Init itself is not cut short by its caller";

  // A caller that waits gets its client as before.
  stub_->initGate = nullptr;
  auto ok = init("full");
  EXPECT_TRUE(ok.successful());
  EXPECT_TRUE(evaluate(ok.id()).successful());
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
    deadline(ctx);
    HealthCheckRequest req;
    req.set_service(c.service);
    HealthCheckResponse resp;
    auto st = health->Check(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), c.code) << c.service;
    if (st.ok()) {
      EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING) << c.service;
    }
  }
  grpc::ClientContext unknownCtx;
  deadline(unknownCtx, 2);
  HealthCheckRequest unknownReq;
  unknownReq.set_service("nope");
  auto unknown = health->Watch(&unknownCtx, unknownReq);
  HealthCheckResponse first;
  ASSERT_TRUE(unknown->Read(&first));
  EXPECT_EQ(first.status(), HealthCheckResponse::SERVICE_UNKNOWN);
  unknownCtx.TryCancel();
  EXPECT_FALSE(unknown->Read(&first));
  EXPECT_EQ(unknown->Finish().error_code(), grpc::StatusCode::CANCELLED);

  // Watchers that come and go, some cancelled while their first status is on its way: the
  // server forgets each, and the next one is served as the first was.
  for (int i = 0; i < 20; ++i) {
    grpc::ClientContext ctx;
    deadline(ctx);
    HealthCheckRequest req;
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
    while (w->Read(&r)) {
    }
    (void)w->Finish();
  }
}

// The orderly end: NOT_SERVING for watchers, every client stopped at once, an Init in flight
// cancelled and its client stopped rather than registered, no new calls.
TEST_F(Handlers, GracefulStopStopsEveryClientInParallel) {
  stub_->stopTakes = std::chrono::milliseconds(1000);
  auto a = init("full"), b = init("full"), c = init("full");
  ASSERT_TRUE(a.successful() && b.successful() && c.successful());

  auto health = grpc::health::v1::Health::NewStub(ch_);
  grpc::ClientContext watchCtx;
  deadline(watchCtx);
  auto watch = health->Watch(&watchCtx, HealthCheckRequest());
  HealthCheckResponse seen;
  ASSERT_TRUE(watch->Read(&seen));
  EXPECT_EQ(seen.status(), HealthCheckResponse::SERVING);
  grpc::ClientContext unknownCtx;
  deadline(unknownCtx);
  HealthCheckRequest unknownReq;
  unknownReq.set_service("nope");
  auto unknownWatch = health->Watch(&unknownCtx, unknownReq);
  ASSERT_TRUE(unknownWatch->Read(&seen));
  EXPECT_EQ(seen.status(), HealthCheckResponse::SERVICE_UNKNOWN);

  Gate gate;
  stub_->initGate = &gate;
  ::provider::InitResponse lateResp;
  grpc::Status lateStatus;
  std::thread late([&] {
    grpc::ClientContext ctx;
    deadline(ctx);
    ::provider::Config cfg;
    cfg.set_location("/late");
    lateStatus = stubRPC_->Init(&ctx, cfg, &lateResp);
  });
  ASSERT_TRUE(gate.entered.waitFor(std::chrono::seconds(10)));

  auto start = std::chrono::steady_clock::now();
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
  EXPECT_FALSE(unknownWatch->Read(&seen)) << "a watch of an unknown service ends with the serving";
  EXPECT_TRUE(unknownWatch->Finish().ok());

  late.join();
  EXPECT_TRUE(stub_->initSawCancel);
  EXPECT_EQ(lateStatus.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(lateStatus.error_message(), "the provider is shutting down");
  ASSERT_EQ(stub_->made.size(), 4u);
  EXPECT_EQ(stub_->made[3]->stops.load(), 1);

  serving_.join();  // Start has returned
  serving_ = std::thread([] {});
  EXPECT_FALSE(ch_->WaitForConnected(std::chrono::system_clock::now() +
                                     std::chrono::milliseconds(300)));
  impl_->GracefulStop(core::Clock::now());  // a second call does nothing
}

}  // namespace
