// A provider of our own: java-provider started as a child process listening on a Unix socket in
// a private (rwx------) temporary directory, its log written to a file, stopped and the
// directory removed at the end.
// Thread rules: Start, Stop and the destructor on one thread, which must live as long as the
// child (the child dies with the thread that started it, see core/process.h); the other
// members from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/process.h"
#include "core/mutex.h"

namespace jprov::client {

// The java-provider executable in the directory of our own executable.
core::Result<std::string> ProviderNextToUs();

class LocalProvider {
 public:
  struct Options {
    std::string binary;
    std::string log_file;  // empty: a file in the private directory, removed with it
    int log_level = 5;
    std::chrono::seconds start_limit{60};
  };

  // Starts the provider and waits until it listens. Fails with the reason and the last lines
  // of its log when it ends or stays silent instead.
  static core::Result<std::unique_ptr<LocalProvider>> Start(const Options& opts);
  ~LocalProvider();  // Stop()
  LocalProvider(const LocalProvider&) = delete;
  LocalProvider& operator=(const LocalProvider&) = delete;

  // "unix:<private directory>/provider.sock".
  const std::string& Address() const { return address_; }
  // The private directory; a default workspace for the language server can live here.
  const std::string& Dir() const { return dir_; }
  // True once the child's output has ended (it exited).
  bool Ended() const;
  // The last lines of its log.
  std::string LogTail(size_t lines) const;
  // Asks the child to end (SIGTERM), kills its process group after 10 s, removes the private
  // directory. Idempotent.
  void Stop();

 private:
  LocalProvider() = default;
  void Read();

  std::string dir_;
  std::string address_;
  int log_fd_ = -1;
  std::unique_ptr<core::Command> cmd_;
  core::CancelFunc kill_;
  std::shared_ptr<core::ChildStream> out_;
  std::thread reader_;
  mutable core::Mutex mutex_;
  core::CondVar changed_;
  std::string tail_ GUARDED_BY(mutex_);  // the last bytes of the log
  bool listening_ GUARDED_BY(mutex_) = false;
  bool ended_ GUARDED_BY(mutex_) = false;
  bool stopped_ = false;  // Stop runs on the owner's thread
};

}  // namespace jprov::client
