#include "core/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/env.h"
#include "test_util.h"

namespace jprov::core {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::TempTree;

Command sh(const std::string& script) { return Command("sh", {"-c", script}); }

// True once pid has ended (gone, or a zombie waiting for a reaper), within the limit.
bool endsWithin(pid_t pid, Clock::duration limit) {
  auto until = Clock::now() + limit;
  do {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(10ms);
  } while (Clock::now() < until);
  return false;
}

std::string readLine(ChildStream& s) {
  std::string line;
  char c;
  for (;;) {
    auto n = s.read(&c, 1);
    if (!n.ok() || n.value() == 0 || c == '\n') return line;
    line.push_back(c);
  }
}

std::string readAll(ChildStream& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = s.read(buf, sizeof buf);
    if (!n.ok() || n.value() == 0) return out;
    out.append(buf, n.value());
  }
}

TEST(Command, CombinedOutputAndExitStatus) {
  auto res = sh("echo out; echo err 1>&2; echo out2; exit 3").combinedOutput();
  EXPECT_EQ(res.output, "out\nerr\nout2\n");  // one buffer, in write order
  EXPECT_EQ(res.exitCode, 3);
  EXPECT_EQ(res.error.message(), "exit status 3");
  EXPECT_FALSE(res.killed);
  EXPECT_GT(res.pid, 0);

  auto ok = sh("printf hi").combinedOutput();
  EXPECT_TRUE(ok.ok()) << ok.error.message();
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(ok.output, "hi");
}

TEST(Command, OutputKeepsStderrApartOrDropsIt) {
  auto apart = sh("echo out; echo err 1>&2").output(Stderr::Capture);
  EXPECT_TRUE(apart.ok());
  EXPECT_EQ(apart.output, "out\n");
  EXPECT_EQ(apart.errOutput, "err\n");
  auto dropped = sh("echo out; echo err 1>&2").output();
  EXPECT_EQ(dropped.output, "out\n");
  EXPECT_EQ(dropped.errOutput, "");
  auto silent = sh("echo out; exit 1").run();
  EXPECT_EQ(silent.output, "");
  EXPECT_EQ(silent.exitCode, 1);
}

TEST(Command, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Standard error fills first: a reader that drained only standard output would hang.
  auto res = sh("head -c 3000000 /dev/zero >&2; head -c 2500000 /dev/zero").output(Stderr::Capture);
  ASSERT_TRUE(res.ok()) << res.error.message();
  EXPECT_EQ(res.errOutput.size(), 3000000u);
  EXPECT_EQ(res.output.size(), 2500000u);
  auto both = sh("head -c 3000000 /dev/zero >&2; head -c 2500000 /dev/zero").combinedOutput();
  EXPECT_EQ(both.output.size(), 5500000u);
}

TEST(Command, SignalEndingIsReported) {
  auto res = sh("kill -TERM $$").combinedOutput();
  EXPECT_EQ(res.signal, SIGTERM);
  EXPECT_EQ(res.exitCode, -1);
  EXPECT_EQ(res.error.message(), "signal: terminated");
  EXPECT_FALSE(res.killed);
  EXPECT_FALSE(is(res.error, Canceled()));
}

TEST(Command, TimeLimitKillsAndIsDistinguishable) {
  Command c = sh("echo started; exec sleep 30");
  c.timeout = 300ms;
  auto start = Clock::now();
  auto res = c.combinedOutput();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(res.output, "started\n");
  EXPECT_TRUE(res.killed);
  EXPECT_EQ(res.signal, SIGKILL);
  EXPECT_EQ(res.error.message(), "signal: killed");
  EXPECT_TRUE(is(res.error, DeadlineExceeded()));
  EXPECT_FALSE(is(res.error, Canceled()));
}

TEST(Command, ContextDeadlineAlsoCountsAsTimeLimit) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  Command c("sleep", {"30"});
  c.context = ctx;
  auto res = c.run();
  EXPECT_TRUE(is(res.error, DeadlineExceeded()));
}

TEST(Command, CancelKillsWholeGroupIncludingGrandchildren) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The shell's background child is a grandchild of ours, in the shell's group.
  Command c = sh("sleep 30 & echo $!; wait");
  c.context = ctx;
  auto out = c.stdoutPipe();
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(c.start().ok());
  pid_t grandchild = std::stoi(readLine(*out.value()));
  ASSERT_GT(grandchild, 0);
  cancel();
  auto res = c.wait();
  EXPECT_TRUE(res.killed);
  EXPECT_EQ(res.error.message(), "signal: killed");
  EXPECT_TRUE(is(res.error, Canceled()));
  EXPECT_TRUE(endsWithin(grandchild, 5s));
}

TEST(Command, CaptureReturnsWhenGrandchildKeepsPipeOpen) {
  // A grandchild in the group holds the output pipe after the time limit: the group kill ends it.
  Command c = sh("sleep 30 & exec sleep 30");
  c.timeout = 200ms;
  auto start = Clock::now();
  auto res = c.combinedOutput();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(is(res.error, DeadlineExceeded()));
}

TEST(Command, CaptureGivesUpOnEscapedHolderAfterKill) {
  // A process that left our group (setsid) keeps the pipe open; after the kill the reading
  // stops after a short grace instead of hanging.
  Command c = sh("setsid sleep 30 & echo $!; exec sleep 30");
  c.timeout = 200ms;
  auto start = Clock::now();
  auto res = c.combinedOutput();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(is(res.error, DeadlineExceeded()));
  pid_t escaped = std::atoi(res.output.c_str());
  if (escaped > 0) ::kill(escaped, SIGKILL);
}

TEST(Command, EndedContextBeforeStartRunsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Command c("true");
  c.context = ctx;
  auto res = c.run();
  EXPECT_EQ(res.error.message(), "context canceled");
  EXPECT_EQ(res.pid, -1);
}

TEST(Command, StartFailures) {
  TempTree tmp;
  std::string notExec = tmp.write("plain.txt", "echo hi\n", 0644);
  std::string badFormat = tmp.write("bad.bin", "\x01\x02garbage", 0755);

  auto missing = Command("jprov-no-such-program-xyz").run();
  EXPECT_EQ(missing.error.message(),
            "exec: \"jprov-no-such-program-xyz\": executable file not found in $PATH");
  EXPECT_EQ(missing.pid, -1);

  auto denied = Command(notExec).run();
  EXPECT_EQ(denied.error.message(), "fork/exec " + notExec + ": permission denied");
  EXPECT_TRUE(is(denied.error, ErrPermission()));

  auto format = Command(badFormat).run();
  EXPECT_EQ(format.error.message(), "fork/exec " + badFormat + ": exec format error");

  auto gone = Command(tmp / "absent").run();
  EXPECT_EQ(gone.error.message(), "fork/exec " + (tmp / "absent") + ": no such file or directory");

  Command inMissingDir("true");
  inMissingDir.dir = tmp / "no-dir";
  auto chdirErr = inMissingDir.run();
  EXPECT_EQ(chdirErr.error.message(), "chdir " + (tmp / "no-dir") + ": no such file or directory");

  Command nul("echo", {std::string("a\0b", 3)});
  EXPECT_THAT(nul.run().error.message(), HasSubstr(": invalid argument"));

  Command badEnv("true");
  badEnv.env = std::vector<std::string>{"NOEQUALS"};
  EXPECT_EQ(badEnv.run().error.message(), "invalid environment variable \"NOEQUALS\"");
}

TEST(Command, WorkingDirectoryAndRelativeProgram) {
  TempTree tmp;
  tmp.write("tool.sh", "#!/bin/sh\npwd\necho \"$@\"\n", 0755);
  Command c("./tool.sh", {"a b", "c"});  // relative to the working directory
  c.dir = tmp.path();
  auto res = c.combinedOutput();
  ASSERT_TRUE(res.ok()) << res.error.message();
  EXPECT_EQ(res.output, tmp.path() + "\na b c\n");
}

TEST(Command, EnvironmentForms) {
  // The process environment itself is what a child inherits, so this one is set for real.
  struct RealEntry {
    RealEntry() { ::setenv("JPROV_INHERITED", "from-parent", 1); }
    ~RealEntry() { ::unsetenv("JPROV_INHERITED"); }
  } real;
  testing::ScopedEnv table;
  table.set("JPROV_TABLE", "from-table");
  const std::string show =
      "printf '%s|%s|%s' \"${JPROV_INHERITED-unset}\" \"${JPROV_TABLE-unset}\" "
      "\"${JPROV_EXTRA-unset}\"";

  // Inherited: the process environment plus our table.
  EXPECT_EQ(sh(show).combinedOutput().output, "from-parent|from-table|unset");

  // Inherited plus extra entries that override.
  Command extra = sh(show);
  extra.extraEnv = {"JPROV_EXTRA=x", "JPROV_TABLE=overridden"};
  EXPECT_EQ(extra.combinedOutput().output, "from-parent|overridden|x");

  // Replaced: exactly the given entries (the program is still found on our PATH).
  Command replaced("env");
  replaced.env = std::vector<std::string>{"A=1", "B=two words"};
  EXPECT_EQ(replaced.combinedOutput().output, "A=1\nB=two words\n");

  Command replacedPlus("env");
  replacedPlus.env = std::vector<std::string>{"JAVA_HOME=/old", "A=1"};
  replacedPlus.extraEnv = {"JAVA_HOME=/new"};
  EXPECT_EQ(replacedPlus.combinedOutput().output, "JAVA_HOME=/new\nA=1\n");

  // Our table can hide an inherited variable.
  table.unset("JPROV_INHERITED");
  EXPECT_EQ(sh(show).combinedOutput().output, "unset|from-table|unset");
  EXPECT_FALSE(LookupEnv("JPROV_INHERITED").has_value());
  EXPECT_EQ(Getenv("JPROV_TABLE"), "from-table");
}

TEST(Command, PipedChildRoundTrip) {
  Command c("cat");
  auto in = c.stdinPipe();
  auto out = c.stdoutPipe();
  ASSERT_TRUE(in.ok() && out.ok());
  ASSERT_TRUE(c.start().ok());
  EXPECT_GT(c.pid(), 0);
  // More than a pipe holds, written while another thread reads.
  std::string data(1 << 20, 'x');
  for (size_t i = 0; i < data.size(); i += 997) data[i] = static_cast<char>('a' + i % 26);
  std::thread writer([&] {
    EXPECT_TRUE(in.value()->write(data).ok());
    EXPECT_TRUE(in.value()->close().ok());
    EXPECT_TRUE(in.value()->close().ok());  // closing the write end again is harmless
  });
  std::string got = readAll(*out.value());
  writer.join();
  EXPECT_EQ(got, data);
  auto res = c.wait();
  EXPECT_TRUE(res.ok()) << res.error.message();
  EXPECT_TRUE(out.value()->isClosed());  // wait closes our ends
  EXPECT_EQ(out.value()->read(nullptr, 0).error().message(), "read |0: file already closed");
}

// What a child writes just before it ends is lost when wait() closes the pipes first; with
// keepStreamsAfterWait it stays readable until the owner closes the stream.
TEST(Command, StreamsKeptAfterWaitHoldTheLastOutput) {
  Command c = sh("echo 'Error occurred during initialization of VM'; echo why >&2; exit 1");
  c.keepStreamsAfterWait = true;
  auto out = c.stdoutPipe();
  auto err = c.stderrPipe();
  ASSERT_TRUE(out.ok() && err.ok());
  ASSERT_TRUE(c.start().ok());
  auto res = c.wait();  // nobody has read yet
  EXPECT_EQ(res.error.message(), "exit status 1");
  EXPECT_FALSE(out.value()->isClosed());
  EXPECT_EQ(readAll(*out.value()), "Error occurred during initialization of VM\n");
  EXPECT_EQ(readAll(*err.value()), "why\n");
  EXPECT_TRUE(out.value()->close().ok());
  EXPECT_TRUE(err.value()->close().ok());
}

TEST(Command, CloseWakesBlockedRead) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Command c("sleep", {"30"});
  c.context = ctx;
  auto out = c.stdoutPipe();
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(c.start().ok());
  Error readErr;
  std::thread reader([&] {
    char buf[16];
    readErr = out.value()->read(buf, sizeof buf).error();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(out.value()->close().ok());
  reader.join();
  EXPECT_EQ(readErr.message(), "read |0: file already closed");
  EXPECT_EQ(out.value()->close().message(), "close |0: file already closed");
  cancel();
  EXPECT_TRUE(c.wait().killed);
}

TEST(Command, WriteToChildThatStoppedReading) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Command c = sh("exec 0<&-; echo ready; exec sleep 30");
  c.context = ctx;
  auto in = c.stdinPipe();
  auto out = c.stdoutPipe();
  ASSERT_TRUE(in.ok() && out.ok());
  ASSERT_TRUE(c.start().ok());
  EXPECT_EQ(readLine(*out.value()), "ready");
  // No SIGPIPE ends this process: the write reports the broken pipe.
  EXPECT_EQ(in.value()->write("hello\n").message(), "write |1: broken pipe");
  cancel();
  (void)c.wait();
  EXPECT_EQ(in.value()->write("x").message(), "write |1: file already closed");
}

TEST(Command, ChildDiesWithItsStartingThread) {
  // The parent-death signal follows the thread that started the child.
  Command c("sleep", {"30"});
  std::thread starter([&] { ASSERT_TRUE(c.start().ok()); });
  starter.join();
  auto start = Clock::now();
  auto res = c.wait();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(res.signal, SIGKILL);
  EXPECT_FALSE(res.killed);  // not our doing
}

TEST(Command, DestroyingAnUnwaitedChildKillsIt) {
  pid_t pid;
  {
    Command c = sh("sleep 30");
    ASSERT_TRUE(c.start().ok());
    pid = c.pid();
  }
  EXPECT_TRUE(endsWithin(pid, 5s));
}

TEST(Command, MisuseIsReported) {
  Command c("true");
  EXPECT_EQ(c.wait().error.message(), "exec: not started");
  ASSERT_TRUE(c.start().ok());
  EXPECT_EQ(c.start().message(), "exec: already started");
  EXPECT_EQ(c.combinedOutput().error.message(), "exec: already started");
  EXPECT_TRUE(c.wait().ok());
  EXPECT_EQ(c.wait().error.message(), "exec: Wait was already called");

  Command p("true");
  ASSERT_TRUE(p.stdoutPipe().ok());
  EXPECT_FALSE(p.stdoutPipe().ok());
}

TEST(Command, FailedStartClosesPipes) {
  Command c("jprov-no-such-program-xyz");
  auto out = c.stdoutPipe();
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(c.start().ok());
  EXPECT_TRUE(out.value()->isClosed());  // a reader would not hang
}

TEST(LookPath, SearchAndErrors) {
  TempTree tmp;
  tmp.write("bin/tool", "#!/bin/sh\n", 0755);
  tmp.write("bin/notexec", "x", 0644);
  std::filesystem::create_directories(tmp / "bin/adir");
  std::string path = "/nonexistent-dir:" + (tmp / "bin");

  auto found = LookPath("tool", path);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found.value(), tmp / "bin/tool");
  EXPECT_EQ(LookPath("notexec", path).error().message(),
            "exec: \"notexec\": executable file not found in $PATH");
  EXPECT_FALSE(LookPath("adir", path).ok());
  EXPECT_FALSE(LookPath("tool", "/nonexistent-dir").ok());

  // Names with a slash are checked as they are.
  EXPECT_EQ(LookPath("/bin/sh", path).value(), "/bin/sh");
  EXPECT_EQ(LookPath(tmp / "bin/notexec", path).error().message(),
            "exec: \"" + (tmp / "bin/notexec") + "\": permission denied");
  EXPECT_EQ(LookPath(tmp / "bin/adir", path).error().message(),
            "exec: \"" + (tmp / "bin/adir") + "\": is a directory");
  EXPECT_EQ(
      LookPath(tmp / "none", path).error().message(),
      "exec: \"" + (tmp / "none") + "\": stat " + (tmp / "none") + ": no such file or directory");

  // An empty entry means the current directory, which is refused as a relative find.
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir((tmp / "bin").c_str()), 0);
  auto rel = LookPath("tool", "/nonexistent-dir::");
  EXPECT_EQ(rel.error().message(),
            "exec: \"tool\": cannot run executable found relative to current directory");
  ASSERT_EQ(chdir(cwd), 0);

  // Our environment table's PATH is the one searched by default.
  EXPECT_TRUE(LookPath("sh").ok());
}

TEST(MergeEnv, ReplacesInPlaceAndAppends) {
  EXPECT_EQ(MergeEnv({"A=1", "B=2", "C=3"}, {"B=x", "D=4", "D=5"}),
            (std::vector<std::string>{"A=1", "B=x", "C=3", "D=5"}));
  EXPECT_EQ(MergeEnv({"A=1"}, {"A="}), (std::vector<std::string>{"A="}));
}

}  // namespace
}  // namespace jprov::core
