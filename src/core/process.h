// Child processes. A Command names a program, its arguments, working directory, environment,
// Context and time limit, and runs in one of three forms: to the end with output captured
// (combinedOutput, output, run), or started with pipes to its standard streams and waited for
// apart (stdinPipe/stdoutPipe/stderrPipe, start, wait).
//
// Every child leads a process group of its own. When the Context ends or the time limit passes,
// the whole group is killed with SIGKILL (so the grandchildren of a wrapper script go too), and
// the run's error wraps the Context's error: is(err, DeadlineExceeded()) tells a time limit.
// Every child also gets PR_SET_PDEATHSIG(SIGKILL), so none outlives the provider. Beware: Linux
// sends that signal when the *thread* that started the child ends, not the process; a
// long-lived child (the language server) must be started from a thread that lives as long as
// the child (its supervision task), never from a short-lived request thread.
//
// Starting a child ignores SIGPIPE in this process (once), so that writing to a child that has
// gone gives the error "broken pipe" instead of ending the provider; children start with the
// default SIGPIPE action and an empty signal mask.
//
// Thread rules: configure and start a Command from one thread; wait() once, from any one thread;
// the Context may end from any thread. A ChildStream may be read (or written) on one thread and
// closed from another, which wakes the blocked call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace jprov::core {

// The executable that name denotes: a name with a slash is checked as it is, another is looked
// up in the directories of PATH (our environment table first, see env.h). Errors:
// `exec: "mvn": executable file not found in $PATH`, `exec: "./x": permission denied`, ...
Result<std::string> LookPath(std::string_view name);
// The same with an explicit PATH value.
Result<std::string> LookPath(std::string_view name, std::string_view path_list);

// Our end of a pipe to a child's standard stream.
class ChildStream {
 public:
  ~ChildStream();
  ChildStream(const ChildStream&) = delete;
  ChildStream& operator=(const ChildStream&) = delete;

  // Up to n bytes; 0 at the end of the stream. After close(): "read |0: file already closed".
  Result<size_t> Read(char* buf, size_t n);
  // All of data. A child that no longer reads: "write |1: broken pipe".
  Error Write(std::string_view data);
  // Closes our end and wakes a blocked read or write. Closing a read end twice gives
  // "close |0: file already closed"; closing a write end again gives success.
  Error Close();
  bool IsClosed() const;

  struct State;  // implementation detail
  explicit ChildStream(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};

// The outcome of a run.
struct RunResult {
  int pid = -1;           // the child's process id; -1 when it did not start
  int exit_code = -1;      // exit status; -1 when it ended by a signal or did not start
  int signal = 0;         // the signal that ended it, 0 when it exited
  bool killed = false;    // we killed it because the Context ended or the time limit passed
  std::string output;     // captured standard output (combinedOutput: standard error too)
  std::string err_output;  // standard error when captured apart
  // Success for exit status 0. Otherwise the start failure (`exec: "x": executable file not
  // found in $PATH`, "fork/exec /usr/bin/x: permission denied", "chdir /d: no such file or
  // directory", "context canceled" when the Context ended before start), "exit status N", or
  // "signal: killed"; when killed is true the error wraps the Context's error
  // (Canceled() or DeadlineExceeded()).
  Error error;
  bool Ok() const { return error.Ok(); }
};

enum class Stderr { kDiscard, kCapture };

class Command {
 public:
  Command(std::string program, std::vector<std::string> args = {});
  ~Command();  // a started child that was not waited for is killed (group) and reaped
  Command(Command&&) noexcept;
  Command& operator=(Command&&) = delete;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Configuration, read when the child starts.
  std::string program;            // looked up with LookPath unless it holds a slash
  std::vector<std::string> args;  // arguments after the program name
  std::string dir;                // working directory; empty: ours
  // nullopt: inherit Environ() (env.h: the inherited environment plus our table);
  // a list: exactly these "K=V" entries.
  std::optional<std::vector<std::string>> env;
  // Entries applied over the environment above, replacing entries of the same key.
  std::vector<std::string> extra_env;
  Context context = Context::Background();  // its end kills the child's group
  Clock::duration timeout{};                // time limit from start; zero: none
  // wait() leaves the piped streams open: their owner reads them to their end and closes them,
  // so that what the child wrote just before it ended is not lost.
  bool keep_streams_after_wait = false;

  // The captured forms read until the streams end. After a kill they stop reading after a
  // 2-second grace, in case a process that left the group still holds them.
  // Runs to the end with standard output and standard error in one buffer, in write order.
  RunResult CombinedOutput();
  // Runs to the end capturing standard output; standard error discarded or captured apart.
  RunResult Output(Stderr err = Stderr::kDiscard);
  // Runs to the end with both output streams discarded.
  RunResult Run();

  // Pipes for the start/wait form; made before start(). Streams not piped read from or write
  // to /dev/null.
  Result<std::shared_ptr<ChildStream>> StdinPipe();
  Result<std::shared_ptr<ChildStream>> StdoutPipe();
  Result<std::shared_ptr<ChildStream>> StderrPipe();
  // Starts the child; an error means it did not start (and the pipes' child ends are closed).
  Error Start();
  // Waits for the child to end (for ever unless the Context ends or the time limit passes,
  // which kill it), then closes our pipe ends (unless keepStreamsAfterWait): read what you
  // need before, or on another thread. output and errOutput stay empty in this form.
  RunResult Wait();
  // The child's process id once started, else -1.
  int Pid() const;

  struct Impl;

 private:
  RunResult Capture(bool combined, bool capture_stdout, Stderr err);
  std::unique_ptr<Impl> impl_;
};

}  // namespace jprov::core
