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

Command Sh(const std::string& script) { return Command("sh", {"-c", script}); }

// True once pid has ended (gone, or a zombie waiting for a reaper), within the limit.
bool EndsWithin(pid_t pid, Clock::duration limit) {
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

std::string ReadLine(ChildStream& s) {
  std::string line;
  char c;
  for (;;) {
    auto n = s.Read(&c, 1);
    if (!n.Ok() || n.Value() == 0 || c == '\n') return line;
    line.push_back(c);
  }
}

std::string ReadAll(ChildStream& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = s.Read(buf, sizeof buf);
    if (!n.Ok() || n.Value() == 0) return out;
    out.append(buf, n.Value());
  }
}

TEST(Command, CombinedOutputAndExitStatus) {
  auto res = Sh("echo out; echo err 1>&2; echo out2; exit 3").CombinedOutput();
  EXPECT_EQ(res.output, "out\nerr\nout2\n");  // one buffer, in write order
  EXPECT_EQ(res.exit_code, 3);
  EXPECT_EQ(res.error.Message(), "exit status 3");
  EXPECT_FALSE(res.killed);
  EXPECT_GT(res.pid, 0);

  auto ok = Sh("printf hi").CombinedOutput();
  EXPECT_TRUE(ok.Ok()) << ok.error.Message();
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.output, "hi");
}

TEST(Command, OutputKeepsStderrApartOrDropsIt) {
  auto apart = Sh("echo out; echo err 1>&2").Output(Stderr::kCapture);
  EXPECT_TRUE(apart.Ok());
  EXPECT_EQ(apart.output, "out\n");
  EXPECT_EQ(apart.err_output, "err\n");
  auto dropped = Sh("echo out; echo err 1>&2").Output();
  EXPECT_EQ(dropped.output, "out\n");
  EXPECT_EQ(dropped.err_output, "");
  auto silent = Sh("echo out; exit 1").Run();
  EXPECT_EQ(silent.output, "");
  EXPECT_EQ(silent.exit_code, 1);
}

TEST(Command, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Standard error fills first: a reader that drained only standard output would hang.
  auto res = Sh("head -c 3000000 /dev/zero >&2; head -c 2500000 /dev/zero").Output(Stderr::kCapture);
  ASSERT_TRUE(res.Ok()) << res.error.Message();
  EXPECT_EQ(res.err_output.size(), 3000000u);
  EXPECT_EQ(res.output.size(), 2500000u);
  auto both = Sh("head -c 3000000 /dev/zero >&2; head -c 2500000 /dev/zero").CombinedOutput();
  EXPECT_EQ(both.output.size(), 5500000u);
}

TEST(Command, SignalEndingIsReported) {
  auto res = Sh("kill -TERM $$").CombinedOutput();
  EXPECT_EQ(res.signal, SIGTERM);
  EXPECT_EQ(res.exit_code, -1);
  EXPECT_EQ(res.error.Message(), "signal: terminated");
  EXPECT_FALSE(res.killed);
  EXPECT_FALSE(Is(res.error, Canceled()));
}

TEST(Command, TimeLimitKillsAndIsDistinguishable) {
  Command c = Sh("echo started; exec sleep 30");
  c.timeout = 300ms;
  auto start = Clock::now();
  auto res = c.CombinedOutput();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(res.output, "started\n");
  EXPECT_TRUE(res.killed);
  EXPECT_EQ(res.signal, SIGKILL);
  EXPECT_EQ(res.error.Message(), "signal: killed");
  EXPECT_TRUE(Is(res.error, DeadlineExceeded()));
  EXPECT_FALSE(Is(res.error, Canceled()));
}

TEST(Command, ContextDeadlineAlsoCountsAsTimeLimit) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  Command c("sleep", {"30"});
  c.context = ctx;
  auto res = c.Run();
  EXPECT_TRUE(Is(res.error, DeadlineExceeded()));
}

TEST(Command, CancelKillsWholeGroupIncludingGrandchildren) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The shell's background child is a grandchild of ours, in the shell's group.
  Command c = Sh("sleep 30 & echo $!; wait");
  c.context = ctx;
  auto out = c.StdoutPipe();
  ASSERT_TRUE(out.Ok());
  ASSERT_TRUE(c.Start().Ok());
  pid_t grandchild = std::stoi(ReadLine(*out.Value()));
  ASSERT_GT(grandchild, 0);
  cancel();
  auto res = c.Wait();
  EXPECT_TRUE(res.killed);
  EXPECT_EQ(res.error.Message(), "signal: killed");
  EXPECT_TRUE(Is(res.error, Canceled()));
  EXPECT_TRUE(EndsWithin(grandchild, 5s));
}

TEST(Command, CaptureReturnsWhenGrandchildKeepsPipeOpen) {
  // A grandchild in the group holds the output pipe after the time limit: the group kill ends it.
  Command c = Sh("sleep 30 & exec sleep 30");
  c.timeout = 200ms;
  auto start = Clock::now();
  auto res = c.CombinedOutput();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(Is(res.error, DeadlineExceeded()));
}

TEST(Command, CaptureGivesUpOnEscapedHolderAfterKill) {
  // A process that left our group (setsid) keeps the pipe open; after the kill the reading
  // stops after a short grace instead of hanging.
  Command c = Sh("setsid sleep 30 & echo $!; exec sleep 30");
  c.timeout = 200ms;
  auto start = Clock::now();
  auto res = c.CombinedOutput();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(Is(res.error, DeadlineExceeded()));
  pid_t escaped = std::atoi(res.output.c_str());
  if (escaped > 0) ::kill(escaped, SIGKILL);
}

TEST(Command, EndedContextBeforeStartRunsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Command c("true");
  c.context = ctx;
  auto res = c.Run();
  EXPECT_EQ(res.error.Message(), "context canceled");
  EXPECT_EQ(res.pid, -1);
}

TEST(Command, StartFailures) {
  TempTree tmp;
  std::string not_exec = tmp.Write("plain.txt", "echo hi\n", 0644);
  std::string bad_format = tmp.Write("bad.bin", "\x01\x02garbage", 0755);

  auto missing = Command("jprov-no-such-program-xyz").Run();
  EXPECT_EQ(missing.error.Message(),
            "exec: \"jprov-no-such-program-xyz\": executable file not found in $PATH");
  EXPECT_EQ(missing.pid, -1);

  auto denied = Command(not_exec).Run();
  EXPECT_EQ(denied.error.Message(), "fork/exec " + not_exec + ": permission denied");
  EXPECT_TRUE(Is(denied.error, ErrPermission()));

  auto format = Command(bad_format).Run();
  EXPECT_EQ(format.error.Message(), "fork/exec " + bad_format + ": exec format error");

  auto gone = Command(tmp / "absent").Run();
  EXPECT_EQ(gone.error.Message(), "fork/exec " + (tmp / "absent") + ": no such file or directory");

  Command in_missing_dir("true");
  in_missing_dir.dir = tmp / "no-dir";
  auto chdir_err = in_missing_dir.Run();
  EXPECT_EQ(chdir_err.error.Message(), "chdir " + (tmp / "no-dir") + ": no such file or directory");

  Command nul("echo", {std::string("a\0b", 3)});
  EXPECT_THAT(nul.Run().error.Message(), HasSubstr(": invalid argument"));

  Command bad_env("true");
  bad_env.env = std::vector<std::string>{"NOEQUALS"};
  EXPECT_EQ(bad_env.Run().error.Message(), "invalid environment variable \"NOEQUALS\"");
}

TEST(Command, WorkingDirectoryAndRelativeProgram) {
  TempTree tmp;
  tmp.Write("tool.sh", "#!/bin/sh\npwd\necho \"$@\"\n", 0755);
  Command c("./tool.sh", {"a b", "c"});  // relative to the working directory
  c.dir = tmp.Path();
  auto res = c.CombinedOutput();
  ASSERT_TRUE(res.Ok()) << res.error.Message();
  EXPECT_EQ(res.output, tmp.Path() + "\na b c\n");
}

TEST(Command, EnvironmentForms) {
  // The process environment itself is what a child inherits, so this one is set for real.
  struct RealEntry {
    RealEntry() { ::setenv("JPROV_INHERITED", "from-parent", 1); }
    ~RealEntry() { ::unsetenv("JPROV_INHERITED"); }
  } real;
  testing::ScopedEnv table;
  table.Set("JPROV_TABLE", "from-table");
  const std::string show =
      "printf '%s|%s|%s' \"${JPROV_INHERITED-unset}\" \"${JPROV_TABLE-unset}\" "
      "\"${JPROV_EXTRA-unset}\"";

  // Inherited: the process environment plus our table.
  EXPECT_EQ(Sh(show).CombinedOutput().output, "from-parent|from-table|unset");

  // Inherited plus extra entries that override.
  Command extra = Sh(show);
  extra.extra_env = {"JPROV_EXTRA=x", "JPROV_TABLE=overridden"};
  EXPECT_EQ(extra.CombinedOutput().output, "from-parent|overridden|x");

  // Replaced: exactly the given entries (the program is still found on our PATH).
  Command replaced("env");
  replaced.env = std::vector<std::string>{"A=1", "B=two words"};
  EXPECT_EQ(replaced.CombinedOutput().output, "A=1\nB=two words\n");

  Command replaced_plus("env");
  replaced_plus.env = std::vector<std::string>{"JAVA_HOME=/old", "A=1"};
  replaced_plus.extra_env = {"JAVA_HOME=/new"};
  EXPECT_EQ(replaced_plus.CombinedOutput().output, "JAVA_HOME=/new\nA=1\n");

  // Our table can hide an inherited variable.
  table.Unset("JPROV_INHERITED");
  EXPECT_EQ(Sh(show).CombinedOutput().output, "unset|from-table|unset");
  EXPECT_FALSE(LookupEnv("JPROV_INHERITED").has_value());
  EXPECT_EQ(Getenv("JPROV_TABLE"), "from-table");
}

TEST(Command, PipedChildRoundTrip) {
  Command c("cat");
  auto in = c.StdinPipe();
  auto out = c.StdoutPipe();
  ASSERT_TRUE(in.Ok() && out.Ok());
  ASSERT_TRUE(c.Start().Ok());
  EXPECT_GT(c.Pid(), 0);
  // More than a pipe holds, written while another thread reads.
  std::string data(1 << 20, 'x');
  for (size_t i = 0; i < data.size(); i += 997) data[i] = static_cast<char>('a' + i % 26);
  std::thread writer([&] {
    EXPECT_TRUE(in.Value()->Write(data).Ok());
    EXPECT_TRUE(in.Value()->Close().Ok());
    EXPECT_TRUE(in.Value()->Close().Ok());  // closing the write end again is harmless
  });
  std::string got = ReadAll(*out.Value());
  writer.join();
  EXPECT_EQ(got, data);
  auto res = c.Wait();
  EXPECT_TRUE(res.Ok()) << res.error.Message();
  EXPECT_TRUE(out.Value()->IsClosed());  // wait closes our ends
  EXPECT_EQ(out.Value()->Read(nullptr, 0).Error().Message(), "read |0: file already closed");
}

// What a child writes just before it ends is lost when wait() closes the pipes first; with
// keepStreamsAfterWait it stays readable until the owner closes the stream.
TEST(Command, StreamsKeptAfterWaitHoldTheLastOutput) {
  Command c = Sh("echo 'Error occurred during initialization of VM'; echo why >&2; exit 1");
  c.keep_streams_after_wait = true;
  auto out = c.StdoutPipe();
  auto err = c.StderrPipe();
  ASSERT_TRUE(out.Ok() && err.Ok());
  ASSERT_TRUE(c.Start().Ok());
  auto res = c.Wait();  // nobody has read yet
  EXPECT_EQ(res.error.Message(), "exit status 1");
  EXPECT_FALSE(out.Value()->IsClosed());
  EXPECT_EQ(ReadAll(*out.Value()), "Error occurred during initialization of VM\n");
  EXPECT_EQ(ReadAll(*err.Value()), "why\n");
  EXPECT_TRUE(out.Value()->Close().Ok());
  EXPECT_TRUE(err.Value()->Close().Ok());
}

TEST(Command, CloseWakesBlockedRead) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Command c("sleep", {"30"});
  c.context = ctx;
  auto out = c.StdoutPipe();
  ASSERT_TRUE(out.Ok());
  ASSERT_TRUE(c.Start().Ok());
  Error read_err;
  std::thread reader([&] {
    char buf[16];
    read_err = out.Value()->Read(buf, sizeof buf).Error();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(out.Value()->Close().Ok());
  reader.join();
  EXPECT_EQ(read_err.Message(), "read |0: file already closed");
  EXPECT_EQ(out.Value()->Close().Message(), "close |0: file already closed");
  cancel();
  EXPECT_TRUE(c.Wait().killed);
}

TEST(Command, WriteToChildThatStoppedReading) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Command c = Sh("exec 0<&-; echo ready; exec sleep 30");
  c.context = ctx;
  auto in = c.StdinPipe();
  auto out = c.StdoutPipe();
  ASSERT_TRUE(in.Ok() && out.Ok());
  ASSERT_TRUE(c.Start().Ok());
  EXPECT_EQ(ReadLine(*out.Value()), "ready");
  // No SIGPIPE ends this process: the write reports the broken pipe.
  EXPECT_EQ(in.Value()->Write("hello\n").Message(), "write |1: broken pipe");
  cancel();
  (void)c.Wait();
  EXPECT_EQ(in.Value()->Write("x").Message(), "write |1: file already closed");
}

TEST(Command, ChildDiesWithItsStartingThread) {
  // The parent-death signal follows the thread that started the child.
  Command c("sleep", {"30"});
  std::thread starter([&] { ASSERT_TRUE(c.Start().Ok()); });
  starter.join();
  auto start = Clock::now();
  auto res = c.Wait();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(res.signal, SIGKILL);
  EXPECT_FALSE(res.killed);  // not our doing
}

TEST(Command, DestroyingAnUnwaitedChildKillsIt) {
  pid_t pid;
  {
    Command c = Sh("sleep 30");
    ASSERT_TRUE(c.Start().Ok());
    pid = c.Pid();
  }
  EXPECT_TRUE(EndsWithin(pid, 5s));
}

TEST(Command, MisuseIsReported) {
  Command c("true");
  EXPECT_EQ(c.Wait().error.Message(), "exec: not started");
  ASSERT_TRUE(c.Start().Ok());
  EXPECT_EQ(c.Start().Message(), "exec: already started");
  EXPECT_EQ(c.CombinedOutput().error.Message(), "exec: already started");
  EXPECT_TRUE(c.Wait().Ok());
  EXPECT_EQ(c.Wait().error.Message(), "exec: Wait was already called");

  Command p("true");
  ASSERT_TRUE(p.StdoutPipe().Ok());
  EXPECT_FALSE(p.StdoutPipe().Ok());
}

TEST(Command, FailedStartClosesPipes) {
  Command c("jprov-no-such-program-xyz");
  auto out = c.StdoutPipe();
  ASSERT_TRUE(out.Ok());
  EXPECT_FALSE(c.Start().Ok());
  EXPECT_TRUE(out.Value()->IsClosed());  // a reader would not hang
}

TEST(LookPath, SearchAndErrors) {
  TempTree tmp;
  tmp.Write("bin/tool", "#!/bin/sh\n", 0755);
  tmp.Write("bin/notexec", "x", 0644);
  std::filesystem::create_directories(tmp / "bin/adir");
  std::string path = "/nonexistent-dir:" + (tmp / "bin");

  auto found = LookPath("tool", path);
  ASSERT_TRUE(found.Ok()) << found.Error().Message();
  EXPECT_EQ(found.Value(), tmp / "bin/tool");
  EXPECT_EQ(LookPath("notexec", path).Error().Message(),
            "exec: \"notexec\": executable file not found in $PATH");
  EXPECT_FALSE(LookPath("adir", path).Ok());
  EXPECT_FALSE(LookPath("tool", "/nonexistent-dir").Ok());

  // Names with a slash are checked as they are.
  EXPECT_EQ(LookPath("/bin/sh", path).Value(), "/bin/sh");
  EXPECT_EQ(LookPath(tmp / "bin/notexec", path).Error().Message(),
            "exec: \"" + (tmp / "bin/notexec") + "\": permission denied");
  EXPECT_EQ(LookPath(tmp / "bin/adir", path).Error().Message(),
            "exec: \"" + (tmp / "bin/adir") + "\": is a directory");
  EXPECT_EQ(
      LookPath(tmp / "none", path).Error().Message(),
      "exec: \"" + (tmp / "none") + "\": stat " + (tmp / "none") + ": no such file or directory");

  // An empty entry means the current directory, which is refused as a relative find.
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir((tmp / "bin").c_str()), 0);
  auto rel = LookPath("tool", "/nonexistent-dir::");
  EXPECT_EQ(rel.Error().Message(),
            "exec: \"tool\": cannot run executable found relative to current directory");
  ASSERT_EQ(chdir(cwd), 0);

  // Our environment table's PATH is the one searched by default.
  EXPECT_TRUE(LookPath("sh").Ok());
}

TEST(MergeEnv, ReplacesInPlaceAndAppends) {
  EXPECT_EQ(MergeEnv({"A=1", "B=2", "C=3"}, {"B=x", "D=4", "D=5"}),
            (std::vector<std::string>{"A=1", "B=x", "C=3", "D=5"}));
  EXPECT_EQ(MergeEnv({"A=1"}, {"A="}), (std::vector<std::string>{"A="}));
}

}  // namespace
}  // namespace jprov::core
