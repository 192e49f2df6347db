// Address forms and the rule that a token only travels over TLS.
#include "client/channel.h"

#include <gtest/gtest.h>

using jprov::client::CheckAddress;
using jprov::client::CheckSecurity;
using jprov::client::ConnectOptions;

namespace {

TEST(Address, Forms) {
  // Ports 1 and 65535 are the ends of the accepted range. An IPv6 address is written in brackets,
  // and a socket path may be relative.
  for (const char* good : {"localhost:9000", "127.0.0.1:1", "[::1]:65535", "unix:/tmp/p.sock",
                           "unix:relative.sock", "provider.example.org:443"}) {
    EXPECT_FALSE(CheckAddress(good)) << good;
  }
  // 0 and 65536 lie just outside the port range. "::1:9000" lacks the brackets, so its last colon
  // could belong to the address.
  for (const char* bad :
       {"", "localhost", "9000", ":9000", "localhost:", "localhost:0", "localhost:65536",
        "localhost:90x", "::1:9000", "unix:", "http://localhost:9000", "host name:9000"}) {
    auto err = CheckAddress(bad);
    // Fatal, so the message is not compared when a bad address was accepted.
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message(), "--address \"" + std::string(bad) +
                                 "\": expected HOST:PORT (such as localhost:9000) or unix:PATH");
  }
}

TEST(Address, TokenOnlyOverTls) {
  struct Case {
    ConnectOptions opts;
    // Empty when the options are accepted, since an error that is not set has an empty message.
    std::string err;
  } cases[] = {
      {{.address = "h:1"}, ""},
      {{.address = "h:1", .tls_ca = "ca.pem", .token = "t"}, ""},
      {{.address = "h:1", .tls = true, .token = "t"}, ""},
      {{.address = "h:1", .token = "t"},
       "a token is only sent over TLS: give --tls-ca FILE (or --tls)"},
      {{.tls_ca = "ca.pem"},
       "--tls, --tls-ca and --token apply to a provider given with --address"},
      {{.address = "h:1", .tls_server_name = "x"},
       "--tls-server-name needs --tls-ca FILE (or --tls)"},
  };
  for (const auto& c : cases) {
    // A CA file counts as TLS without the tls flag, as the second case shows; a token with neither
    // is refused.
    auto err = CheckSecurity(c.opts);
    EXPECT_EQ(err.Message(), c.err);
  }
}

}  // namespace
