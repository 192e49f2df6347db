// The gRPC channel to a provider: address forms, TLS and the bearer token.
// Pure set-up; the channel itself is thread-safe as gRPC's is.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <string_view>

#include "client/options.h"
#include "core/error.h"

namespace jprov::client {

// Success when address is "unix:PATH" (PATH not empty) or "HOST:PORT" (PORT 1 to 65535,
// HOST a name, an IPv4 address or a bracketed IPv6 address); else an error saying the forms.
core::Error CheckAddress(std::string_view address);

// Checks the combination of options: a token is only ever sent over TLS.
core::Error CheckSecurity(const ConnectOptions& opts);

// A channel to address with the options' TLS and token. Fails when the CA file cannot be read.
core::Result<std::shared_ptr<grpc::Channel>> MakeChannel(const std::string& address,
                                                         const ConnectOptions& opts);

}  // namespace jprov::client
