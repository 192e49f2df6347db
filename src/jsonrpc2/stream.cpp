/*
 * Moves bytes over file descriptors in such a way that Close from another thread ends a blocked
 * transfer. FdFile does the work and the public classes forward to one. A transfer registers with
 * Enter, tries the system call, sleeps in WaitFor while the descriptor is not ready, and signs off
 * with Leave. Close marks the file closed, signals the eventfd and waits for the running transfers
 * to leave before it releases the descriptors.
 */
#include "jsonrpc2/stream.h"
#include "core/mutex.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <mutex>

namespace jprov::jsonrpc2 {

using core::Error;

const Error& ErrEOF() {
  static const Error kE = Error::New("EOF");
  return kE;
}

const Error& ErrUnexpectedEOF() {
  static const Error kE = Error::New("unexpected EOF");
  return kE;
}

Error SysError(std::string_view op, std::string_view name, int errnum) {
  char buf[256];
  // GNU strerror_r returns the message (maybe not in buf).
  std::string msg = strerror_r(errnum, buf, sizeof buf);
  // Only the first letter is lowered. The cast matters because tolower is undefined for negative
  // char values.
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  std::string text;
  text.append(op).append(" ").append(name).append(": ").append(msg);
  return Error::New(std::move(text));
}

// A descriptor with a close that wakes blocked readers and writers: the descriptor is
// non-blocking, waits happen in poll() together with an eventfd that Close signals, and the
// descriptor is closed only after every operation in progress has left it (so its number is
// never reused under a running read).
class FdFile {
 public:
  FdFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int fl = ::fcntl(fd_, F_GETFL);
    // The flag belongs to the open file description, so duplicates of fd become non-blocking as
    // well.
    if (fl >= 0) ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
    struct stat st;
    socket_ = ::fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode);
  }
  ~FdFile() { (void)Close(); }

  IOResult Read(char* p, size_t n) {
    IOResult r;
    // A read of zero bytes would return 0 and be taken for the end of the stream.
    if (n == 0) return r;
    if (!Enter()) {
      r.err = Closed("read");
      return r;
    }
    for (;;) {
      ssize_t k = ::read(fd_, p, n);
      if (k > 0) {
        r.n = static_cast<size_t>(k);
        break;
      }
      if (k == 0) {
        r.err = ErrEOF();
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitFor(POLLIN)) {
          r.err = Closed("read");
          break;
        }
        continue;
      }
      r.err = SysError("read", name_, errno);
      break;
    }
    Leave();
    return r;
  }

  IOResult Write(const char* p, size_t n) {
    IOResult r;
    if (!Enter()) {
      r.err = Closed("write");
      return r;
    }
    while (r.n < n) {
      ssize_t k = WriteSome(p + r.n, n - r.n);
      if (k >= 0) {
        // A short write moves the start forward: if 4 of 10 bytes go out, the next try sends 6
        // from p + 4. After a failure r.n still tells how many were sent.
        r.n += static_cast<size_t>(k);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitFor(POLLOUT)) {
          r.err = Closed("write");
          break;
        }
        continue;
      }
      r.err = SysError("write", name_, errno);
      break;
    }
    Leave();
    return r;
  }

  Error Close() {
    {
      core::MutexLock lk(m_);
      if (closed_) return Closed("close");
      // From here Enter refuses newcomers, so active_ can only fall.
      closed_ = true;
      if (wake_ >= 0) {
        // The eventfd is never read, so it stays readable and wakes a blocked reader and a blocked
        // writer alike.
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
      }
      while (!(active_ == 0)) cv_.Wait(m_);
    }
    // The lock is no longer needed: new transfers are refused and the old ones have left, so
    // nothing else uses the descriptors.
    Error err;
    if (fd_ >= 0 && socket_) ::shutdown(fd_, SHUT_RDWR);  // the peer sees the end at once
    // On Linux the descriptor is gone even when close reports EINTR, so that is neither an error
    // nor a reason to try again.
    if (fd_ >= 0 && ::close(fd_) != 0 && errno != EINTR) err = SysError("close", name_, errno);
    if (wake_ >= 0) ::close(wake_);
    fd_ = wake_ = -1;
    return err;
  }

 private:
  Error Closed(std::string_view op) const {
    return Error::New(std::string(op) + " " + name_ + ": file already closed");
  }

  bool Enter() {
    core::MutexLock lk(m_);
    // The test and the count share one lock, so Close either sees this transfer in active_ or has
    // already refused it.
    if (closed_) return false;
    ++active_;
    return true;
  }
  void Leave() {
    core::MutexLock lk(m_);
    if (--active_ == 0) cv_.SignalAll();
  }

  // Waits until the descriptor is ready for events; false when Close was called.
  bool WaitFor(short events) {
    for (;;) {
      struct pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
      int k = ::poll(fds, wake_ >= 0 ? 2 : 1, -1);
      if (k < 0 && errno == EINTR) continue;
      {
        core::MutexLock lk(m_);
        // closed_ decides, not the poll results, so a close wins even when the descriptor is ready
        // too.
        if (closed_) return false;
      }
      return true;  // ready, hung up or failed: the next call reports which
    }
  }

  ssize_t WriteSome(const char* p, size_t n) {
    if (socket_) return ::send(fd_, p, n, MSG_NOSIGNAL);
    // A pipe: keep the SIGPIPE of a gone reader away from the process.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // The mask is changed for this thread only, and the SIGPIPE of a failed write is sent to the
    // thread that wrote.
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t k = ::write(fd_, p, n);
    int saved = errno;
    // The pending signal must be consumed before the old mask returns, or it would be delivered
    // then. If the caller had SIGPIPE blocked already, it is left alone.
    if (k < 0 && saved == EPIPE && !sigismember(&old, SIGPIPE)) {
      struct timespec zero = {0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The signal calls may overwrite errno, which Write inspects next.
    errno = saved;
    return k;
  }

  int fd_;
  int wake_ = -1;
  std::string name_;
  bool socket_ = false;
  core::Mutex m_;
  core::CondVar cv_;
  int active_ GUARDED_BY(m_) = 0;
  bool closed_ GUARDED_BY(m_) = false;
};

FdReadCloser::FdReadCloser(int fd, std::string name)
    : f_(std::make_unique<FdFile>(fd, std::move(name))) {}
FdReadCloser::~FdReadCloser() = default;
IOResult FdReadCloser::Read(char* buf, size_t size) { return f_->Read(buf, size); }
Error FdReadCloser::Close() { return f_->Close(); }

FdWriteCloser::FdWriteCloser(int fd, std::string name)
    : f_(std::make_unique<FdFile>(fd, std::move(name))) {}
FdWriteCloser::~FdWriteCloser() = default;
IOResult FdWriteCloser::Write(std::string_view data) { return f_->Write(data.data(), data.size()); }
Error FdWriteCloser::Close() { return f_->Close(); }

FdStream::FdStream(int fd, std::string name) : f_(std::make_unique<FdFile>(fd, std::move(name))) {}
FdStream::~FdStream() = default;
IOResult FdStream::Read(char* buf, size_t size) { return f_->Read(buf, size); }
IOResult FdStream::Write(std::string_view data) { return f_->Write(data.data(), data.size()); }
Error FdStream::Close() { return f_->Close(); }

}  // namespace jprov::jsonrpc2
