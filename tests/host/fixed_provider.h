// Test doubles for driving the real server over a socket pair: a dialer that hands out one
// prepared stream, and a provider whose Init gives one prepared service client.
#pragma once

#include <memory>
#include <vector>

#include "jsonrpc2/conn.h"
#include "records/client.h"

namespace jprov::provider::testing {

struct FixedDialer : jsonrpc2::Dialer {
  std::shared_ptr<jsonrpc2::Stream> s;
  core::Result<std::shared_ptr<jsonrpc2::Stream>> Dial(const core::Context&) override { return s; }
};

class FixedProvider final : public BaseClient {
 public:
  std::shared_ptr<ServiceClient> client;
  std::vector<Capability> Capabilities() override { return {}; }
  core::Result<InitResult> Init(const core::Context&, const core::Logger&,
                                const InitConfig& cfg) override {
    return InitResult{client, cfg};
  }
};

}  // namespace jprov::provider::testing
