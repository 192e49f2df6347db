/*
 * Drives a JSON-RPC connection over a socket pair: the connection under test is on one side, and a
 * scripted peer on the other reads and writes messages, or raw bytes where the framing itself is
 * at issue. Messages from the peer either complete a pending call, which the test awaits, or reach
 * RecordingHandler, where the method name selects a good, late or faulty reply that travels back
 * to the peer. Tests that hold the handler first wait for entered, then act, then raise release or
 * end the context. Misuse by the handler is collected through the internal error callback under a
 * mutex.
 */
#include "jsonrpc2/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "jsonrpc2/json.h"
#include "jsonrpc2/peer.h"

namespace jprov::jsonrpc2 {
namespace {

using core::Context;
using core::Error;
using nlohmann::json;
using testing::DialSocketPair;
using namespace std::chrono_literals;

Context Bg() { return Context::Background(); }

// Records what a handler saw, in order, and can hold a method until released.
class RecordingHandler : public Handler {
 public:
  // Runs apart from the test thread, so what it shares is locked, atomic or a signal. The method
  // is recorded before anything can block, which lets Methods() show a request that is still held.
  Reply Handle(const Context& ctx, const Request& req) override {
    {
      // The lock ends with this block; kept during the wait below, it would block Methods() in the
      // test thread.
      std::lock_guard<std::mutex> lk(mu);
      seen.push_back(req.method);
    }
    if (req.method == "slow") {
      // entered comes first so that the test knows the request is in progress. The wait then ends
      // by release or by the end of ctx, and saw_cancel records whether ctx had ended.
      entered.Raise();
      release.Wait(ctx);
      if (ctx.Done()) saw_cancel = true;
    }
    if (req.method == "echo") return Reply::Value(req.params);
    // Postpones the answer of a call: the request stays in flight until Respond is called with its
    // id. For a notification there is nothing to postpone, and an internal error is reported.
    if (req.method == "async") return Reply::Fail(ErrAsyncResponse());
    if (req.method == "wrapped") {
      // Two layers around ErrMethodNotFound: the peer must get the whole text, lookup prefix
      // included, and still the code -32601 of the innermost error.
      return Reply::Fail(Error::Wrap(
          Error::WithText(ErrMethodNotFound().Message() + ": \"wrapped\"", ErrMethodNotFound()),
          "lookup"));
    }
    if (req.method == "plainfail") return Reply::Fail(Error::New("disk full"));
    if (req.method == "nothing") return Reply::None();
    // Breaks the contract with a result and an error together; the peer gets the error, and the
    // misuse is reported internally.
    if (req.method == "both") return Reply(RawJSON("1"), Error::New("and an error"));
    if (req.method == "badresult") return Reply::Value(RawJSON("{not json"));
    // slow gets here after its wait, even if cancelled. A result may go only to a call, so a
    // notification returns none.
    if (req.method == "slow" || req.method == "note")
      return req.IsCall() ? Reply::Value(RawJSON("null")) : Reply::None();
    // A call turned down this way is answered with method not found, -32601; a notification is
    // dropped without a report.
    return Reply::Fail(ErrNotHandled());
  }
  std::vector<std::string> Methods() {
    std::lock_guard<std::mutex> lk(mu);
    return seen;
  }

  // Guards seen, which the handler appends to while tests read it through Methods().
  std::mutex mu;
  std::vector<std::string> seen;
  core::Signal entered;
  core::Signal release;
  std::atomic<bool> saw_cancel{false};
};

// With internal set, internal_mu must be set too, since the callback locks it unchecked. Both are
// kept as raw pointers and have to outlive the connection; the tests declare them before it, and
// locals are destroyed in reverse order.
ConnectionOptions WithHandler(std::shared_ptr<Handler> h, std::vector<Error>* internal = nullptr,
                              std::mutex* internal_mu = nullptr) {
  ConnectionOptions o;
  o.handler = std::move(h);
  if (internal) {
    o.on_internal_error = [internal, internal_mu](const Error& e) {
      std::lock_guard<std::mutex> lk(*internal_mu);
      internal->push_back(e);
    };
  }
  return o;
}

TEST(Connection, CallsGetIdsOneAndTwoInOrderAndResultsDecode) {
  auto [conn, peer] = DialSocketPair();
  // Both calls go out before either is answered, so the ids follow the order of the Call
  // invocations.
  auto c1 = conn->Call(Bg(), "first", Marshal(json{{"a", 1}}));
  // An empty RawJSON leaves the params member out of the message, as the comparison with m2 shows.
  auto c2 = conn->Call(Bg(), "second", RawJSON());
  EXPECT_EQ(c1->Id(), ID::Int64(1));
  EXPECT_EQ(c2->Id(), ID::Int64(2));

  auto m1 = peer->RecvJson();
  auto m2 = peer->RecvJson();
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(*m1, json::parse(R"({"jsonrpc":"2.0","id":1,"method":"first","params":{"a":1}})"));
  EXPECT_EQ(*m2, json::parse(R"({"jsonrpc":"2.0","id":2,"method":"second"})"));

  // Answers out of order; a response for an unknown id changes nothing.
  peer->Send(R"({"jsonrpc":"2.0","id":7,"result":"stray"})");
  peer->Send(R"({"jsonrpc":"2.0","id":2,"result":{"n":[1,2,3]}})");
  peer->Send(R"({"jsonrpc":"2.0","id":1,"result":"one"})");

  std::map<std::string, std::vector<int>> typed;
  ASSERT_TRUE(jsonrpc2::Await(*c2, Bg(), &typed).Ok());
  EXPECT_EQ(typed["n"], (std::vector<int>{1, 2, 3}));
  // A typed target gets the decoded result, a RawJSON target the JSON text itself, quotes
  // included.
  RawJSON raw;
  ASSERT_TRUE(c1->Await(Bg(), &raw).Ok());
  EXPECT_EQ(raw.View(), "\"one\"");
  EXPECT_TRUE(conn->Close().Ok());
}

TEST(Connection, AwaitFailures) {
  auto [conn, peer] = DialSocketPair();

  // A context that has ended: the call stays in flight and can still be awaited later.
  auto call = conn->Call(Bg(), "m", RawJSON());
  auto [ctx, cancel] = core::WithCancel(Bg());
  cancel();
  EXPECT_EQ(call->Await(ctx).Message(), "ctx.Done error: context canceled");
  ASSERT_TRUE(peer->Recv());
  peer->Send(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"nope"}})");
  Error err = call->Await(Bg());
  EXPECT_EQ(err.Message(), "ac.response error: nope");
  EXPECT_EQ(err.Code(), -32601);
  // The peer's text is "nope", so the match with ErrMethodNotFound has to rest on the code.
  EXPECT_TRUE(core::Is(err, ErrMethodNotFound()));

  // Results that do not fit the target, or are missing.
  auto c2 = conn->Call(Bg(), "m", RawJSON());
  auto c3 = conn->Call(Bg(), "m", RawJSON());
  ASSERT_TRUE(peer->Recv() && peer->Recv());
  peer->Send(R"({"jsonrpc":"2.0","id":2,"result":"text"})");
  peer->Send(R"({"jsonrpc":"2.0","id":3})");
  int n = 0;
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(jsonrpc2::Await(*c2, Bg(), &n).Message().rfind("json.Unmarshal error: ", 0), 0u);
  EXPECT_EQ(jsonrpc2::Await(*c3, Bg(), &n).Message(),
            "json.Unmarshal error: unexpected end of JSON input");
  EXPECT_TRUE(c3->Await(Bg()).Ok()) << "without a target the missing result is fine";

  // Parameters that cannot be encoded fail the call before anything is written.
  auto c4 = conn->Call(Bg(), "m", Error::New("bad value"));
  EXPECT_EQ(c4->Await(Bg()).Message(), "ac.response error: marshaling call parameters: bad value");
  auto c5 = conn->Call(Bg(), "m", RawJSON("{oops"));
  EXPECT_EQ(c5->Await(Bg()).Message().rfind(
                "ac.response error: marshaling call parameters: invalid character", 0),
            0u);
  EXPECT_EQ(conn->Notify(Bg(), "n", RawJSON("[")).Message(),
            "marshaling notify parameters: unexpected end of JSON input");
  EXPECT_TRUE(conn->Close().Ok());
  EXPECT_FALSE(peer->Recv(100ms)) << "nothing was written for the failed calls";
}

TEST(Connection, SleepingHandlerDelaysTheNextNotificationButNotResponses) {
  auto h = std::make_shared<RecordingHandler>();
  auto [conn, peer] = DialSocketPair(WithHandler(h));
  peer->Send(R"({"jsonrpc":"2.0","method":"slow"})");
  peer->Send(R"({"jsonrpc":"2.0","method":"note"})");
  ASSERT_TRUE(h->entered.WaitFor(5s));

  // While the handler sleeps, our own call is answered at once.
  auto call = conn->Call(Bg(), "ping", RawJSON());
  auto req = peer->RecvJson();
  ASSERT_TRUE(req);
  // The id is copied from the request received, so the answer fits whatever number the call was
  // given.
  peer->SendJson({{"jsonrpc", "2.0"}, {"id", (*req)["id"]}, {"result", "pong"}});
  // The deadline turns a blocked reader into a failed await instead of a hung test.
  auto [ctx, cancel] = core::WithTimeout(Bg(), 5s);
  RawJSON raw;
  ASSERT_TRUE(call->Await(ctx, &raw).Ok());
  EXPECT_EQ(raw.View(), "\"pong\"");
  // The pong was sent after both notifications on the same stream, so the connection has read past
  // note by now. Its absence shows that it is queued behind slow and not merely late.
  EXPECT_EQ(h->Methods(), std::vector<std::string>{"slow"}) << "second notification waits";

  h->release.Raise();
  // The second notification is handled on another thread after the release, so poll for up to 500
  // times 10 ms, which is 5 s.
  for (int i = 0; i < 500 && h->Methods().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(h->Methods(), (std::vector<std::string>{"slow", "note"}));
  EXPECT_TRUE(conn->Close().Ok());
}

TEST(Connection, AnswersToIncomingCalls) {
  auto h = std::make_shared<RecordingHandler>();
  std::vector<Error> internal;
  std::mutex internal_mu;
  auto [conn, peer] = DialSocketPair(WithHandler(h, &internal, &internal_mu));
  struct Case {
    const char* method;
    const char* want;  // the response as the peer reads it
  };
  // The ids run from 1 in table order, so inserting a row shifts the ids expected in the rows
  // after it. One text also holds the handler's full type name, anonymous namespace included, and
  // changes if RecordingHandler is renamed.
  Case cases[] = {
      {"echo", R"({"jsonrpc":"2.0","id":1,"result":{"x":[1,2]}})"},
      {"workspace/configuration",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"JSON RPC method not found: \"workspace/configuration\""}})"},
      {"wrapped",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"lookup: JSON RPC method not found: \"wrapped\""}})"},
      {"plainfail", R"({"jsonrpc":"2.0","id":4,"error":{"code":0,"message":"disk full"}})"},
      {"nothing",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32603,"message":"JSON RPC internal error: jprov::jsonrpc2::(anonymous namespace)::RecordingHandler returned a nil result and nil error for a \"nothing\" Request that requires a Response"}})"},
      {"both", R"({"jsonrpc":"2.0","id":6,"error":{"code":0,"message":"and an error"}})"},
  };
  int id = 0;
  for (const auto& c : cases) {
    ++id;
    peer->SendJson(
        {{"jsonrpc", "2.0"}, {"id", id}, {"method", c.method}, {"params", json{{"x", {1, 2}}}}});
    auto got = peer->Recv();
    ASSERT_TRUE(got) << c.method;
    // Compared as text, not as parsed JSON, so the order of the members counts too.
    EXPECT_EQ(*got, c.want) << c.method;
  }
  // A malformed result is never written; the call is answered with the internal error.
  peer->Send(R"({"jsonrpc":"2.0","id":40,"method":"badresult"})");
  auto bad = peer->RecvJson();
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["id"], 40);
  EXPECT_EQ((*bad)["error"]["code"], -32603);
  EXPECT_EQ((*bad)["error"]["message"].get<std::string>().rfind(
                "JSON RPC internal error: jprov::jsonrpc2::(anonymous "
                "namespace)::RecordingHandler returned a malformed result for \"badresult\": ",
                0),
            0u);
  EXPECT_FALSE(bad->contains("result"));
  // The malformed result must not end the connection: the next call is still served.
  peer->Send(R"({"jsonrpc":"2.0","id":41,"method":"echo","params":1})");
  EXPECT_EQ(peer->Recv(), R"({"jsonrpc":"2.0","id":41,"result":1})");
  EXPECT_TRUE(conn->Close().Ok());
  std::lock_guard<std::mutex> lk(internal_mu);
  // These come from nothing, both and badresult, in the order sent. An error the handler returns
  // properly, as for plainfail, is not an internal error.
  ASSERT_EQ(internal.size(), 3u);
  EXPECT_NE(internal[0].Message().find("nil result and nil error"), std::string::npos);
  EXPECT_NE(internal[1].Message().find("non-nil result with a non-nil error for both:\n"),
            std::string::npos);
  EXPECT_NE(internal[2].Message().find("malformed result for \"badresult\""), std::string::npos);
}

TEST(Connection, NotificationsGetNoAnswerEvenWhenTheHandlerMisbehaves) {
  auto h = std::make_shared<RecordingHandler>();
  std::vector<Error> internal;
  std::mutex internal_mu;
  auto [conn, peer] = DialSocketPair(WithHandler(h, &internal, &internal_mu));
  for (const char* m : {"unknown/notification", "echo", "async", "plainfail"})
    peer->SendJson({{"jsonrpc", "2.0"}, {"method", m}, {"params", 1}});
  peer->Send(R"({"jsonrpc":"2.0","id":1,"method":"echo","params":"last"})");
  // Requests are handled in order, so a reply to one of the four notifications would arrive before
  // this one. Reading id 1 first shows that none was sent.
  EXPECT_EQ(peer->Recv(), R"({"jsonrpc":"2.0","id":1,"result":"last"})");
  EXPECT_EQ(h->Methods().size(), 5u);
  {
    std::lock_guard<std::mutex> lk(internal_mu);
    ASSERT_EQ(internal.size(), 2u);  // a result for a notification; an async notification
    EXPECT_NE(internal[0].Message().find("returned a non-nil result for a \"echo\" Request "
                                         "without an ID"),
              std::string::npos);
    EXPECT_NE(internal[1].Message().find("returned ErrAsyncResponse for a \"async\" Request "
                                         "without an ID"),
              std::string::npos);
  }
  EXPECT_TRUE(conn->Close().Ok()) << "a misbehaving notification leaves nothing in flight";
}

TEST(Connection, DuplicateIncomingIdGetsNoResponse) {
  auto h = std::make_shared<RecordingHandler>();
  auto [conn, peer] = DialSocketPair(WithHandler(h));
  peer->Send(R"({"jsonrpc":"2.0","id":1,"method":"slow"})");
  // The first request must be in flight when the repeat arrives, or id 1 would not be a duplicate.
  ASSERT_TRUE(h->entered.WaitFor(5s));
  peer->Send(R"({"jsonrpc":"2.0","id":1,"method":"echo","params":"dup"})");
  EXPECT_FALSE(peer->Recv(200ms));
  h->release.Raise();
  // null is what slow returns: the first request keeps its id, and the repeat does not disturb its
  // answer.
  EXPECT_EQ(peer->Recv(), R"({"jsonrpc":"2.0","id":1,"result":null})");
  EXPECT_FALSE(peer->Recv(200ms)) << "the repeat is never answered";
  EXPECT_TRUE(conn->Close().Ok());
}

TEST(Connection, RespondAndCancel) {
  auto h = std::make_shared<RecordingHandler>();
  std::vector<Error> internal;
  std::mutex internal_mu;
  auto [conn, peer] = DialSocketPair(WithHandler(h, &internal, &internal_mu));

  peer->Send(R"({"jsonrpc":"2.0","id":"a1","method":"async"})");
  // The request has to reach the handler before Respond can find its id. Polls for up to 500 times
  // 5 ms, which is 2.5 s.
  for (int i = 0; i < 500 && h->Methods().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(peer->Recv(100ms)) << "postponed";
  EXPECT_TRUE(conn->Respond(ID::String("a1"), RawJSON("42"), Error()).Ok());
  EXPECT_EQ(peer->Recv(), R"({"jsonrpc":"2.0","id":"a1","result":42})");

  // An id that is not in flight makes Respond return an error to its caller.
  Error e = conn->Respond(ID::Int64(99), RawJSON("1"), Error());
  EXPECT_EQ(e.Message(), "JSON RPC internal error: Request not found for ID 99");
  EXPECT_EQ(e.Code(), -32603);

  // Cancel reaches the handler's context; nothing is sent for the cancellation itself.
  peer->Send(R"({"jsonrpc":"2.0","id":5,"method":"slow"})");
  ASSERT_TRUE(h->entered.WaitFor(5s));
  // release is not raised in this test, so the handler can finish only through its context.
  conn->Cancel(ID::Int64(5));
  EXPECT_EQ(peer->Recv(), R"({"jsonrpc":"2.0","id":5,"result":null})");
  // The flag is set before the handler returns, and the reply has been read, so no further wait is
  // needed.
  EXPECT_TRUE(h->saw_cancel);
  EXPECT_TRUE(conn->Close().Ok());
}

TEST(Connection, PeerClosingEndsReadingAndFailsCalls) {
  auto [conn, peer] = DialSocketPair();
  auto pending = conn->Call(Bg(), "m", RawJSON());
  ASSERT_TRUE(peer->Recv());
  peer->CloseAll();
  Error err = pending->Await(Bg());
  // A call already sent fails with the reason that reading ended, here the plain EOF of the closed
  // stream.
  EXPECT_EQ(err.Message(),
            "ac.response error: reader no longer being processed, cannot receive response: EOF");

  Error later = conn->Call(Bg(), "m", RawJSON())->Await(Bg());
  // A new call is refused at the start, so its text differs from that of the pending one. The
  // wrapping keeps ErrClientClosing findable.
  EXPECT_EQ(later.Message(),
            "ac.response error: after updateInFlight: JSON RPC client is closing: EOF");
  EXPECT_TRUE(core::Is(later, ErrClientClosing()));
  Error n = conn->Notify(Bg(), "n", RawJSON());
  EXPECT_EQ(n.Message(), "JSON RPC client is closing: EOF");
  EXPECT_TRUE(conn->Wait().Ok()) << "done without Close: reading ended and nothing in flight";
  EXPECT_TRUE(conn->Close().Ok());
}

TEST(Connection, CloseWithNothingInFlightClosesTheStream) {
  auto [conn, peer] = DialSocketPair();
  EXPECT_TRUE(conn->Close().Ok());
  EXPECT_TRUE(peer->WaitEof());
  Error err = conn->Call(Bg(), "m", RawJSON())->Await(Bg());
  // No EOF at the end, unlike after the peer's closing: this side closed the connection, so there
  // is no read error to report.
  EXPECT_EQ(err.Message(), "ac.response error: after updateInFlight: JSON RPC client is closing");
}

TEST(Connection, CloseWaitsForTheResponseOfAPendingCall) {
  auto [conn, peer] = DialSocketPair();
  auto call = conn->Call(Bg(), "m", RawJSON());
  ASSERT_TRUE(peer->Recv());
  std::atomic<bool> closed{false};
  // conn is copied through a capture with initializer, because C++17 lambdas cannot capture a
  // structured binding directly. Close gets its own thread as it blocks while the call is
  // unanswered.
  std::thread closer([&, c = conn] {
    (void)c->Close();
    closed = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(closed);
  // Incoming calls are refused while closing.
  peer->Send(R"({"jsonrpc":"2.0","id":9,"method":"m"})");
  EXPECT_EQ(
      peer->Recv(),
      R"({"jsonrpc":"2.0","id":9,"error":{"code":-32002,"message":"JSON RPC server is closing"}})");
  // The answer to the pending call lets Close finish; without it the join below would not return.
  peer->Send(R"({"jsonrpc":"2.0","id":1,"result":true})");
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(call->Await(Bg()).Ok());
}

TEST(Connection, BadInputEndsReadingWithTheReadError) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // The rows break off at different stages of reading. 2000000000 is over the limit of 536870912
  // and is refused by its header, while 500000000 passes and fails for want of the body. The last
  // row's body is exactly 28 bytes, so it is read whole and rejected for its missing id.
  Case cases[] = {
      {"garbage", "garbage\r\n\r\n", "invalid header line \"garbage\""},
      {"truncated header", "Content-Length: 10\r\n", "failed reading header line: unexpected EOF"},
      {"huge length then close", "Content-Length: 2000000000\r\n\r\n{",
       "message too large: Content-Length 2000000000 exceeds the limit of 536870912 bytes"},
      {"big length, short body", "Content-Length: 500000000\r\n\r\n{\"jsonrpc\"", "unexpected EOF"},
      {"body not JSON", "Content-Length: 5\r\n\r\nhello",
       "unmarshaling jsonrpc message: invalid character 'h' looking for beginning of value"},
      {"close mid-message", "Content-Length: 30\r\n\r\n{\"jsonrpc\":\"2.0\",", "unexpected EOF"},
      {"response without id", "Content-Length: 28\r\n\r\n{\"jsonrpc\":\"2.0\",\"result\":1}",
       "JSON RPC invalid request"},
  };
  for (const auto& c : cases) {
    // A read error ends reading for good, so each row gets a new connection.
    auto [conn, peer] = DialSocketPair();
    auto call = conn->Call(Bg(), "m", RawJSON());
    ASSERT_TRUE(peer->Recv()) << c.name;
    peer->WriteRaw(c.bytes);
    // Ends the peer's stream, so the cut-off rows meet end of file instead of waiting for more
    // bytes.
    peer->CloseWrite();
    auto [ctx, cancel] = core::WithTimeout(Bg(), 10s);
    Error err = call->Await(ctx);
    EXPECT_EQ(
        err.Message(),
        "ac.response error: reader no longer being processed, cannot receive response: " + c.want)
        << c.name;
    // The read error goes to the pending call; Close still reports success.
    EXPECT_TRUE(conn->Close().Ok()) << c.name;
  }
}

TEST(Connection, LargeResultsRoundTrip) {
  auto [conn, peer] = DialSocketPair();
  auto call = conn->Call(Bg(), "big", RawJSON());
  ASSERT_TRUE(peer->Recv());
  // 6 << 20 is 6291456 bytes, more than a socket buffer commonly holds, so Send may block until
  // the connection reads. That is why a separate thread writes while this one awaits.
  std::string big(6 << 20, 'z');
  std::thread writer(
      [&, p = peer.get()] { p->Send(R"({"jsonrpc":"2.0","id":1,"result":")" + big + "\"}"); });
  std::string got;
  ASSERT_TRUE(jsonrpc2::Await(*call, Bg(), &got).Ok());
  writer.join();
  EXPECT_EQ(got, big);
  EXPECT_TRUE(conn->Close().Ok());
}

TEST(Connection, DroppedWithoutCloseStopsItsThreads) {
  auto h = std::make_shared<RecordingHandler>();
  auto [conn, peer] = DialSocketPair(WithHandler(h));
  peer->Send(R"({"jsonrpc":"2.0","id":1,"method":"slow"})");
  ASSERT_TRUE(h->entered.WaitFor(5s));
  auto call = conn->Call(Bg(), "m", RawJSON());
  conn.reset();  // the handler is blocked on its context; the destructor must cancel it
  // release is not raised here, so only cancellation can have ended the handler's wait.
  EXPECT_TRUE(h->saw_cancel);
  // The call object outlives the connection, and its Await still returns, with the reader's
  // failure.
  EXPECT_EQ(
      call->Await(Bg()).Message().rfind("ac.response error: reader no longer being processed", 0),
      0u);
}

TEST(Connection, ConcurrentCallsFromManyThreads) {
  // A peer that answers every call with its id.
  auto [conn, peer] = DialSocketPair();
  std::atomic<bool> stop{false};
  std::thread answer([&, p = peer.get()] {
    while (!stop) {
      // The short timeout lets the loop look at stop again when no calls come in.
      auto m = p->RecvJson(50ms);
      if (!m) continue;
      // The params come back as the result under the id of their call, so a mixed-up answer shows
      // as a wrong value.
      p->SendJson({{"jsonrpc", "2.0"}, {"id", (*m)["id"]}, {"result", (*m)["params"]}});
    }
  });
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, c = conn.get(), t] {
      for (int i = 0; i < 200; ++i) {
        // Unique across the threads, since i stays below 1000: thread 3 at i = 7 sends 3007. got
        // starts at -1, a value that is not sent.
        int v = t * 1000 + i;
        int got = -1;
        if (Await(*c->Call(Bg(), "echo", Marshal(v)), Bg(), &got).Ok() && got == v) ++ok;
      }
    });
  }
  for (auto& c : callers) c.join();
  // The callers are joined first; stopping the answering thread earlier would leave them waiting
  // for replies.
  stop = true;
  answer.join();
  // 4 threads times 200 calls.
  EXPECT_EQ(ok, 800);
  EXPECT_TRUE(conn->Close().Ok());
}

}  // namespace
}  // namespace jprov::jsonrpc2
