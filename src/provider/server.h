// The gRPC service host: listens on a TCP port or a Unix domain socket, optionally with TLS
// (and then optionally a bearer-token check), and serves the provider services plus reflection.
// Thread rules: Start blocks the calling thread while serving; calls run on gRPC's threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "provider/client.h"

namespace jprov::provider {

class Server {
 public:
  virtual ~Server() = default;
  // Opens the endpoint, registers the services and serves. Returns only when serving ends or
  // could not begin; on success it does not return while the process lives.
  virtual core::Error Start(const core::Context& ctx) = 0;
};

// secretKey empty → the environment variable JWT_SECRET (possibly empty).
std::unique_ptr<Server> NewServer(std::shared_ptr<BaseClient> client, int64_t port,
                                  std::string certPath, std::string keyPath,
                                  std::string secretKey, std::string socketPath,
                                  const core::Logger& log);

}  // namespace jprov::provider
