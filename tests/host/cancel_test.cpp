// A cancelled Evaluate ends its rule query at once: gRPC's cancellation notice ends the call's
// Context, nothing waits for a poll. The language server is a JSON-RPC peer that holds the
// query until the test lets it answer; the real server, handlers and Java client run between.
#include <sys/socket.h>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "core/chan.h"
#include "core/fs.h"
#include "fixed_provider.h"
#include "host/server_impl.h"
#include "java/service_client.h"
#include "jsonrpc2/conn.h"
#include "jsonrpc2/stream.h"
#include "library.grpc.pb.h"

namespace fs = std::filesystem;
namespace core = jprov::core;
namespace jp = jprov::provider;
namespace java = jprov::java;
namespace jsonrpc2 = jprov::jsonrpc2;
using namespace std::chrono_literals;

namespace {

using jp::testing::FixedDialer;
using jp::testing::FixedProvider;

// Far above a notice's delivery, far below the query's own limit (minutes) and the caller's.
constexpr auto kPrompt = 500ms;

// The peer's hold on the current query: entered when the query arrives, answered once released.
struct Hold {
  core::Signal entered;
  core::Signal released;
};

class CancelledEvaluate : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = core::MkdirTemp("", "jprov-cancel-*").Value();
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    FixedDialer client, server;
    client.s = std::make_shared<jsonrpc2::FdStream>(sv[0], "client");
    server.s = std::make_shared<jsonrpc2::FdStream>(sv[1], "server");
    jsonrpc2::ConnectionOptions sopts;
    sopts.handler = jsonrpc2::HandlerFunc([this](const core::Context&, const jsonrpc2::Request&) {
      std::shared_ptr<Hold> hold;
      {
        std::lock_guard<std::mutex> lk(m_);
        hold = hold_;
      }
      hold->entered.Raise();
      (void)hold->released.WaitFor(60s);
      return jsonrpc2::Reply::Value(jsonrpc2::RawJSON("[]"));
    });
    peer_ = jsonrpc2::Dial(core::Context::Background(), server, sopts).Value();
    jsonrpc2::ConnectionOptions copts;
    auto conn = jsonrpc2::Dial(core::Context::Background(), client, copts).Value();

    java_ = std::make_shared<java::JavaServiceClient>();
    java_->rpc = conn;
    java_->config.location = root_;
    java_->config.analysis_mode = "full";
    java_->workspace = root_;
    auto prov = std::make_shared<FixedProvider>();
    prov->client = java_;
    std::string sock = root_ + "/s.sock";
    srv_ = jp::NewServer(prov, 0, "", "", "", sock, core::Logger());
    serving_ = std::thread([this] { (void)srv_->Start(core::Context::Background()); });
    auto ch = grpc::CreateChannel("unix:" + sock, grpc::InsecureChannelCredentials());
    ASSERT_TRUE(ch->WaitForConnected(std::chrono::system_clock::now() + 20s));
    stub_ = ::provider::ProviderService::NewStub(ch);
    grpc::ClientContext ic;
    ic.set_deadline(std::chrono::system_clock::now() + 20s);
    ::provider::Config cfg;
    cfg.set_location(root_);
    ::provider::InitResponse init;
    ASSERT_TRUE(stub_->Init(&ic, cfg, &init).ok());
    ASSERT_TRUE(init.successful()) << init.error();
    id_ = init.id();
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lk(m_);
      if (hold_) hold_->released.Raise();
    }
    static_cast<jp::ServerImpl*>(srv_.get())->Shutdown();
    serving_.join();
    (void)peer_->Close();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::shared_ptr<Hold> NewHold() {
    std::lock_guard<std::mutex> lk(m_);
    if (hold_) hold_->released.Raise();
    hold_ = std::make_shared<Hold>();
    return hold_;
  }

  // How long after `from` the provider's rule query ended (the Java client's count of queries
  // in flight back at zero); fails the test when it is still running after 20 s.
  std::chrono::milliseconds QueryEndedAfter(std::chrono::steady_clock::time_point from) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 20s);
    bool ended = java_->active_rpc_calls.Wait(ctx);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - from);
    cancel();
    EXPECT_TRUE(ended) << "the rule query still runs";
    return took;
  }

  std::string root_;
  std::mutex m_;
  std::shared_ptr<Hold> hold_;
  std::shared_ptr<jsonrpc2::Connection> peer_;
  std::shared_ptr<java::JavaServiceClient> java_;
  std::unique_ptr<jp::Server> srv_;
  std::thread serving_;
  std::unique_ptr<::provider::ProviderService::Stub> stub_;
  int64_t id_ = 0;
};

TEST_F(CancelledEvaluate, EndsTheHeldQueryAtOnce) {
  struct Case {
    const char* what;
    bool by_deadline;  // else the caller cancels
  };
  const Case cases[] = {{"the caller cancels", false}, {"the caller's deadline passes", true}};
  for (const auto& c : cases) {
    for (int round = 0; round < 3; ++round) {  // a pool thread is reused for the next call
      auto hold = NewHold();
      grpc::ClientContext ctx;
      auto deadline = std::chrono::system_clock::now() + (c.by_deadline ? 2s : 60s);
      ctx.set_deadline(deadline);
      ::provider::EvaluateRequest req;
      req.set_id(id_);
      req.set_cap("referenced");
      req.set_conditioninfo("referenced:\n  pattern: org.held.*\n  location: type\n");
      ::provider::EvaluateResponse resp;
      auto call = std::async(std::launch::async, [&] { return stub_->Evaluate(&ctx, req, &resp); });
      ASSERT_TRUE(hold->entered.WaitFor(20s)) << c.what;
      auto from = std::chrono::steady_clock::now();
      if (c.by_deadline) {
        from += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            deadline - std::chrono::system_clock::now());
      } else {
        ctx.TryCancel();
      }
      auto took = QueryEndedAfter(from);
      EXPECT_LT(took, kPrompt) << c.what << ", round " << round;
      auto st = call.get();
      EXPECT_EQ(st.error_code(), c.by_deadline ? grpc::StatusCode::DEADLINE_EXCEEDED
                                              : grpc::StatusCode::CANCELLED)
          << c.what;
    }
  }
  // The provider still answers afterwards.
  auto hold = NewHold();
  hold->released.Raise();
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  ::provider::EvaluateRequest req;
  req.set_id(id_);
  req.set_cap("referenced");
  req.set_conditioninfo("referenced:\n  pattern: org.held.*\n  location: type\n");
  ::provider::EvaluateResponse resp;
  ASSERT_TRUE(stub_->Evaluate(&ctx, req, &resp).ok());
  EXPECT_TRUE(resp.successful()) << resp.error();
  EXPECT_FALSE(resp.response().matched());
}

}  // namespace
