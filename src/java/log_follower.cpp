#include "java/log_follower.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/fs.h"

namespace jprov::java {

using core::Error;

namespace {

// Events on the file's directory: the file appearing, growing, being replaced or removed, and
// the directory itself going away.
constexpr uint32_t kDirMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                              IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Events on an ancestor while the directory does not exist yet.
constexpr uint32_t kAncestorMask =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The open file being followed.
struct Followed {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t offset = 0;
  std::string partial;  // the text after the last line feed

  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    offset = 0;
    partial.clear();
  }
};

}  // namespace

core::Result<std::unique_ptr<FileFollower>> FileFollower::Start(std::string path, LineFunc on_line) {
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return Error::New("inotify_init1: " + core::ErrnoText(errno));
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    int e = errno;
    ::close(in);
    return Error::New("eventfd: " + core::ErrnoText(e));
  }
  std::unique_ptr<FileFollower> f(new FileFollower(std::move(path), std::move(on_line), in, stop));
  f->thread_ = std::thread([raw = f.get()] { raw->Run(); });
  return f;
}

FileFollower::FileFollower(std::string path, LineFunc on_line, int inotify_fd, int stop_fd)
    : path_(std::move(path)), on_line_(std::move(on_line)), inotify_fd_(inotify_fd), stop_fd_(stop_fd) {}

FileFollower::~FileFollower() {
  uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(inotify_fd_);
  ::close(stop_fd_);
}

void FileFollower::Run() {
  const std::string dir = core::DirName(path_);
  int wd = -1;
  std::string watched;  // the directory wd watches
  Followed f;
  std::string buf(64 * 1024, '\0');
  bool give_up = false;

  for (;;) {
    // Watch the file's directory; until it exists, the nearest ancestor that does.
    bool retry = false;
    if (!give_up && watched != dir) {
      for (std::string target = dir;;) {
        int nwd = ::inotify_add_watch(inotify_fd_, target.c_str(),
                                      target == dir ? kDirMask : kAncestorMask);
        if (nwd >= 0) {
          if (wd >= 0 && wd != nwd) ::inotify_rm_watch(inotify_fd_, wd);
          wd = nwd;
          watched = target;
          break;
        }
        int err = errno;
        std::string parent = core::DirName(target);
        if ((err != ENOENT && err != ENOTDIR) || parent == target) {
          give_up = true;  // nothing can be watched: only stop ends the wait
          break;
        }
        // The level below the parent may have appeared meanwhile: look again at once.
        if (Exists(target)) {
          retry = true;
          break;
        }
        target = parent;
      }
    }
    if (!retry && watched == dir) {
      if (f.fd < 0) {
        f.fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (f.fd >= 0 && ::fstat(f.fd, &st) == 0) {
          f.dev = st.st_dev;
          f.ino = st.st_ino;
        }
      }
      if (f.fd >= 0) {
        struct stat st {};
        if (::fstat(f.fd, &st) == 0 && st.st_size < f.offset) {  // truncated: from the top
          ::lseek(f.fd, 0, SEEK_SET);
          f.offset = 0;
          f.partial.clear();
        }
        for (;;) {
          ssize_t n = ::read(f.fd, buf.data(), buf.size());
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          f.offset += n;
          f.partial.append(buf.data(), static_cast<size_t>(n));
          size_t start = 0;
          for (size_t nl; (nl = f.partial.find('\n', start)) != std::string::npos; start = nl + 1) {
            on_line_(std::string_view(f.partial).substr(start, nl - start));
          }
          f.partial.erase(0, start);
        }
        // Replaced or removed: the old file is read to its end; follow the new one.
        struct stat now {};
        if (::stat(path_.c_str(), &now) != 0 || now.st_dev != f.dev || now.st_ino != f.ino) {
          f.Close();
          retry = Exists(path_);
        }
      }
    } else if (!retry && !give_up && !watched.empty()) {
      // Watching an ancestor: the next level down may have appeared before the watch was set.
      std::string below = dir;
      while (core::DirName(below) != watched && core::DirName(below) != below) below = core::DirName(below);
      retry = Exists(below);
    }
    if (retry) continue;

    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
    int r = ::poll(fds, give_up ? 1 : 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[0].revents & POLLIN)) return;
    for (;;) {
      ssize_t n = ::read(inotify_fd_, buf.data(), buf.size());
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
        if (ev->wd == wd && (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))) {
          if (!(ev->mask & IN_IGNORED)) ::inotify_rm_watch(inotify_fd_, wd);
          wd = -1;
          watched.clear();
        }
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
}

std::unique_ptr<FileFollower> FollowLanguageServerLog(const std::string& workspace,
                                                      const core::Logger& log, int log_level) {
  std::string path = workspace.empty() ? ".metadata/.log" : workspace + "/.metadata/.log";
  path = core::CleanPath(path);
  const bool full = log_level > 6;
  auto follower = FileFollower::Start(path, [log, full](std::string_view line) {
    if (full || line.find("TRELVANE_LOG") != std::string_view::npos) {
      log.Info("language server log", "line", line);
    }
  });
  if (!follower.Ok()) {
    log.Error(follower.Error(), "unable to set up follower");
    return nullptr;
  }
  if (full) log.Info("following full JDTLS log", "path", path, "logLevel", log_level);
  return std::move(follower).Value();
}

}  // namespace jprov::java
