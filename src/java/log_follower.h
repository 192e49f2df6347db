// Following a growing file (the language server's own log) and copying it into ours.
//
// FileFollower tails a file from its beginning: it waits for the file (and its directory) to
// appear, delivers each complete line as it is appended (no limit on length), starts again
// from the beginning when the file is replaced by a new one or truncated, and learns of
// changes through inotify rather than by polling. It reports nothing of its own.
// Thread rules: lines are delivered on the follower's own thread, one at a time; the follower
// stops and joins that thread in its destructor.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "core/log.h"

namespace jprov::java {

class FileFollower {
 public:
  using LineFunc = std::function<void(std::string_view line)>;

  // Fails only when the notification service cannot be set up.
  static core::Result<std::unique_ptr<FileFollower>> Start(std::string path, LineFunc on_line);
  ~FileFollower();
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

 private:
  FileFollower(std::string path, LineFunc on_line, int inotify_fd, int stop_fd);
  void Run();

  std::string path_;
  LineFunc on_line_;
  int inotify_fd_;
  int stop_fd_;
  std::thread thread_;
};

// The language server's log, workspace/.metadata/.log, into log: every line when logLevel is
// above 6 (announced with "following full JDTLS log"), otherwise only the lines that hold the
// marker "TRELVANE_LOG"; each as "language server log" with the field line. A follower that
// cannot be set up is logged ("unable to set up follower") and none is returned.
std::unique_ptr<FileFollower> FollowLanguageServerLog(const std::string& workspace,
                                                      const core::Logger& log, int log_level);

}  // namespace jprov::java
