/*
 * Runs a provider as a child process and follows its output. Start launches the child and a reader
 * thread, then sleeps until that thread reports the listening message or the end of the output.
 * The reader copies the output to the log file and keeps its end in memory for error messages.
 * Both sides share the tail and two flags under one mutex. Stop undoes whatever part of Start was
 * reached, so it also serves the failure paths.
 */
#include "client/local_provider.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "core/fs.h"
#include "core/mutex.h"

namespace jprov::client {

namespace {

using core::Error;

constexpr size_t kTailBytes = 64 * 1024;
constexpr std::string_view kListening = "server listening at";
constexpr auto kStopGrace = std::chrono::seconds(10);

}  // namespace

// Resolves the link to the running executable, so a client called through a symlink looks beside
// the real file, not beside the link.
core::Result<std::string> ProviderNextToUs() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::New("cannot find our own executable: " + ec.message());
  std::filesystem::path binary = self.parent_path() / "java-provider";
  if (::access(binary.c_str(), X_OK) != 0)
    return Error::New("the provider program " + binary.string() +
                      " was not found next to this client; install both together, or give "
                      "--address HOST:PORT of a running provider");
  return binary.string();
}

// Each early return destroys p, whose destructor calls Stop; a failed start therefore leaves
// neither child nor directory handling to the caller.
core::Result<std::unique_ptr<LocalProvider>> LocalProvider::Start(const Options& opts) {
  std::unique_ptr<LocalProvider> p(new LocalProvider());
  // MkdirTemp makes the directory rwx------: no other user reaches the socket.
  auto dir = core::MkdirTemp(core::TempDir(), "java-provider-client-*");
  if (!dir.Ok()) return Error::Wrap(dir.Error(), "cannot make a private directory");
  p->dir_ = *dir;
  std::string socket = p->dir_ + "/provider.sock";
  p->address_ = "unix:" + socket;

  std::string log_file = opts.log_file.empty() ? p->dir_ + "/provider.log" : opts.log_file;
  p->log_fd_ = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (p->log_fd_ < 0) return core::PathError("open", log_file, errno);

  p->cmd_ = std::make_unique<core::Command>(
      opts.binary,
      std::vector<std::string>{"-socket", socket, "-log-level", std::to_string(opts.log_level)});
  // The child runs under this context; kill_ cancels it, which Stop uses once the grace period is
  // over.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  p->cmd_->context = ctx;
  p->kill_ = cancel;
  auto out = p->cmd_->StdoutPipe();
  if (!out.Ok()) return out.Error();
  p->out_ = *out;
  if (Error err = p->cmd_->Start()) return Error::Wrap(err, "cannot start " + opts.binary);
  // The raw pointer stays valid when p is returned, as the object itself does not move, and Stop
  // joins the thread before the members go.
  p->reader_ = std::thread([raw = p.get()] { raw->Read(); });

  core::MutexLock lock(p->mutex_);
  const auto limit = std::chrono::steady_clock::now() + opts.start_limit;
  bool settled = true;
  while (settled && !p->listening_ && !p->ended_)
    settled = p->changed_.WaitUntil(p->mutex_, limit);
  // Looks at the flags once more, since they may have changed just as the wait timed out; the
  // message below then names the right cause.
  settled = p->listening_ || p->ended_;
  if (p->listening_) return p;
  // LogTail locks the same mutex, and the reader needs it to finish before Stop can join it.
  lock.Unlock();
  std::string why = settled ? "the provider ended before it listened"
                            : "the provider did not listen within " +
                                  std::to_string(opts.start_limit.count()) + " s";
  std::string tail = p->LogTail(10);
  return Error::New(why + (tail.empty() ? "" : "; its last log lines:\n" + tail));
}

LocalProvider::~LocalProvider() { Stop(); }

void LocalProvider::Read() {
  char buf[8192];
  for (;;) {
    auto n = out_->Read(buf, sizeof buf);
    if (!n.Ok() || *n == 0) break;
    (void)core::WriteAll(log_fd_, "provider log", std::string_view(buf, *n));
    core::MutexLock lock(mutex_);
    tail_.append(buf, *n);
    // Searches the collected tail, not just the new bytes, so a message split over two reads is
    // still found.
    if (!listening_ && tail_.find(kListening) != std::string::npos) {
      listening_ = true;
      changed_.SignalAll();
    }
    // Cuts to half the limit so that not every read has to move the buffer: 65,537 bytes shrink to
    // the last 32,768.
    if (tail_.size() > kTailBytes) tail_.erase(0, tail_.size() - kTailBytes / 2);
  }
  core::MutexLock lock(mutex_);
  ended_ = true;
  changed_.SignalAll();
}

bool LocalProvider::Ended() const {
  core::MutexLock lock(mutex_);
  return ended_;
}

// Steps back one line feed per line wanted. With "a\nb\nc\n" and 2 lines, the final feed is
// dropped, the search stops at offsets 3 and 1, and the text from offset 2, "b\nc", is returned. A
// shorter log is returned whole.
std::string LocalProvider::LogTail(size_t lines) const {
  core::MutexLock lock(mutex_);
  std::string_view t = tail_;
  while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  size_t from = t.size();
  for (size_t i = 0; i < lines; ++i) {
    size_t nl = from == 0 ? std::string_view::npos : t.rfind('\n', from - 1);
    if (nl == std::string_view::npos) {
      from = 0;
      break;
    }
    from = nl;
  }
  if (from < t.size() && t[from] == '\n') ++from;
  return std::string(t.substr(from));
}

void LocalProvider::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (cmd_ && cmd_->Pid() > 0) {
    ::kill(cmd_->Pid(), SIGTERM);
    // The kill of the whole group (language server included) waits for the grace period.
    auto [waited, done] = core::WithCancel(core::Context::Background());
    std::thread guard([w = waited, kill = kill_] {
      if (!w.WaitFor(kStopGrace)) kill();
    });
    (void)cmd_->Wait();
    // Wakes the guard thread once the child has been waited for, so that the join does not last
    // the full grace period.
    done();
    guard.join();
  }
  // The reader writes to log_fd_, so it must be finished before the descriptor is closed and its
  // number can be reused.
  if (reader_.joinable()) reader_.join();
  if (log_fd_ >= 0) ::close(log_fd_);
  log_fd_ = -1;
  if (!dir_.empty()) {
    // A language server killed a moment ago may still be writing into its workspace here.
    for (int attempt = 0; attempt < 20; ++attempt) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

}  // namespace jprov::client
