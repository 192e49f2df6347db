/*
 * Checks the connection options and makes a gRPC channel from them. MakeChannel does not call the
 * two checks, so they belong before it: without TLS it leaves a token or server name unused
 * instead of failing. The functions share no state beyond the options passed in.
 */
#include "client/channel.h"

#include <charconv>

#include "core/fs.h"

namespace jprov::client {

using core::Error;

Error CheckAddress(std::string_view address) {
  const Error bad = Error::New("--address \"" + std::string(address) +
                               "\": expected HOST:PORT (such as localhost:9000) or unix:PATH");
  if (address.starts_with("unix:")) return address.size() > 5 ? Error() : bad;
  // The last colon splits host from port: "[::1]:9000" gives "[::1]" and "9000", while "::1:9000"
  // gives the host "::1", refused for lack of brackets.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return bad;
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.find(':') != std::string_view::npos && !(host.front() == '[' && host.back() == ']'))
    return bad;  // an IPv6 address needs its brackets
  // from_chars stops at the first non-digit, so "90x" parses as 90 and is caught only by the end
  // test.
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535)
    return bad;
  for (char c : host)
    if (c == '/' || c == ' ' || c == '?' || c == '#') return bad;
  return Error();
}

Error CheckSecurity(const ConnectOptions& opts) {
  bool tls = opts.tls || !opts.tls_ca.empty();
  if (!opts.token.empty() && !tls)
    return Error::New("a token is only sent over TLS: give --tls-ca FILE (or --tls)");
  if (tls && opts.address.empty())
    return Error::New("--tls, --tls-ca and --token apply to a provider given with --address");
  if (!opts.tls_server_name.empty() && !tls)
    return Error::New("--tls-server-name needs --tls-ca FILE (or --tls)");
  return Error();
}

core::Result<std::shared_ptr<grpc::Channel>> MakeChannel(const std::string& address,
                                                         const ConnectOptions& opts) {
  grpc::ChannelArguments args;
  // The provider's answers (incident lists, dependency trees) may be large.
  args.SetMaxReceiveMessageSize(-1);
  std::shared_ptr<grpc::ChannelCredentials> creds;
  // A CA file alone turns TLS on, as in CheckSecurity. Without one, gRPC falls back to its default
  // roots.
  if (opts.tls || !opts.tls_ca.empty()) {
    grpc::SslCredentialsOptions ssl;
    if (!opts.tls_ca.empty()) {
      auto pem = core::ReadFile(opts.tls_ca);
      if (!pem.Ok()) return Error::Wrap(pem.Error(), "cannot read the --tls-ca file");
      ssl.pem_root_certs = *pem;
    }
    creds = grpc::SslCredentials(ssl);
    if (!opts.token.empty())
      creds = grpc::CompositeChannelCredentials(creds, grpc::AccessTokenCredentials(opts.token));
    if (!opts.tls_server_name.empty()) args.SetSslTargetNameOverride(opts.tls_server_name);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  // Creating a channel does not connect; an unreachable provider shows at the first call.
  return grpc::CreateCustomChannel(address, creds, args);
}

}  // namespace jprov::client
