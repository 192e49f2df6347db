// The `server` record behind NewServer: it implements the three provider services.
// Private to the service host. Thread rules: the quick handlers (Capabilities, Stop,
// GetCodeSnip) run on gRPC's threads; every handler that waits (on the provider, the language
// server or the progress queue) is a callback method whose work runs on the host's own bounded
// pool, under a Context that gRPC's cancellation notice ends at once. `clients` is guarded by
// `mutex`, held only around map access.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/chan.h"
#include "library.grpc.pb.h"
#include "progress/progress.h"
#include "progress/reporter/channel_reporter.h"
#include "host/health.h"
#include "host/server.h"
#include "core/mutex.h"

namespace jprov::provider {

struct ClientMapItem {
  std::shared_ptr<ServiceClient> client;
};

// The waiting methods as callback methods; the answers of Evaluate and of the dependency
// methods leave as bytes written directly.
using ProviderService = ::provider::ProviderService::WithCallbackMethod_Init<
    ::provider::ProviderService::WithRawCallbackMethod_Evaluate<
        ::provider::ProviderService::WithRawCallbackMethod_GetDependencies<
            ::provider::ProviderService::WithRawCallbackMethod_GetDependenciesDAG<
                ::provider::ProviderService::WithCallbackMethod_NotifyFileChanges<
                    ::provider::ProviderService::WithCallbackMethod_Prepare<
                        ::provider::ProviderService::WithCallbackMethod_StreamPrepareProgress<
                            ::provider::ProviderService::Service>>>>>>>;
using DependencyLocationService =
    ::provider::ProviderDependencyLocationService::WithCallbackMethod_GetDependencyLocation<
        ::provider::ProviderDependencyLocationService::Service>;

class ServerImpl final : public Server,
                     public ProviderService,
                     public ::provider::ProviderCodeLocationService::Service,
                     public DependencyLocationService {
 public:
  ServerImpl();
  core::Error Start(const core::Context& ctx) override;
  void GracefulStop(core::Clock::time_point deadline) override;
  void RemoveSocketFile() override;
  // Ends serving so that Start returns, without stopping clients (in-process tests).
  void Shutdown();

  // ProviderService
  grpc::Status Capabilities(grpc::ServerContext* ctx, const google::protobuf::Empty* req,
                            ::provider::CapabilitiesResponse* resp) override;
  grpc::ServerUnaryReactor* Init(grpc::CallbackServerContext* ctx, const ::provider::Config* req,
                                 ::provider::InitResponse* resp) override;
  grpc::ServerUnaryReactor* Evaluate(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* req,
                                     grpc::ByteBuffer* resp) override;
  grpc::Status Stop(grpc::ServerContext* ctx, const ::provider::ServiceRequest* req,
                    google::protobuf::Empty* resp) override;
  grpc::ServerUnaryReactor* GetDependencies(grpc::CallbackServerContext* ctx,
                                            const grpc::ByteBuffer* req,
                                            grpc::ByteBuffer* resp) override;
  grpc::ServerUnaryReactor* GetDependenciesDAG(grpc::CallbackServerContext* ctx,
                                               const grpc::ByteBuffer* req,
                                               grpc::ByteBuffer* resp) override;
  grpc::ServerUnaryReactor* NotifyFileChanges(grpc::CallbackServerContext* ctx,
                                              const ::provider::NotifyFileChangesRequest* req,
                                              ::provider::NotifyFileChangesResponse* resp) override;
  grpc::ServerUnaryReactor* Prepare(grpc::CallbackServerContext* ctx,
                                    const ::provider::PrepareRequest* req,
                                    ::provider::PrepareResponse* resp) override;
  grpc::ServerWriteReactor<::provider::ProgressEvent>* StreamPrepareProgress(
      grpc::CallbackServerContext* ctx, const ::provider::PrepareProgressRequest* req) override;
  // ProviderCodeLocationService
  grpc::Status GetCodeSnip(grpc::ServerContext* ctx, const ::provider::GetCodeSnipRequest* req,
                           ::provider::GetCodeSnipResponse* resp) override;
  // ProviderDependencyLocationService
  grpc::ServerUnaryReactor* GetDependencyLocation(
      grpc::CallbackServerContext* ctx, const ::provider::GetDependencyLocationRequest* req,
      ::provider::GetDependencyLocationResponse* resp) override;

  std::shared_ptr<BaseClient> client;
  CodeSnip* code_snipe_resolver = nullptr;                  // the same object, when it offers it
  DependencyLocationResolver* dep_location_resolver = nullptr;  // likewise
  core::Logger log;
  int64_t port = 0;
  std::string cert_path;
  std::string key_path;
  std::string secret_key;
  std::string socket_path;
  std::string address;  // host of the TCP port; empty: every address

  // Progress fan-out: channelReporter is its only reporter; the stream drains it.
  std::shared_ptr<progress::reporter::ChannelReporter> channel_reporter;
  std::unique_ptr<progress::Progress> progress;

 private:
  // The client registered under id, or an error naming the id.
  core::Result<std::shared_ptr<ServiceClient>> Lookup(int64_t id);

  // After the bind: the socket file is a socket, owner-only (made so when the umask did not),
  // and remembered for RemoveSocketFile.
  core::Error CheckSocketFile();
  // Registers client under id unless the call has ended or the shutdown has begun; then the
  // client is stopped instead and the reason returned.
  core::Error RegisterClient(grpc::ServerContextBase* sc, int64_t id,
                             const std::shared_ptr<ServiceClient>& client,
                             const core::Logger& client_log);

  bool ShuttingDownNow();

  // The bodies of the waiting methods, run on the host's pool under the call's Context.
  grpc::Status InitCall(grpc::ServerContextBase* sc, const core::Context& ctx,
                        const ::provider::Config* req, ::provider::InitResponse* resp);
  grpc::Status EvaluateCall(const core::Context& ctx, const grpc::ByteBuffer* req,
                            grpc::ByteBuffer* resp);
  // GetDependencies (list) or GetDependenciesDAG.
  grpc::Status DependenciesCall(const core::Context& ctx, bool list, const grpc::ByteBuffer* req,
                                grpc::ByteBuffer* resp);

  core::SharedMutex mutex_;
  std::map<int64_t, ClientMapItem> clients_ GUARDED_BY(mutex_);
  bool shutting_down_ GUARDED_BY(mutex_) = false;  // no client is registered any more

  // Ends when the shutdown has stopped the registered clients: Inits still running then are
  // cancelled (Init's work and its language server run under it).
  core::Context serving_ctx_ = core::Context::Background();
  core::CancelFunc stop_serving_;

  std::unique_ptr<HealthService> health_;
  std::atomic<bool> stopping_{false};
  core::Signal grpc_stopped_;  // GracefulStop's call of grpc::Server::Shutdown has returned

  core::Mutex server_mutex_;
  grpc::Server* running_ GUARDED_BY(server_mutex_) = nullptr;
  bool shutdown_ GUARDED_BY(server_mutex_) = false;
  // The socket file Start made (device and inode), so that only that file is removed.
  bool socket_made_ = false;
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
};

}  // namespace jprov::provider
