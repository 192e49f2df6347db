/*
 * Checks the order in which ChainHandler offers a request to its handlers, how it builds its list,
 * and what a peer sees when such a chain serves a connection. NamedHandler stands in for real
 * handlers: it records each method it is offered, and its reply carries its name, so a result
 * shows who answered. The first two tests call or inspect the chain directly, while the last sends
 * raw messages through a socket pair.
 */
#include "lsp/base/handlers.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "jsonrpc2/peer.h"

namespace jprov::lsp::base {
namespace {

using core::Context;
using core::Error;
using jsonrpc2::Reply;
using jsonrpc2::Request;
using namespace std::chrono_literals;

// Accepts the methods it is given and answers with its name; declines everything else.
class NamedHandler : public jsonrpc2::Handler {
 public:
  // With with_result false an accepted method gets Reply::None, an acceptance that carries no
  // value, as suits a notification.
  NamedHandler(std::string name, std::vector<std::string> methods, bool with_result = true)
      : name_(std::move(name)), methods_(std::move(methods)), with_result_(with_result) {}
  Reply Handle(const Context&, const Request& req) override {
    {
      // Recording happens before the method is matched, so calls also lists the requests this
      // handler goes on to decline.
      std::lock_guard<std::mutex> lk(mu_);
      calls.push_back(req.method);
    }
    for (const auto& m : methods_)
      if (m == req.method)
        return with_result_ ? Reply::Value(jsonrpc2::RawJSON("\"" + name_ + "\"")) : Reply::None();
    return Reply::Fail(Error::New(name_ + " declines"));
  }
  std::vector<std::string> calls;

 private:
  std::mutex mu_;
  std::string name_;
  std::vector<std::string> methods_;
  bool with_result_;
};

Request Req(const char* method) { return Request{jsonrpc2::ID::Int64(1), method, {}}; }

TEST(ChainHandler, LastHandlerFirstAndAllFailingGivesNotHandled) {
  auto h1 = std::make_shared<NamedHandler>("h1", std::vector<std::string>{"a", "b"});
  auto h2 = std::make_shared<NamedHandler>("h2", std::vector<std::string>{"b"});
  // The chain is walked from the back, so h2 is asked first, then h1, and DefaultHandler last.
  ChainHandler chain({std::make_shared<DefaultHandler>(), h1, h2});

  struct Case {
    const char* method;
    const char* result;  // nullptr: declined
  };
  // Both handlers accept "b" and h2 wins; "a" is declined by h2 and falls to h1; "c" is declined
  // by all three.
  Case cases[] = {{"b", "\"h2\""}, {"a", "\"h1\""}, {"c", nullptr}};
  for (const auto& c : cases) {
    Reply r = chain.Handle(Context::Background(), Req(c.method));
    if (c.result) {
      EXPECT_TRUE(r.error.Ok()) << c.method;
      EXPECT_EQ(r.result.Value().View(), c.result) << c.method;
    } else {
      EXPECT_TRUE(r.error.Same(jsonrpc2::ErrNotHandled())) << "handlers' own errors are dropped";
    }
  }
  EXPECT_EQ(h1->calls, (std::vector<std::string>{"a", "c"})) << "h2 answered b first";

  ChainHandler empty({});
  EXPECT_TRUE(empty.Handle(Context::Background(), Req("x")).error.Same(jsonrpc2::ErrNotHandled()));
}

TEST(ChainHandler, NestedChainsAreFlattened) {
  auto d = std::make_shared<DefaultHandler>();
  auto h1 = std::make_shared<NamedHandler>("h1", std::vector<std::string>{});
  auto h2 = std::make_shared<NamedHandler>("h2", std::vector<std::string>{});
  auto inner =
      std::make_shared<ChainHandler>(std::vector<std::shared_ptr<jsonrpc2::Handler>>{h1, h2});
  ChainHandler outer({d, inner});
  // The inner chain is replaced by its own two handlers at its place in the list, which keeps the
  // last-to-first order.
  ASSERT_EQ(outer.Handlers().size(), 3u);
  EXPECT_EQ(outer.Handlers()[0], d);
  EXPECT_EQ(outer.Handlers()[1], h1);
  EXPECT_EQ(outer.Handlers()[2], h2);
}

TEST(ChainHandler, OnAConnectionUnknownCallsGetMethodNotFoundAndNotificationsNothing) {
  auto progress = std::make_shared<NamedHandler>("progress", std::vector<std::string>{"$/progress"},
                                                 /*withResult=*/false);
  jsonrpc2::ConnectionOptions opts;
  opts.handler = std::make_shared<ChainHandler>(std::vector<std::shared_ptr<jsonrpc2::Handler>>{
      std::make_shared<DefaultHandler>(), progress});
  auto [conn, peer] = testing::DialSocketPair(opts);

  peer->Send(R"({"jsonrpc":"2.0","method":"$/progress","params":{"token":1,"value":{}}})");
  peer->Send(R"({"jsonrpc":"2.0","method":"window/logMessage","params":{}})");
  // The one message with an id goes last, so any wrong answer to the two notifications before it
  // would show up in the first Recv.
  peer->Send(R"({"jsonrpc":"2.0","id":3,"method":"workspace/configuration","params":{}})");
  EXPECT_EQ(
      peer->Recv(),
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"JSON RPC method not found: \"workspace/configuration\""}})");
  EXPECT_FALSE(peer->Recv(100ms)) << "notifications are never answered";
  EXPECT_EQ(progress->calls, (std::vector<std::string>{"$/progress", "window/logMessage",
                                                       "workspace/configuration"}));
  EXPECT_TRUE(conn->Close().Ok());
}

}  // namespace
}  // namespace jprov::lsp::base
