// The pipe dialer and ConnectRPC: reaching a JSON-RPC peer that listens on a local endpoint
// named by a path. On POSIX the endpoint is a Unix domain socket. A listener whose backlog is
// full is tried again every 10 ms for as long as the Context lives; a refused connection
// (bound but not yet listening, or a stale socket whose server has gone) is tried again every
// 10 ms for at most kRefusedRetryFor. A path that is not a socket, and any other failure, is
// returned at once as "open <path>: <message>".
// Thread rules: Dial and ConnectRPC may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "jsonrpc2/conn.h"

namespace jprov::socket {

// How long to wait before trying a busy listener again.
inline constexpr std::chrono::milliseconds kBusyRetry{10};
// How long a refused connection is tried again before the dialer gives up.
inline constexpr std::chrono::seconds kRefusedRetryFor{2};

class PipeDialer final : public jsonrpc2::Dialer {
 public:
  explicit PipeDialer(std::string address) : address_(std::move(address)) {}
  // A connected stream, the Context's error when it ends while the listener is busy, or
  // "open <path>: <message>".
  core::Result<std::shared_ptr<jsonrpc2::Stream>> Dial(const core::Context& ctx) override;
  const std::string& Address() const { return address_; }

 private:
  std::string address_;
};

// Dials path and starts a connection whose handler is `handler` (none: every request is
// declined with method-not-found). The dialer's error is returned unchanged.
core::Result<std::shared_ptr<jsonrpc2::Connection>> ConnectRPC(
    const core::Context& ctx, const std::string& path, std::shared_ptr<jsonrpc2::Handler> handler);

}  // namespace jprov::socket
