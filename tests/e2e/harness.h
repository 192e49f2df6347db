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
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct TLSPair {
  std::string cert;      // self-signed for localhost and 127.0.0.1
  std::string key;       // its key
  std::string other_key;  // a key that does not belong to cert
};
TLSPair MakeTLSPair(const std::filesystem::path& dir);

struct Finished {
  int exit_code = -1;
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
  bool WaitListening(std::chrono::seconds limit = std::chrono::seconds(60));
  // Waits until the output holds text. A line logged before an answer was sent may still be in
  // the pipe when the answer arrives, so checks of the log wait for it.
  bool WaitOutput(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(20));
  std::string Output() const;
  int Port() const { return port_; }
  int Pid() const { return cmd_.Pid(); }
  // Sends sig to the provider.
  void Signal(int sig) const;
  // Waits at most limit for the provider to end by itself: its exit status, 128 + n when a
  // signal n ended it, or -1 when it still ran (it is then killed).
  int WaitExit(std::chrono::seconds limit);
  std::shared_ptr<grpc::Channel> Channel() const;
  std::shared_ptr<grpc::Channel> TlsChannel(const std::string& ca_cert_path) const;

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
