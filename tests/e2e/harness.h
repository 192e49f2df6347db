// Starting the built provider binary from tests and talking to it.
#pragma once

#include <grpcpp/grpcpp.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/process.h"

namespace jprov::e2e {

// The built java-provider binary.
std::string BinaryPath();

// A port that was free a moment ago.
int FreePort();

// A fresh directory removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct TLSPair {
  std::string cert;      // self-signed for localhost and 127.0.0.1
  std::string key;       // its key
  std::string otherKey;  // a key that does not belong to cert
};
TLSPair MakeTLSPair(const std::filesystem::path& dir);

struct Finished {
  int exitCode = -1;
  std::string out;
  std::string err;
};
// Runs the binary to its end (killed after 60 s); env entries override inherited ones.
Finished RunToEnd(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env);

// The binary serving in the background; killed when the object dies.
class ProviderProcess {
 public:
  explicit ProviderProcess(std::vector<std::string> args,
                           const std::map<std::string, std::string>& env = {});
  ~ProviderProcess();

  // Waits for the "server listening at" line.
  bool waitListening(std::chrono::seconds limit = std::chrono::seconds(60));
  // Waits until the output holds text. A line logged before an answer was sent may still be in
  // the pipe when the answer arrives, so checks of the log wait for it.
  bool waitOutput(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(20));
  std::string output() const;
  int port() const { return port_; }
  int pid() const { return cmd_.pid(); }
  // Sends sig to the provider.
  void signal(int sig) const;
  // Waits at most limit for the provider to end by itself: its exit status, 128 + n when a
  // signal n ended it, or -1 when it still ran (it is then killed).
  int waitExit(std::chrono::seconds limit);
  std::shared_ptr<grpc::Channel> channel() const;
  std::shared_ptr<grpc::Channel> tlsChannel(const std::string& caCertPath) const;

 private:
  core::Command cmd_;
  std::shared_ptr<core::ChildStream> out_;
  std::thread reader_;
  mutable std::mutex m_;
  std::string text_;
  int port_ = 0;
  bool waited_ = false;
};

}  // namespace jprov::e2e
