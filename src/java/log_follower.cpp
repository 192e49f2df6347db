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

bool exists(const std::string& path) {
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

  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    offset = 0;
    partial.clear();
  }
};

}  // namespace

core::Result<std::unique_ptr<FileFollower>> FileFollower::Start(std::string path, LineFunc onLine) {
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return Error::New("inotify_init1: " + core::ErrnoText(errno));
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    int e = errno;
    ::close(in);
    return Error::New("eventfd: " + core::ErrnoText(e));
  }
  std::unique_ptr<FileFollower> f(new FileFollower(std::move(path), std::move(onLine), in, stop));
  f->thread_ = std::thread([raw = f.get()] { raw->run(); });
  return f;
}

FileFollower::FileFollower(std::string path, LineFunc onLine, int inotifyFd, int stopFd)
    : path_(std::move(path)), onLine_(std::move(onLine)), inotifyFd_(inotifyFd), stopFd_(stopFd) {}

FileFollower::~FileFollower() {
  uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(inotifyFd_);
  ::close(stopFd_);
}

void FileFollower::run() {
  const std::string dir = core::DirName(path_);
  int wd = -1;
  std::string watched;  // the directory wd watches
  Followed f;
  std::string buf(64 * 1024, '\0');
  bool giveUp = false;

  for (;;) {
    // Watch the file's directory; until it exists, the nearest ancestor that does.
    bool retry = false;
    if (!giveUp && watched != dir) {
      for (std::string target = dir;;) {
        int nwd = ::inotify_add_watch(inotifyFd_, target.c_str(),
                                      target == dir ? kDirMask : kAncestorMask);
        if (nwd >= 0) {
          if (wd >= 0 && wd != nwd) ::inotify_rm_watch(inotifyFd_, wd);
          wd = nwd;
          watched = target;
          break;
        }
        int err = errno;
        std::string parent = core::DirName(target);
        if ((err != ENOENT && err != ENOTDIR) || parent == target) {
          giveUp = true;  // nothing can be watched: only stop ends the wait
          break;
        }
        // The level below the parent may have appeared meanwhile: look again at once.
        if (exists(target)) {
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
            onLine_(std::string_view(f.partial).substr(start, nl - start));
          }
          f.partial.erase(0, start);
        }
        // Replaced or removed: the old file is read to its end; follow the new one.
        struct stat now {};
        if (::stat(path_.c_str(), &now) != 0 || now.st_dev != f.dev || now.st_ino != f.ino) {
          f.close();
          retry = exists(path_);
        }
      }
    } else if (!retry && !giveUp && !watched.empty()) {
      // Watching an ancestor: the next level down may have appeared before the watch was set.
      std::string below = dir;
      while (core::DirName(below) != watched && core::DirName(below) != below) below = core::DirName(below);
      retry = exists(below);
    }
    if (retry) continue;

    pollfd fds[2] = {{stopFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}};
    int r = ::poll(fds, giveUp ? 1 : 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[0].revents & POLLIN)) return;
    for (;;) {
      ssize_t n = ::read(inotifyFd_, buf.data(), buf.size());
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
        if (ev->wd == wd && (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))) {
          if (!(ev->mask & IN_IGNORED)) ::inotify_rm_watch(inotifyFd_, wd);
          wd = -1;
          watched.clear();
        }
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
}

std::unique_ptr<FileFollower> followLanguageServerLog(const std::string& workspace,
                                                      const core::Logger& log, int logLevel) {
  std::string path = workspace.empty() ? ".metadata/.log" : workspace + "/.metadata/.log";
  path = core::CleanPath(path);
  const bool full = logLevel > 6;
  auto follower = FileFollower::Start(path, [log, full](std::string_view line) {
    if (full || line.find("TRELVANE_LOG") != std::string_view::npos) {
      log.info("language server log", "line", line);
    }
  });
  if (!follower.ok()) {
    log.error(follower.error(), "unable to set up follower");
    return nullptr;
  }
  if (full) log.info("following full JDTLS log", "path", path, "logLevel", logLevel);
  return std::move(follower).value();
}

}  // namespace jprov::java
