// The `server` record behind NewServer: it implements the three provider services.
// Private to the service host. Thread rules: handlers run concurrently on gRPC's threads;
// `clients` is guarded by `mutex`, held only around map access.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "library.grpc.pb.h"
#include "provider/server.h"

namespace jprov::provider {

struct clientMapItem {
  std::shared_ptr<ServiceClient> client;
};

class server final : public Server,
                     public ::provider::ProviderService::Service,
                     public ::provider::ProviderCodeLocationService::Service,
                     public ::provider::ProviderDependencyLocationService::Service {
 public:
  core::Error Start(const core::Context& ctx) override;

  grpc::Status Capabilities(grpc::ServerContext* ctx, const google::protobuf::Empty* req,
                            ::provider::CapabilitiesResponse* resp) override;

  std::shared_ptr<BaseClient> Client;
  CodeSnip* CodeSnipeResolver = nullptr;                  // the same object, when it offers it
  DependencyLocationResolver* DepLocationResolver = nullptr;  // likewise
  core::Logger Log;
  int64_t Port = 0;
  std::string CertPath;
  std::string KeyPath;
  std::string SecretKey;
  std::string SocketPath;

 private:
  std::shared_mutex mutex;
  std::map<int64_t, clientMapItem> clients;
};

}  // namespace jprov::provider
