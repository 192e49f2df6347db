// Test side of a JSON-RPC stream: writes raw frames and reads what the connection writes,
// over a plain file descriptor (one end of a socketpair or pipe). Every read has a time limit
// so that a broken connection fails the test instead of hanging it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "jsonrpc2/conn.h"
#include "jsonrpc2/stream.h"

namespace jprov::testing {

class RawPeer {
 public:
  RawPeer(int read_fd, int write_fd) : rfd_(read_fd), wfd_(write_fd) {}
  explicit RawPeer(int fd) : rfd_(fd), wfd_(fd) {}
  ~RawPeer() { CloseAll(); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // Writes all bytes; false when the other side is gone.
  bool WriteRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t k = rfd_ == wfd_ ? ::send(wfd_, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                               : ::write(wfd_, bytes.data(), bytes.size());
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(k));
    }
    return true;
  }
  bool Send(std::string_view body) {
    return WriteRaw("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    std::string(body));
  }
  bool SendJson(const nlohmann::json& j) { return Send(j.dump()); }

  // The next framed body, or nullopt on timeout or end of stream.
  std::optional<std::string> Recv(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto hdr_end = buf_.find("\r\n\r\n");
      if (hdr_end != std::string::npos) {
        auto pos = buf_.find("Content-Length: ");
        size_t len = std::stoul(buf_.substr(pos + 16, hdr_end - pos - 16));
        if (buf_.size() >= hdr_end + 4 + len) {
          std::string body = buf_.substr(hdr_end + 4, len);
          buf_.erase(0, hdr_end + 4 + len);
          return body;
        }
      }
      if (!Fill(deadline)) return std::nullopt;
    }
  }
  std::optional<nlohmann::json> RecvJson(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto b = Recv(timeout);
    if (!b) return std::nullopt;
    return nlohmann::json::parse(*b);
  }
  // True when the other side has closed (end of stream within the time limit).
  bool WaitEof(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Fill(deadline)) {
    }
    return eof_;
  }
  // Everything received so far that was not taken as a frame.
  const std::string& Pending() const { return buf_; }

  void CloseWrite() {
    if (wfd_ < 0) return;
    if (rfd_ == wfd_) {
      ::shutdown(wfd_, SHUT_WR);
    } else {
      ::close(wfd_);
      wfd_ = -1;
    }
  }
  void CloseRead() {
    if (rfd_ < 0 || rfd_ == wfd_) return;
    ::close(rfd_);
    rfd_ = -1;
  }
  void CloseAll() {
    if (rfd_ >= 0) ::close(rfd_);
    if (wfd_ >= 0 && wfd_ != rfd_) ::close(wfd_);
    rfd_ = wfd_ = -1;
  }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    if (rfd_ < 0 || eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p = {rfd_, POLLIN, 0};
    int k = ::poll(&p, 1, static_cast<int>(left.count()));
    if (k <= 0) return false;
    char tmp[65536];
    ssize_t n = ::read(rfd_, tmp, sizeof tmp);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int rfd_;
  int wfd_;
  std::string buf_;
  bool eof_ = false;
};

// A dialer that hands out a stream made beforehand.
class FixedDialer : public jsonrpc2::Dialer {
 public:
  explicit FixedDialer(std::shared_ptr<jsonrpc2::Stream> s) : s_(std::move(s)) {}
  core::Result<std::shared_ptr<jsonrpc2::Stream>> Dial(const core::Context&) override { return s_; }

 private:
  std::shared_ptr<jsonrpc2::Stream> s_;
};

// A connection on one end of a socketpair and a RawPeer on the other.
struct SocketPairConn {
  std::shared_ptr<jsonrpc2::Connection> conn;
  std::unique_ptr<RawPeer> peer;
};

inline SocketPairConn DialSocketPair(jsonrpc2::ConnectionOptions opts = {}) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  FixedDialer d(std::make_shared<jsonrpc2::FdStream>(sv[0], "test-socket"));
  auto c = jsonrpc2::Dial(core::Context::Background(), d, opts);
  if (!c.Ok()) std::abort();
  return SocketPairConn{c.Value(), std::make_unique<RawPeer>(sv[1])};
}

}  // namespace jprov::testing
