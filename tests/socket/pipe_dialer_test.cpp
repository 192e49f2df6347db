/*
 * Runs ConnectRPC against Unix domain sockets in each state a server's path can be in: missing,
 * bound but not listening, backlog full, abandoned, not a socket at all, and ready. The tests play
 * the server themselves with raw socket calls and a RawPeer on the accepted descriptor. Time
 * limits on both sides tell a dial that gives up at once from one that retries, and a retry ends
 * with success, the context's error or the bound kRefusedRetryFor.
 */
#include "socket/pipe_dialer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "jsonrpc2/json.h"
#include "jsonrpc2/peer.h"

namespace jprov::socket {
namespace {

using core::Context;
using namespace std::chrono_literals;

class PipeDialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array. The
    // short path also leaves room for the socket name in sun_path.
    char tmpl[] = "/tmp/jprov-socket-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/s.sock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A bound (not yet listening) socket at path_.
  int BindSocket() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    // The struct is zeroed and the last byte is left alone, so the path stays terminated. bind
    // creates the socket file and fails if the path exists, so a test that binds again must remove
    // it first. The caller closes the descriptor.
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }

  std::string dir_, path_;
};

TEST_F(PipeDialerTest, MissingPathFailsAtOnceWithTheOpenError) {
  auto start = std::chrono::steady_clock::now();
  auto c = ConnectRPC(Context::Background(), path_, nullptr);
  ASSERT_FALSE(c.Ok());
  EXPECT_EQ(c.Error().Message(), "open " + path_ + ": no such file or directory");
  // Background never ends, so a quick return shows that a missing path isn't waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // At 205 characters this doesn't fit into sun_path, so it must be reported as an error and not
  // cut short, which would dial another path.
  std::string long_path = "/tmp/" + std::string(200, 'x');
  EXPECT_EQ(PipeDialer(long_path).Dial(Context::Background()).Error().Message(),
            "open " + long_path + ": file name too long");
}

TEST_F(PipeDialerTest, BusyListenerIsRetriedUntilItIsFree) {
  // The two states fail differently: connect is refused while nobody listens, and a non-blocking
  // connect gets EAGAIN when the backlog is full. Both have to be retried.
  enum Busy { kNotListeningYet, kBacklogFull };
  for (Busy busy : {kNotListeningYet, kBacklogFull}) {
    SCOPED_TRACE(busy == kNotListeningYet ? "not listening yet" : "backlog full");
    int lfd = BindSocket();
    int blocker = -1;
    if (busy == kBacklogFull) {
      ASSERT_EQ(::listen(lfd, 0), 0);
      // Fill the backlog so that the next connect would block.
      for (int i = 0; i < 4; ++i) {
        // On Linux a backlog of 0 still queues one connection, so the first connect succeeds and
        // the second fails, which ends the loop. SOCK_NONBLOCK makes that second one return
        // instead of hanging the test.
        int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          ::close(c);
          break;
        }
        if (blocker >= 0) ::close(blocker);
        blocker = c;
      }
    }
    // The listener becomes free after 50 ms and then answers one call.
    std::thread listener([&] {
      std::this_thread::sleep_for(50ms);
      if (busy == kNotListeningYet) {
        ASSERT_EQ(::listen(lfd, 4), 0);
      } else {
        int first = ::accept(lfd, nullptr, nullptr);  // frees the backlog slot
        ::close(first);
      }
      int fd = -1;
      for (;;) {
        fd = ::accept(lfd, nullptr, nullptr);
        if (fd < 0) return;
        break;
      }
      testing::RawPeer peer(fd);
      auto m = peer.RecvJson();
      if (!m) return;
      // The reply carries the request's own id, by which the client finds the call that is
      // waiting.
      peer.SendJson({{"jsonrpc", "2.0"}, {"id", (*m)["id"]}, {"result", "hello"}});
      peer.WaitEof();
    });
    auto start = std::chrono::steady_clock::now();
    auto [ctx, cancel] = core::WithTimeout(Context::Background(), 10s);
    auto conn = ConnectRPC(ctx, path_, nullptr);
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(conn.Ok()) << conn.Error().Message();
    // The bound is below the listener's 50 ms because its thread may start sleeping before start
    // is read.
    EXPECT_GE(waited, 40ms) << "connected only after the listener became free";
    std::string got;
    EXPECT_TRUE(
        jsonrpc2::Await(*conn.Value()->Call(ctx, "hi", jsonrpc2::RawJSON()), ctx, &got).Ok());
    EXPECT_EQ(got, "hello");
    EXPECT_TRUE(conn.Value()->Close().Ok());
    // The listener thread sits in WaitEof until the connection is closed, so joining before Close
    // would hang.
    listener.join();
    if (blocker >= 0) ::close(blocker);
    ::close(lfd);
    ::unlink(path_.c_str());
  }
}

TEST_F(PipeDialerTest, ContextEndingWhileBusyReturnsItsError) {
  int lfd = BindSocket();  // never listens
  // 60 ms must be shorter than kRefusedRetryFor, or the dial would end with "connection refused"
  // before the deadline.
  auto [ctx, cancel] = core::WithTimeout(Context::Background(), 60ms);
  auto start = std::chrono::steady_clock::now();
  auto c = ConnectRPC(ctx, path_, nullptr);
  ASSERT_FALSE(c.Ok());
  EXPECT_TRUE(core::Is(c.Error(), core::DeadlineExceeded())) << c.Error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ::close(lfd);
}

// Nobody will ever answer a regular file or a socket whose server has gone: the dial ends
// (with the never-ending Context that Init uses) instead of retrying for the life of the process.
TEST_F(PipeDialerTest, DeadEndpointsFailWithinTheBound) {
  // make puts something at path_, and the dial must then fail with want after at_least but before
  // at_most. Closing a bound socket leaves its file behind, and connect is refused there just as
  // with a server that isn't listening yet. That case is therefore retried for the full
  // kRefusedRetryFor, while the file and the directory fail early.
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string want;
    std::chrono::milliseconds at_least, at_most;
  } cases[] = {
      {"regular file", [&] { std::ofstream(path_) << "not a socket"; },
       "open " + path_ + ": socket operation on non-socket", 0ms, 500ms},
      {"directory", [&] { std::filesystem::create_directory(path_); },
       "open " + path_ + ": socket operation on non-socket", 0ms, 500ms},
      {"stale socket", [&] { ::close(BindSocket()); },  // bound, its owner gone
       "open " + path_ + ": connection refused",
       std::chrono::duration_cast<std::chrono::milliseconds>(kRefusedRetryFor),
       std::chrono::duration_cast<std::chrono::milliseconds>(kRefusedRetryFor) + 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto start = std::chrono::steady_clock::now();
    auto conn = ConnectRPC(Context::Background(), path_, nullptr);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn.Ok());
    EXPECT_EQ(conn.Error().Message(), c.want);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.at_most);
    // Clears the path for the next case, since neither bind nor create_directory can make a new
    // entry over an old one.
    std::filesystem::remove_all(path_);
  }
}

TEST_F(PipeDialerTest, HandlerGivenToConnectRPCAnswersThePeer) {
  int lfd = BindSocket();
  ASSERT_EQ(::listen(lfd, 4), 0);
  // The result is raw JSON, so the handler adds the quotes itself; that works for a method name
  // like ping, which needs no escaping.
  auto handler = jsonrpc2::HandlerFunc([](const Context&, const jsonrpc2::Request& r) {
    return jsonrpc2::Reply::Value(jsonrpc2::RawJSON("\"" + r.method + " ok\""));
  });
  // The kernel completes the connect as soon as the socket listens and queues it, so one thread
  // can connect first and accept afterwards.
  auto conn = ConnectRPC(Context::Background(), path_, handler);
  ASSERT_TRUE(conn.Ok());
  int fd = ::accept(lfd, nullptr, nullptr);
  testing::RawPeer peer(fd);
  peer.Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  // The reply is compared as text, so the order of its members and the lack of spaces are pinned
  // as well.
  EXPECT_EQ(peer.Recv(), R"({"jsonrpc":"2.0","id":1,"result":"ping ok"})");
  EXPECT_TRUE(conn.Value()->Close().Ok());
  // Close must also end the underlying socket, which the peer sees as end of file.
  EXPECT_TRUE(peer.WaitEof());
  ::close(lfd);
}

}  // namespace
}  // namespace jprov::socket
