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

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves fd above the standard descriptors, so that dup2 onto 0, 1, 2 in the child never
// clobbers another of its sources. Keeps close-on-exec.
int aboveStd(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int n = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return n;
}

// A close-on-exec pipe with both ends above the standard descriptors.
bool makePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  fds[0] = aboveStd(fds[0]);
  fds[1] = aboveStd(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    int saved = errno;
    closeFd(fds[0]);
    closeFd(fds[1]);
    errno = saved;
    return false;
  }
  return true;
}

void setNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

void ignoreSigpipeOnce() {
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

std::string signalName(int sig) {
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

Error execError(std::string_view name, const std::string& why) {
  return Error::New("exec: " + Quote(name) + ": " + why);
}

// nullopt when file is an executable regular file (or other non-directory).
std::optional<std::string> findExecutable(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return PathError("stat", file, errno).message();
  if (S_ISDIR(st.st_mode)) return ErrnoText(EISDIR);
  if (faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return std::nullopt;
  int e = errno;
  if (e != ENOSYS && e != EPERM) return ErrnoText(e);
  if (st.st_mode & 0111) return std::nullopt;
  return ErrnoText(EACCES);
}

}  // namespace

// ---- LookPath --------------------------------------------------------------------------

Result<std::string> LookPath(std::string_view name) { return LookPath(name, Getenv("PATH")); }

Result<std::string> LookPath(std::string_view name, std::string_view pathList) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (auto why = findExecutable(file)) return execError(name, *why);
    return file;
  }
  size_t start = 0;
  while (start <= pathList.size()) {
    size_t colon = pathList.find(':', start);
    if (colon == std::string_view::npos) colon = pathList.size();
    std::string dir(pathList.substr(start, colon - start));
    start = colon + 1;
    if (dir.empty()) dir = ".";
    std::string path = CleanPath(dir + "/" + file);
    if (!findExecutable(path)) {
      if (path.empty() || path[0] != '/')
        return execError(name, "cannot run executable found relative to current directory");
      return path;
    }
  }
  return execError(name, "executable file not found in $PATH");
}

// ---- ChildStream -------------------------------------------------------------------------

struct ChildStream::State {
  Mutex m;
  int fd = -1;
  int wake = -1;  // eventfd, readable once closed
  bool closed GUARDED_BY(m) = false;
  int users GUARDED_BY(m) = 0;  // calls inside read/write; the last one closes fd after close()
  bool writer = false;
  std::string name;  // "|0" for a read end, "|1" for a write end

  ~State() {
    closeFd(fd);
    closeFd(wake);
  }
  Error closedError(std::string_view op) const {
    return Error::New(std::string(op) + " " + name + ": file already closed");
  }
  bool enter() {
    MutexLock lk(m);
    if (closed) return false;
    ++users;
    return true;
  }
  void leave() {
    MutexLock lk(m);
    if (--users == 0 && closed) closeFd(fd);
  }
  // Waits until fd is ready for events or the stream is closed; false when closed.
  bool waitReady(short events) {
    for (;;) {
      struct pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (p[1].revents) return false;
      return true;
    }
  }
};

namespace {
std::shared_ptr<ChildStream> makeStream(int parentFd, bool writer) {
  auto s = std::make_shared<ChildStream::State>();
  s->fd = parentFd;
  s->writer = writer;
  s->name = writer ? "|1" : "|0";
  s->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  setNonBlocking(parentFd);
  return std::make_shared<ChildStream>(std::move(s));
}
}  // namespace

ChildStream::~ChildStream() = default;

Result<size_t> ChildStream::read(char* buf, size_t n) {
  if (!s_->enter()) return s_->closedError("read");
  Result<size_t> out = Error::New("read");
  for (;;) {
    ssize_t r = ::read(s_->fd, buf, n);
    if (r >= 0) {
      out = static_cast<size_t>(r);
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (!s_->waitReady(POLLIN)) {
        out = s_->closedError("read");
        break;
      }
      continue;
    }
    out = PathError("read", s_->name, errno);
    break;
  }
  s_->leave();
  return out;
}

Error ChildStream::write(std::string_view data) {
  if (!s_->enter()) return s_->closedError("write");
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
      if (!s_->waitReady(POLLOUT)) {
        err = s_->closedError("write");
        break;
      }
      continue;
    }
    err = PathError("write", s_->name, errno);
    break;
  }
  s_->leave();
  return err;
}

Error ChildStream::close() {
  MutexLock lk(s_->m);
  if (s_->closed) return s_->writer ? Error() : s_->closedError("close");
  s_->closed = true;
  uint64_t one = 1;
  if (s_->wake >= 0) (void)!::write(s_->wake, &one, sizeof one);
  if (s_->users == 0) closeFd(s_->fd);
  return Error();
}

bool ChildStream::isClosed() const {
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

  ~ProcState() { closeFd(wake); }

  void kill() {
    MutexLock lk(m);
    if (pid <= 0 || reaped || killed) return;
    killed = true;
    // The whole group; the leader alone if the group is somehow not there.
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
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
  int childIn = -1, childOut = -1, childErr = -1;
  // Our ends, closed when the child has ended (or failed to start).
  std::vector<std::shared_ptr<ChildStream>> streams;
  Context runCtx = Context::Background();
  CancelFunc stopTimer;
  Context::Registration reg;

  ~Impl() {
    closeFd(childIn);
    closeFd(childOut);
    closeFd(childErr);
  }
  void closeChildEnds() {
    closeFd(childIn);
    closeFd(childOut);
    closeFd(childErr);
  }
  void closeStreams() {
    for (auto& s : streams) (void)s->close();
  }
};

Command::Command(std::string prog, std::vector<std::string> a)
    : program(std::move(prog)), args(std::move(a)), impl_(std::make_unique<Impl>()) {}

Command::Command(Command&&) noexcept = default;

Command::~Command() {
  if (!impl_) return;
  if (impl_->started && !impl_->waited) {
    impl_->st->kill();
    (void)wait();
  }
}

int Command::pid() const { return impl_->started ? impl_->st->pid : -1; }

Result<std::shared_ptr<ChildStream>> Command::stdinPipe() {
  if (impl_->started) return Error::New("exec: StdinPipe after process started");
  if (impl_->childIn >= 0) return Error::New("exec: Stdin already set");
  int fds[2];
  if (!makePipe(fds)) return PathError("pipe", "", errno);
  impl_->childIn = fds[0];
  auto s = makeStream(fds[1], true);
  impl_->streams.push_back(s);
  return s;
}

Result<std::shared_ptr<ChildStream>> Command::stdoutPipe() {
  if (impl_->started) return Error::New("exec: StdoutPipe after process started");
  if (impl_->childOut >= 0) return Error::New("exec: Stdout already set");
  int fds[2];
  if (!makePipe(fds)) return PathError("pipe", "", errno);
  impl_->childOut = fds[1];
  auto s = makeStream(fds[0], false);
  impl_->streams.push_back(s);
  return s;
}

Result<std::shared_ptr<ChildStream>> Command::stderrPipe() {
  if (impl_->started) return Error::New("exec: StderrPipe after process started");
  if (impl_->childErr >= 0) return Error::New("exec: Stderr already set");
  int fds[2];
  if (!makePipe(fds)) return PathError("pipe", "", errno);
  impl_->childErr = fds[1];
  auto s = makeStream(fds[0], false);
  impl_->streams.push_back(s);
  return s;
}

Error Command::start() {
  Impl& im = *impl_;
  if (im.started) return Error::New("exec: already started");
  // Whatever happens below, a failed start leaves no descriptor behind and no reader hanging.
  auto fail = [&](Error e) {
    im.closeChildEnds();
    im.closeStreams();
    return e;
  };
  if (context.done()) return fail(context.err());

  std::string path = program;
  if (path.find('/') == std::string::npos) {
    auto lp = LookPath(program);
    if (!lp.ok()) return fail(lp.error());
    path = lp.value();
  }

  // Everything the child needs is built here: after fork it may not allocate.
  std::vector<std::string> envList = env ? *env : Environ();
  if (!extraEnv.empty()) envList = MergeEnv(envList, extraEnv);
  for (const auto& e : envList) {
    if (e.find('=') == std::string::npos || e.find('\0') != std::string::npos)
      return fail(Error::New("invalid environment variable " + Quote(e)));
  }
  bool badArg = path.find('\0') != std::string::npos || dir.find('\0') != std::string::npos ||
                program.find('\0') != std::string::npos;
  for (const auto& a : args) badArg = badArg || a.find('\0') != std::string::npos;
  if (badArg) return fail(PathError("fork/exec", path, EINVAL));
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(envList.size() + 1);
  for (auto& e : envList) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* cpath = path.c_str();
  const char* cdir = dir.empty() ? nullptr : dir.c_str();

  int devNull = -1;
  if (im.childIn < 0 || im.childOut < 0 || im.childErr < 0) {
    devNull = aboveStd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (devNull < 0) return fail(PathError("open", "/dev/null", errno));
  }
  int inFd = im.childIn >= 0 ? im.childIn : devNull;
  int outFd = im.childOut >= 0 ? im.childOut : devNull;
  int errFd = im.childErr >= 0 ? im.childErr : devNull;

  int errPipe[2];
  if (!makePipe(errPipe)) {
    int e = errno;
    closeFd(devNull);
    return fail(PathError("pipe", "", e));
  }
  im.st->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  ignoreSigpipeOnce();
  if (timeout > Clock::duration::zero()) {
    auto [c, cancel] = WithTimeout(context, timeout);
    im.runCtx = c;
    im.stopTimer = cancel;
  } else {
    im.runCtx = context;
  }
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    auto report = [&](int stage, int err) {
      ChildFailure f{stage, err};
      (void)!::write(errPipe[1], &f, sizeof f);
      _exit(127);
    };
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the parent is already gone
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dup2(inFd, 0) < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) report(3, errno);
    // Descriptors that other parts of the process opened without close-on-exec stay ours.
    syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    if (cdir && chdir(cdir) != 0) report(1, errno);
    execve(cpath, argv.data(), envp.data());
    report(2, errno);
  }
  int forkErr = errno;
  closeFd(errPipe[1]);
  closeFd(devNull);
  im.closeChildEnds();
  if (pid < 0) {
    closeFd(errPipe[0]);
    im.stopTimer();
    return fail(PathError("fork/exec", path, forkErr));
  }
  setpgid(pid, pid);  // also here, so the group exists before anyone may kill it

  ChildFailure f{0, 0};
  size_t got = 0;
  while (got < sizeof f) {
    ssize_t r = ::read(errPipe[0], reinterpret_cast<char*>(&f) + got, sizeof f - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  closeFd(errPipe[0]);
  if (got > 0) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    im.stopTimer();
    if (got == sizeof f && f.stage == 1) return fail(PathError("chdir", dir, f.err));
    return fail(PathError("fork/exec", path, got == sizeof f ? f.err : EIO));
  }

  {
    MutexLock lk(im.st->m);
    im.st->pid = pid;
  }
  im.started = true;
  im.reg = im.runCtx.onDone([st = im.st] { st->kill(); });
  return Error();
}

RunResult Command::wait() {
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
  int waitErr = wr < 0 ? errno : 0;
  int status = 0;
  bool haveStatus = false;
  {
    MutexLock lk(im.st->m);
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r == pid) haveStatus = true;
    if (!waitErr && r < 0) waitErr = errno;
    im.st->reaped = true;
    res.killed = im.st->killed;
  }
  im.reg.reset();
  Error cause = res.killed ? im.runCtx.err() : Error();
  im.stopTimer();
  if (!keepStreamsAfterWait) im.closeStreams();

  std::string text;
  if (!haveStatus) {
    text = "wait: " + ErrnoText(waitErr ? waitErr : ECHILD);
  } else if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
    if (res.exitCode != 0) text = "exit status " + std::to_string(res.exitCode);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
    text = "signal: " + signalName(res.signal);
    if (WCOREDUMP(status)) text += " (core dumped)";
  }
  if (res.killed && !cause.ok()) {
    res.error = text.empty() ? cause : Error::WithText(text, cause);
  } else if (!text.empty()) {
    res.error = Error::New(text);
  }
  return res;
}

RunResult Command::combinedOutput() { return capture(true, true, Stderr::Capture); }
RunResult Command::output(Stderr err) { return capture(false, true, err); }
RunResult Command::run() { return capture(false, false, Stderr::Discard); }

RunResult Command::capture(bool combined, bool captureStdout, Stderr errMode) {
  Impl& im = *impl_;
  RunResult res;
  if (im.started) {
    res.error = Error::New("exec: already started");
    return res;
  }
  if (im.childIn >= 0 || im.childOut >= 0 || im.childErr >= 0) {
    res.error = Error::New("exec: pipes are for start/wait, not for a captured run");
    return res;
  }
  int outR = -1, errR = -1;
  if (captureStdout) {
    int fds[2];
    if (!makePipe(fds)) {
      res.error = PathError("pipe", "", errno);
      return res;
    }
    outR = fds[0];
    im.childOut = fds[1];
    if (combined) {
      im.childErr = fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
      if (im.childErr < 0) {
        res.error = PathError("dup", "", errno);
        closeFd(outR);
        im.closeChildEnds();
        return res;
      }
    }
  }
  if (!combined && errMode == Stderr::Capture) {
    int fds[2];
    if (!makePipe(fds)) {
      res.error = PathError("pipe", "", errno);
      closeFd(outR);
      im.closeChildEnds();
      return res;
    }
    errR = fds[0];
    im.childErr = fds[1];
  }
  if (auto err = start()) {
    closeFd(outR);
    closeFd(errR);
    res.error = err;
    return res;
  }

  // Read both streams until both end. After a kill, give them a short grace to end (a
  // process that left our group may hold them open), then stop.
  std::optional<Clock::time_point> giveUpAt;
  char buf[65536];
  while (outR >= 0 || errR >= 0) {
    struct pollfd p[3];
    int n = 0;
    int outIdx = -1, errIdx = -1;
    if (outR >= 0) outIdx = n, p[n++] = {outR, POLLIN, 0};
    if (errR >= 0) errIdx = n, p[n++] = {errR, POLLIN, 0};
    int wakeIdx = -1;
    if (!giveUpAt) wakeIdx = n, p[n++] = {im.st->wake, POLLIN, 0};
    int timeoutMs = -1;
    if (giveUpAt) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*giveUpAt - Clock::now());
      timeoutMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    int r = ::poll(p, static_cast<nfds_t>(n), timeoutMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) break;  // grace over
    if (wakeIdx >= 0 && p[wakeIdx].revents) giveUpAt = Clock::now() + std::chrono::seconds(2);
    auto drain = [&](int idx, int& fd, std::string& into) {
      if (idx < 0 || !p[idx].revents) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0)
        into.append(buf, static_cast<size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        closeFd(fd);
    };
    drain(outIdx, outR, res.output);
    drain(errIdx, errR, res.errOutput);
  }
  closeFd(outR);
  closeFd(errR);
  std::string out = std::move(res.output), errOut = std::move(res.errOutput);
  res = wait();
  res.output = std::move(out);
  res.errOutput = std::move(errOut);
  return res;
}

}  // namespace jprov::core
