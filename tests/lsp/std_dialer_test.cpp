#include "lsp/base/std_dialer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "jsonrpc2/json.h"
#include "jsonrpc2/peer.h"
#include "jsonrpc2/stream.h"
#include "lsp/base/handlers.h"

extern char** environ;

namespace jprov::lsp::base {
namespace {

using core::Context;
using core::Error;

Context Bg() { return Context::Background(); }

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    r = fds[0];
    w = fds[1];
  }
};

// A child whose stdin and stdout are pipes; the parent's ends go to a StdDialer.
struct Child {
  pid_t pid = -1;
  std::shared_ptr<StdDialer> dialer;

  explicit Child(std::vector<std::string> argv) {
    Pipe in, out;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in.r, 0);
    posix_spawn_file_actions_adddup2(&fa, out.w, 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(in.r);
    ::close(out.w);
    dialer = StdDialer::New(std::make_shared<jsonrpc2::FdWriteCloser>(in.w),
                            std::make_shared<jsonrpc2::FdReadCloser>(out.r));
  }
  int Wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
};

TEST(StdDialer, DialReturnsItselfAndCloseJoinsBothErrors) {
  Pipe a, b;
  auto d = StdDialer::New(std::make_shared<jsonrpc2::FdWriteCloser>(a.w),
                          std::make_shared<jsonrpc2::FdReadCloser>(b.r));
  auto s = d->Dial(Bg());
  ASSERT_TRUE(s.Ok());
  EXPECT_EQ(s.Value().get(), static_cast<jsonrpc2::Stream*>(d.get()));

  EXPECT_EQ(d->Write("ping").n, 4u);
  char buf[8];
  ASSERT_EQ(::read(a.r, buf, sizeof buf), 4);
  ASSERT_EQ(::write(b.w, "pong", 4), 4);
  auto got = d->Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, got.n), "pong");

  EXPECT_TRUE(d->Close().Ok());
  Error again = d->Close();
  EXPECT_EQ(again.Message(), "close |1: file already closed\nclose |0: file already closed");
  EXPECT_EQ(again.Joined().size(), 2u);
  ::close(a.r);
  ::close(b.w);
}

TEST(StdDialer, ReadsEndAndWritesFailOnceTheChildIsGone) {
  Pipe a, b;
  auto d = StdDialer::New(std::make_shared<jsonrpc2::FdWriteCloser>(a.w),
                          std::make_shared<jsonrpc2::FdReadCloser>(b.r));
  ::close(a.r);  // the child's stdin is gone
  ::close(b.w);  // and its stdout
  char buf[4];
  EXPECT_TRUE(d->Read(buf, sizeof buf).err.Same(jsonrpc2::ErrEOF()));
  Error w = d->Write("x").err;
  EXPECT_EQ(w.Message(), "write |1: broken pipe");  // and no SIGPIPE killed us
  EXPECT_TRUE(jsonrpc2::IsRPCClosed(w));
  EXPECT_TRUE(d->Close().Ok());
}

TEST(StdDialer, CloseWakesABlockedRead) {
  Pipe a, b;
  auto d = StdDialer::New(std::make_shared<jsonrpc2::FdWriteCloser>(a.w),
                          std::make_shared<jsonrpc2::FdReadCloser>(b.r));
  std::thread reader([&] {
    char buf[4];
    auto r = d->Read(buf, sizeof buf);  // nothing will ever arrive
    EXPECT_EQ(r.err.Message(), "read |0: file already closed");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(d->Close().Ok());
  reader.join();
  ::close(a.r);
  ::close(b.w);
}

TEST(StdDialer, ConnectionOverARealChildProcess) {
  // cat sends our own messages back: our call comes back as a call to us, which the default
  // handler declines; that refusal comes back as the response to our call.
  Child cat({"cat"});
  jsonrpc2::ConnectionOptions opts;
  opts.handler = std::make_shared<DefaultHandler>();
  auto conn = jsonrpc2::Dial(Bg(), *cat.dialer, opts);
  ASSERT_TRUE(conn.Ok());
  Error err = conn.Value()->Call(Bg(), "echo/me", jsonrpc2::RawJSON("[1]"))->Await(Bg());
  EXPECT_EQ(err.Message(), "ac.response error: JSON RPC method not found: \"echo/me\"");
  EXPECT_EQ(err.Code(), -32601);
  EXPECT_TRUE(conn.Value()->Close().Ok());  // closes cat's stdin, so cat ends
  EXPECT_TRUE(WIFEXITED(cat.Wait()));
}

TEST(StdDialer, CallToAnExitedChildFailsAsClosed) {
  // The child exits at once; its stdout pipe is kept open by us so that reading does not end
  // first, and the write meets the closed stdin.
  Pipe keep_open;
  Child child({"true"});
  child.Wait();
  auto stream =
      StdDialer::New(child.dialer->input, std::make_shared<jsonrpc2::FdReadCloser>(keep_open.r));
  jsonrpc2::ConnectionOptions opts;
  auto conn = jsonrpc2::Dial(Bg(), *stream, opts);
  ASSERT_TRUE(conn.Ok());
  Error err = conn.Value()->Call(Bg(), "initialize", jsonrpc2::RawJSON("{}"))->Await(Bg());
  EXPECT_EQ(err.Message(),
            "ac.response error: sending failed: connection to the language server is closed, "
            "language server is not running: write |1: broken pipe");
  Error n = conn.Value()->Notify(Bg(), "exit", jsonrpc2::RawJSON());
  // The failed write ends the connection, so the reader may have stopped first (with the
  // stream closed under it): either way the error says the peer is gone.
  EXPECT_EQ(n.Message().rfind("connection to the language server is closed, language server is "
                              "not running: JSON RPC client is closing: ",
                              0),
            0u)
      << n.Message();
  EXPECT_TRUE(jsonrpc2::IsRPCClosed(n));
  EXPECT_TRUE(conn.Value()->Close().Ok());
  ::close(keep_open.w);
  (void)child.dialer->output->Close();
}

}  // namespace
}  // namespace jprov::lsp::base
