/*
 * Finds an executable, forks it with its standard streams on pipes or /dev/null, and turns the way
 * it ended into a RunResult. Start builds all the child needs, forks, and reads an error pipe that
 * tells a failed exec from a good one; Wait reaps the child and closes our pipe ends. The captured
 * forms all go through Capture, which makes its own pipes, calls Start, reads until the streams
 * end, and then calls Wait. ProcState is shared with the Context callback, and its mutex keeps a
 * kill and the reaping apart.
 */
#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/env.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/mutex.h"

namespace jprov::core {

namespace {

// ---- small fd helpers -------------------------------------------------------------------

void CloseFd(int& fd) {
  // A negative value means "no descriptor", and the reset to -1 makes a second call harmless, so
  // error paths and destructors can both close the same field.
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves fd above the standard descriptors, so that dup2 onto 0, 1, 2 in the child never
// clobbers another of its sources. Keeps close-on-exec.
int AboveStd(int fd) {
  // A failed descriptor (-1) passes through with errno untouched. For fd 1 the duplicate gets the
  // lowest free number from 3 up, and 1 is closed.
  if (fd < 0 || fd > 2) return fd;
  int n = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // close may overwrite errno, and callers report the reason the duplication failed.
  int saved = errno;
  ::close(fd);
  errno = saved;
  return n;
}

// A close-on-exec pipe with both ends above the standard descriptors.
bool MakePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  // If this process runs with some of 0, 1, 2 closed, pipe2 can hand out those very numbers.
  fds[0] = AboveStd(fds[0]);
  fds[1] = AboveStd(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    int saved = errno;
    CloseFd(fds[0]);
    CloseFd(fds[1]);
    errno = saved;
    return false;
  }
  return true;
}

void SetNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Replaces only the default action: a handler that the process installed itself stays. Running
// once means that a later change of the SIGPIPE action is not overwritten by the next start.
void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL &&
        !(old.sa_flags & SA_SIGINFO)) {
      struct sigaction sa {};
      sa.sa_handler = SIG_IGN;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGPIPE, &sa, nullptr);
    }
  });
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

Error ExecError(std::string_view name, const std::string& why) {
  return Error::New("exec: " + Quote(name) + ": " + why);
}

// nullopt when file is an executable regular file (or other non-directory).
std::optional<std::string> FindExecutable(const std::string& file) {
  // The result is inverted: a string is the reason the file cannot be run, and nullopt is success.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return PathError("stat", file, errno).Message();
  if (S_ISDIR(st.st_mode)) return ErrnoText(EISDIR);
  // AT_EACCESS tests with the effective user and group, which are the ones execve uses, not the
  // real ones.
  if (faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return std::nullopt;
  int e = errno;
  if (e != ENOSYS && e != EPERM) return ErrnoText(e);
  // Reached when the access check itself is not available. Any one execute bit is enough: mode
  // 0755 passes, 0644 gives EACCES.
  if (st.st_mode & 0111) return std::nullopt;
  return ErrnoText(EACCES);
}

}  // namespace

// ---- LookPath --------------------------------------------------------------------------

Result<std::string> LookPath(std::string_view name) { return LookPath(name, Getenv("PATH")); }

// Tries the entries from left to right. For "/a::/b" the passes see "/a", then an empty entry
// taken as ".", then "/b"; start is then 7, beyond the size 6, and the loop ends. An empty list
// still makes one pass, with ".".
Result<std::string> LookPath(std::string_view name, std::string_view path_list) {
  std::string file(name);
  // A name with a slash is returned exactly as given, so it may be relative.
  if (file.find('/') != std::string::npos) {
    if (auto why = FindExecutable(file)) return ExecError(name, *why);
    return file;
  }
  size_t start = 0;
  while (start <= path_list.size()) {
    size_t colon = path_list.find(':', start);
    if (colon == std::string_view::npos) colon = path_list.size();
    std::string dir(path_list.substr(start, colon - start));
    start = colon + 1;
    if (dir.empty()) dir = ".";
    std::string path = CleanPath(dir + "/" + file);
    if (!FindExecutable(path)) {
      // A match through a relative entry ends the search with an error, even if a later absolute
      // directory holds the program too, so that a file in the current directory is never picked
      // silently.
      if (path.empty() || path[0] != '/')
        return ExecError(name, "cannot run executable found relative to current directory");
      return path;
    }
  }
  return ExecError(name, "executable file not found in $PATH");
}

// ---- ChildStream -------------------------------------------------------------------------

struct ChildStream::State {
  // Guards closed and users. fd is used without the lock between Enter and Leave, which is sound
  // because it is closed only while users is 0.
  Mutex m;
  int fd = -1;
  int wake = -1;  // eventfd, readable once closed
  bool closed GUARDED_BY(m) = false;
  int users GUARDED_BY(m) = 0;  // calls inside read/write; the last one closes fd after close()
  bool writer = false;
  std::string name;  // "|0" for a read end, "|1" for a write end

  ~State() {
    CloseFd(fd);
    CloseFd(wake);
  }
  Error ClosedError(std::string_view op) const {
    return Error::New(std::string(op) + " " + name + ": file already closed");
  }
  // Each call that returns true must be paired with one Leave; after false there must be none.
  bool Enter() {
    MutexLock lk(m);
    if (closed) return false;
    ++users;
    return true;
  }
  void Leave() {
    MutexLock lk(m);
    // A Close that found calls in progress left fd open for them. Closing it earlier would let its
    // number be reused while another thread still reads or writes it.
    if (--users == 0 && closed) CloseFd(fd);
  }
  // Waits until fd is ready for events or the stream is closed; false when closed.
  bool WaitReady(short events) {
    for (;;) {
      struct pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // Closing wins when both descriptors are ready. Hangups and errors on fd count as ready, so
      // that the next read or write reports them.
      if (p[1].revents) return false;
      return true;
    }
  }
};

namespace {
std::shared_ptr<ChildStream> MakeStream(int parent_fd, bool writer) {
  auto s = std::make_shared<ChildStream::State>();
  s->fd = parent_fd;
  s->writer = writer;
  s->name = writer ? "|1" : "|0";
  s->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Affects our end only: the two ends of a pipe have separate status flags, so the child still
  // sees an ordinary blocking stream.
  SetNonBlocking(parent_fd);
  return std::make_shared<ChildStream>(std::move(s));
}
}  // namespace

ChildStream::~ChildStream() = default;

Result<size_t> ChildStream::Read(char* buf, size_t n) {
  if (!s_->Enter()) return s_->ClosedError("read");
  Result<size_t> out = Error::New("read");
  for (;;) {
    ssize_t r = ::read(s_->fd, buf, n);
    if (r >= 0) {
      out = static_cast<size_t>(r);
      break;
    }
    if (errno == EINTR) continue;
    // The pipe is empty but a writer still holds it open; the end of the stream would have given 0
    // instead.
    if (errno == EAGAIN) {
      if (!s_->WaitReady(POLLIN)) {
        out = s_->ClosedError("read");
        break;
      }
      continue;
    }
    out = PathError("read", s_->name, errno);
    break;
  }
  // Every way out of the loop comes through here, otherwise users would never fall to 0 and fd
  // would stay open after a Close.
  s_->Leave();
  return out;
}

// Loops because a non-blocking write may take only a part. With 100000 bytes and an empty pipe of
// 65536, the first write takes 65536, the next gives EAGAIN, and the other 34464 follow as the
// child reads. After an error the caller does not learn how much was sent. The lock is not held,
// so the data of concurrent writers can mix.
Error ChildStream::Write(std::string_view data) {
  if (!s_->Enter()) return s_->ClosedError("write");
  Error err;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t r = ::write(s_->fd, data.data() + done, data.size() - done);
    if (r >= 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (!s_->WaitReady(POLLOUT)) {
        err = s_->ClosedError("write");
        break;
      }
      continue;
    }
    err = PathError("write", s_->name, errno);
    break;
  }
  s_->Leave();
  return err;
}

Error ChildStream::Close() {
  MutexLock lk(s_->m);
  if (s_->closed) return s_->writer ? Error() : s_->ClosedError("close");
  s_->closed = true;
  uint64_t one = 1;
  // Nobody reads the eventfd back, so it stays readable and wakes every waiting call, also one
  // that enters poll only after this write.
  if (s_->wake >= 0) (void)!::write(s_->wake, &one, sizeof one);
  if (s_->users == 0) CloseFd(s_->fd);
  return Error();
}

bool ChildStream::IsClosed() const {
  MutexLock lk(s_->m);
  return s_->closed;
}

// ---- Command -----------------------------------------------------------------------------

namespace {

// Shared with the Context callback, which may run on any thread at any time.
struct ProcState {
  Mutex m;
  pid_t pid = -1;  // set under m by start; the owning thread reads it without
  bool reaped GUARDED_BY(m) = false;
  bool killed GUARDED_BY(m) = false;
  int wake = -1;  // eventfd written when the child is killed

  ~ProcState() { CloseFd(wake); }

  // Does its work once at most. The lock is held across the signal, so Wait cannot reap the child
  // between the check of reaped and the kill.
  void Kill() {
    MutexLock lk(m);
    // Before the start pid is -1, and kill(-1) would signal every process we may signal. After
    // reaping, the number may belong to a stranger.
    if (pid <= 0 || reaped || killed) return;
    killed = true;
    // The whole group; the leader alone if the group is somehow not there.
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
    // Tells the poll in Capture to start its grace period.
    uint64_t one = 1;
    if (wake >= 0) (void)!::write(wake, &one, sizeof one);
  }
};

// What the child reports through the error pipe when it cannot exec.
struct ChildFailure {
  int stage;  // 1 chdir, 2 exec, 3 stream setup
  int err;
};

}  // namespace

struct Command::Impl {
  bool started = false;
  bool waited = false;
  std::shared_ptr<ProcState> st = std::make_shared<ProcState>();
  // Child ends of the pipes made by stdinPipe/stdoutPipe/stderrPipe (close-on-exec here).
  int child_in = -1, child_out = -1, child_err = -1;
  // Our ends, closed when the child has ended (or failed to start).
  std::vector<std::shared_ptr<ChildStream>> streams;
  // Kept after Start because Wait takes the cause of a kill from it.
  Context run_ctx = Context::Background();
  CancelFunc stop_timer;
  Context::Registration reg;

  ~Impl() {
    CloseFd(child_in);
    CloseFd(child_out);
    CloseFd(child_err);
  }
  void CloseChildEnds() {
    CloseFd(child_in);
    CloseFd(child_out);
    CloseFd(child_err);
  }
  void CloseStreams() {
    // The result is dropped because the owner may have closed the stream already.
    for (auto& s : streams) (void)s->Close();
  }
};

Command::Command(std::string prog, std::vector<std::string> a)
    : program(std::move(prog)), args(std::move(a)), impl_(std::make_unique<Impl>()) {}

Command::Command(Command&&) noexcept = default;

Command::~Command() {
  if (!impl_) return;
  // The kill must come first: Wait alone would block for as long as the child chose to run. A
  // moved-from Command has no impl_ and nothing to end.
  if (impl_->started && !impl_->waited) {
    impl_->st->Kill();
    (void)Wait();
  }
}

int Command::Pid() const { return impl_->started ? impl_->st->pid : -1; }

Result<std::shared_ptr<ChildStream>> Command::StdinPipe() {
  if (impl_->started) return Error::New("exec: StdinPipe after process started");
  if (impl_->child_in >= 0) return Error::New("exec: Stdin already set");
  int fds[2];
  if (!MakePipe(fds)) return PathError("pipe", "", errno);
  // The child reads from fds[0] and we write to fds[1]; the output pipes are the other way round.
  // The stream is shared with the caller, so closing it from Wait also closes the caller's.
  impl_->child_in = fds[0];
  auto s = MakeStream(fds[1], true);
  impl_->streams.push_back(s);
  return s;
}

Result<std::shared_ptr<ChildStream>> Command::StdoutPipe() {
  if (impl_->started) return Error::New("exec: StdoutPipe after process started");
  if (impl_->child_out >= 0) return Error::New("exec: Stdout already set");
  int fds[2];
  if (!MakePipe(fds)) return PathError("pipe", "", errno);
  impl_->child_out = fds[1];
  auto s = MakeStream(fds[0], false);
  impl_->streams.push_back(s);
  return s;
}

Result<std::shared_ptr<ChildStream>> Command::StderrPipe() {
  if (impl_->started) return Error::New("exec: StderrPipe after process started");
  if (impl_->child_err >= 0) return Error::New("exec: Stderr already set");
  int fds[2];
  if (!MakePipe(fds)) return PathError("pipe", "", errno);
  impl_->child_err = fds[1];
  auto s = MakeStream(fds[0], false);
  impl_->streams.push_back(s);
  return s;
}

Error Command::Start() {
  Impl& im = *impl_;
  if (im.started) return Error::New("exec: already started");
  // Whatever happens below, a failed start leaves no descriptor behind and no reader hanging.
  auto fail = [&](Error e) {
    im.CloseChildEnds();
    im.CloseStreams();
    return e;
  };
  if (context.Done()) return fail(context.Err());

  std::string path = program;
  // The lookup uses our own PATH, not one set in env or extra_env. Only path changes: the child
  // still sees program as its argv[0].
  if (path.find('/') == std::string::npos) {
    auto lp = LookPath(program);
    if (!lp.Ok()) return fail(lp.Error());
    path = lp.Value();
  }

  // Everything the child needs is built here: after fork it may not allocate.
  std::vector<std::string> env_list = env ? *env : Environ();
  if (!extra_env.empty()) env_list = MergeEnv(env_list, extra_env);
  // c_str() would end at an embedded NUL and pass on a shortened entry, so such entries are
  // refused here, as are those without "=".
  for (const auto& e : env_list) {
    if (e.find('=') == std::string::npos || e.find('\0') != std::string::npos)
      return fail(Error::New("invalid environment variable " + Quote(e)));
  }
  bool bad_arg = path.find('\0') != std::string::npos || dir.find('\0') != std::string::npos ||
                program.find('\0') != std::string::npos;
  for (const auto& a : args) bad_arg = bad_arg || a.find('\0') != std::string::npos;
  if (bad_arg) return fail(PathError("fork/exec", path, EINVAL));
  std::vector<char*> argv;
  // Program name, arguments and closing null: two arguments make four entries. The pointers lead
  // into program and args, which must not change before the fork.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env_list.size() + 1);
  for (auto& e : env_list) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* cpath = path.c_str();
  const char* cdir = dir.empty() ? nullptr : dir.c_str();

  int dev_null = -1;
  // One read-write descriptor serves all the streams that have no pipe.
  if (im.child_in < 0 || im.child_out < 0 || im.child_err < 0) {
    dev_null = AboveStd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (dev_null < 0) return fail(PathError("open", "/dev/null", errno));
  }
  int in_fd = im.child_in >= 0 ? im.child_in : dev_null;
  int out_fd = im.child_out >= 0 ? im.child_out : dev_null;
  int err_fd = im.child_err >= 0 ? im.child_err : dev_null;

  // Close-on-exec makes this pipe the signal of success: a good execve closes the child's write
  // end and the parent reads an end of file, while a failure sends a ChildFailure first.
  int err_pipe[2];
  if (!MakePipe(err_pipe)) {
    int e = errno;
    CloseFd(dev_null);
    return fail(PathError("pipe", "", e));
  }
  im.st->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  IgnoreSigpipeOnce();
  if (timeout > Clock::duration::zero()) {
    auto [c, cancel] = WithTimeout(context, timeout);
    im.run_ctx = c;
    im.stop_timer = cancel;
  } else {
    im.run_ctx = context;
  }
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    auto report = [&](int stage, int err) {
      // _exit skips the exit handlers and buffered output copied from the parent, which must not
      // run twice.
      ChildFailure f{stage, err};
      (void)!::write(err_pipe[1], &f, sizeof f);
      _exit(127);
    };
    setpgid(0, 0);
    // Must come before the getppid check: a parent that ended before this call sends no signal,
    // and only the check notices that.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the parent is already gone
    // An ignored signal stays ignored across execve, and so does the signal mask, so both are put
    // back here.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The sources all lie above 2, so no dup2 overwrites a later source. The copies lack
    // close-on-exec and therefore survive execve.
    if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) report(3, errno);
    // Descriptors that other parts of the process opened without close-on-exec stay ours.
    syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    // Comes before execve, so a relative program with a slash is found from dir: "./x" with dir
    // "/d" runs /d/x.
    if (cdir && chdir(cdir) != 0) report(1, errno);
    execve(cpath, argv.data(), envp.data());
    report(2, errno);
  }
  int fork_err = errno;
  // While the parent held this write end, the read below would never see the end. In the same way,
  // keeping the child's end of an output pipe would hide the end of its output from our reader.
  CloseFd(err_pipe[1]);
  CloseFd(dev_null);
  im.CloseChildEnds();
  if (pid < 0) {
    CloseFd(err_pipe[0]);
    im.stop_timer();
    return fail(PathError("fork/exec", path, fork_err));
  }
  setpgid(pid, pid);  // also here, so the group exists before anyone may kill it

  ChildFailure f{0, 0};
  size_t got = 0;
  // Blocks until the child has replaced itself or failed. Nothing read means that execve
  // succeeded.
  while (got < sizeof f) {
    ssize_t r = ::read(err_pipe[0], reinterpret_cast<char*>(&f) + got, sizeof f - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  CloseFd(err_pipe[0]);
  if (got > 0) {
    int status;
    // The child is exiting, and is reaped here because Wait refuses a Command that did not start.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    im.stop_timer();
    if (got == sizeof f && f.stage == 1) return fail(PathError("chdir", dir, f.err));
    return fail(PathError("fork/exec", path, got == sizeof f ? f.err : EIO));
  }

  {
    MutexLock lk(im.st->m);
    // Set before the callback is registered, as Kill does nothing while pid is -1.
    im.st->pid = pid;
  }
  im.started = true;
  // Captures the shared state and not this, so the callback stays valid if the Command is moved or
  // destroyed.
  im.reg = im.run_ctx.OnDone([st = im.st] { st->Kill(); });
  return Error();
}

RunResult Command::Wait() {
  Impl& im = *impl_;
  RunResult res;
  if (!im.started) {
    res.error = Error::New("exec: not started");
    return res;
  }
  if (im.waited) {
    res.error = Error::New("exec: Wait was already called");
    return res;
  }
  im.waited = true;
  pid_t pid = im.st->pid;
  res.pid = pid;
  // Wait for the end without reaping, so that a kill racing with it never hits a reused id.
  siginfo_t info{};
  int wr;
  while ((wr = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) < 0 &&
         errno == EINTR) {
  }
  int wait_err = wr < 0 ? errno : 0;
  int status = 0;
  bool have_status = false;
  {
    MutexLock lk(im.st->m);
    pid_t r;
    // Returns at once, since waitid has already seen the end. The long wait is done without the
    // lock because Kill needs it.
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r == pid) have_status = true;
    if (!wait_err && r < 0) wait_err = errno;
    im.st->reaped = true;
    res.killed = im.st->killed;
  }
  im.reg.Reset();
  Error cause = res.killed ? im.run_ctx.Err() : Error();
  im.stop_timer();
  if (!keep_streams_after_wait) im.CloseStreams();

  std::string text;
  if (!have_status) {
    text = "wait: " + ErrnoText(wait_err ? wait_err : ECHILD);
  } else if (WIFEXITED(status)) {
    // Status 0 leaves text empty, which becomes success; status 3 gives "exit status 3". A child
    // ended by a signal keeps exit_code -1.
    res.exit_code = WEXITSTATUS(status);
    if (res.exit_code != 0) text = "exit status " + std::to_string(res.exit_code);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
    text = "signal: " + SignalName(res.signal);
    if (WCOREDUMP(status)) text += " (core dumped)";
  }
  // A kill can arrive after the child exited with 0 but before it was reaped; text is then empty
  // and the cause alone is the error. A kill from the destructor may have no cause, as its Context
  // need not have ended.
  if (res.killed && !cause.Ok()) {
    res.error = text.empty() ? cause : Error::WithText(text, cause);
  } else if (!text.empty()) {
    res.error = Error::New(text);
  }
  return res;
}

RunResult Command::CombinedOutput() { return Capture(true, true, Stderr::kCapture); }
RunResult Command::Output(Stderr err) { return Capture(false, true, err); }
RunResult Command::Run() { return Capture(false, false, Stderr::kDiscard); }

RunResult Command::Capture(bool combined, bool capture_stdout, Stderr err_mode) {
  Impl& im = *impl_;
  RunResult res;
  if (im.started) {
    res.error = Error::New("exec: already started");
    return res;
  }
  if (im.child_in >= 0 || im.child_out >= 0 || im.child_err >= 0) {
    res.error = Error::New("exec: pipes are for start/wait, not for a captured run");
    return res;
  }
  int out_r = -1, err_r = -1;
  if (capture_stdout) {
    int fds[2];
    if (!MakePipe(fds)) {
      res.error = PathError("pipe", "", errno);
      return res;
    }
    out_r = fds[0];
    im.child_out = fds[1];
    if (combined) {
      // A second descriptor for the same pipe keeps both outputs in write order, and lets
      // child_out and child_err each be closed once.
      im.child_err = fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
      if (im.child_err < 0) {
        res.error = PathError("dup", "", errno);
        CloseFd(out_r);
        im.CloseChildEnds();
        return res;
      }
    }
  }
  if (!combined && err_mode == Stderr::kCapture) {
    int fds[2];
    if (!MakePipe(fds)) {
      res.error = PathError("pipe", "", errno);
      CloseFd(out_r);
      im.CloseChildEnds();
      return res;
    }
    err_r = fds[0];
    im.child_err = fds[1];
  }
  // A failed Start has closed the child's ends, so only our read ends are left to close.
  if (auto err = Start()) {
    CloseFd(out_r);
    CloseFd(err_r);
    res.error = err;
    return res;
  }

  // Read both streams until both end. After a kill, give them a short grace to end (a
  // process that left our group may hold them open), then stop.
  std::optional<Clock::time_point> give_up_at;
  char buf[65536];
  // Both streams are polled together: reading one to its end first could hang with a child that is
  // blocked on the other, full pipe. With nothing captured the loop is skipped.
  while (out_r >= 0 || err_r >= 0) {
    struct pollfd p[3];
    int n = 0;
    int out_idx = -1, err_idx = -1;
    if (out_r >= 0) out_idx = n, p[n++] = {out_r, POLLIN, 0};
    if (err_r >= 0) err_idx = n, p[n++] = {err_r, POLLIN, 0};
    int wake_idx = -1;
    // Left out once the grace has begun: the eventfd stays readable and would make each poll
    // return at once.
    if (!give_up_at) wake_idx = n, p[n++] = {im.st->wake, POLLIN, 0};
    int timeout_ms = -1;
    if (give_up_at) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*give_up_at - Clock::now());
      // Kept at 0 or above, since a negative timeout makes poll wait for ever. It is computed anew
      // from the fixed deadline on each pass, so output or interruptions do not lengthen the
      // grace.
      timeout_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    int r = ::poll(p, static_cast<nfds_t>(n), timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) break;  // grace over
    if (wake_idx >= 0 && p[wake_idx].revents) give_up_at = Clock::now() + std::chrono::seconds(2);
    auto drain = [&](int idx, int& fd, std::string& into) {
      // A hangup without data also sets revents; the read then gives 0 and the descriptor is
      // closed, which is how the loop comes to its end.
      if (idx < 0 || !p[idx].revents) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0)
        into.append(buf, static_cast<size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        CloseFd(fd);
    };
    drain(out_idx, out_r, res.output);
    drain(err_idx, err_r, res.err_output);
  }
  // Closed before Wait, so that a child still writing after an early break gets a broken pipe and
  // does not block for ever on a full one.
  CloseFd(out_r);
  CloseFd(err_r);
  // Set aside because the result of Wait replaces all of res, and its output fields are empty.
  std::string out = std::move(res.output), err_out = std::move(res.err_output);
  res = Wait();
  res.output = std::move(out);
  res.err_output = std::move(err_out);
  return res;
}

}  // namespace jprov::core
