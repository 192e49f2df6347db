// The gRPC service host: listens on a TCP port (all addresses, or one) or a Unix domain socket
// (owner-only), optionally with TLS (and then optionally a bearer-token check), and serves the
// provider services, the standard health service and reflection.
// Thread rules: Start blocks the calling thread while serving; calls run on gRPC's threads;
// GracefulStop and RemoveSocketFile may be called from any thread (a signal-handling one).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "records/client.h"

namespace jprov::provider {

class Server {
 public:
  virtual ~Server() = default;
  // Opens the endpoint, registers the services and serves. Returns only when serving ends or
  // could not begin; on success it does not return while the process lives.
  virtual core::Error Start(const core::Context& ctx) = 0;
  // The orderly end: health turns NOT_SERVING, no new calls are accepted (calls in flight get
  // kCallGrace before gRPC cancels them), every registered client is stopped in parallel, Inits
  // still running are cancelled (their clients are stopped, not registered), and the socket
  // file is removed. Returns when that is done or at deadline, whichever comes first; Start
  // returns once serving has ended. A second call returns at once.
  virtual void GracefulStop(core::Clock::time_point deadline) = 0;
  // Removes the Unix socket file that Start created, if that file is still there. Quick; for an
  // exit that cannot wait for GracefulStop.
  virtual void RemoveSocketFile() = 0;
};

// How long calls in flight may still run after a GracefulStop has begun.
inline constexpr std::chrono::seconds kCallGrace{5};

// secretKey empty → the environment variable JWT_SECRET (possibly empty). address: the host
// or IP address the TCP port is bound to; empty: every address.
std::unique_ptr<Server> NewServer(std::shared_ptr<BaseClient> client, int64_t port,
                                  std::string cert_path, std::string key_path,
                                  std::string secret_key, std::string socket_path,
                                  const core::Logger& log, std::string address = "");

}  // namespace jprov::provider
