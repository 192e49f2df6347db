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

struct clientMapItem {
  std::shared_ptr<ServiceClient> client;
};

// The waiting methods as callback methods; Evaluate's answer leaves as bytes written directly.
using providerService = ::provider::ProviderService::WithCallbackMethod_Init<
    ::provider::ProviderService::WithRawCallbackMethod_Evaluate<
        ::provider::ProviderService::WithCallbackMethod_GetDependencies<
            ::provider::ProviderService::WithCallbackMethod_GetDependenciesDAG<
                ::provider::ProviderService::WithCallbackMethod_NotifyFileChanges<
                    ::provider::ProviderService::WithCallbackMethod_Prepare<
                        ::provider::ProviderService::WithCallbackMethod_StreamPrepareProgress<
                            ::provider::ProviderService::Service>>>>>>>;
using dependencyLocationService =
    ::provider::ProviderDependencyLocationService::WithCallbackMethod_GetDependencyLocation<
        ::provider::ProviderDependencyLocationService::Service>;

class server final : public Server,
                     public providerService,
                     public ::provider::ProviderCodeLocationService::Service,
                     public dependencyLocationService {
 public:
  server();
  core::Error Start(const core::Context& ctx) override;
  void GracefulStop(core::Clock::time_point deadline) override;
  void RemoveSocketFile() override;
  // Ends serving so that Start returns, without stopping clients (in-process tests).
  void shutdown();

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
                                            const ::provider::ServiceRequest* req,
                                            ::provider::DependencyResponse* resp) override;
  grpc::ServerUnaryReactor* GetDependenciesDAG(grpc::CallbackServerContext* ctx,
                                               const ::provider::ServiceRequest* req,
                                               ::provider::DependencyDAGResponse* resp) override;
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

  std::shared_ptr<BaseClient> Client;
  CodeSnip* CodeSnipeResolver = nullptr;                  // the same object, when it offers it
  DependencyLocationResolver* DepLocationResolver = nullptr;  // likewise
  core::Logger Log;
  int64_t Port = 0;
  std::string CertPath;
  std::string KeyPath;
  std::string SecretKey;
  std::string SocketPath;
  std::string Address;  // host of the TCP port; empty: every address

  // Progress fan-out: channelReporter is its only reporter; the stream drains it.
  std::shared_ptr<progress::reporter::ChannelReporter> channelReporter;
  std::unique_ptr<progress::Progress> progress;

 private:
  // The client registered under id, or an error naming the id.
  core::Result<std::shared_ptr<ServiceClient>> lookup(int64_t id);

  // After the bind: the socket file is a socket, owner-only (made so when the umask did not),
  // and remembered for RemoveSocketFile.
  core::Error checkSocketFile();
  // Registers client under id unless the call has ended or the shutdown has begun; then the
  // client is stopped instead and the reason returned.
  core::Error registerClient(grpc::ServerContextBase* sc, int64_t id,
                             const std::shared_ptr<ServiceClient>& client,
                             const core::Logger& clientLog);

  bool shuttingDownNow();

  // The bodies of the waiting methods, run on the host's pool under the call's Context.
  grpc::Status InitCall(grpc::ServerContextBase* sc, const core::Context& ctx,
                        const ::provider::Config* req, ::provider::InitResponse* resp);
  grpc::Status EvaluateCall(const core::Context& ctx, const grpc::ByteBuffer* req,
                            grpc::ByteBuffer* resp);

  core::SharedMutex mutex;
  std::map<int64_t, clientMapItem> clients GUARDED_BY(mutex);
  bool shuttingDown_ GUARDED_BY(mutex) = false;  // no client is registered any more

  // Ends when the shutdown has stopped the registered clients: Inits still running then are
  // cancelled (Init's work and its language server run under it).
  core::Context servingCtx_ = core::Context::Background();
  core::CancelFunc stopServing_;

  std::unique_ptr<healthService> health_;
  std::atomic<bool> stopping_{false};
  core::Signal grpcStopped_;  // GracefulStop's call of grpc::Server::Shutdown has returned

  core::Mutex serverMutex_;
  grpc::Server* running_ GUARDED_BY(serverMutex_) = nullptr;
  bool shutdown_ GUARDED_BY(serverMutex_) = false;
  // The socket file Start made (device and inode), so that only that file is removed.
  bool socketMade_ = false;
  dev_t socketDev_ = 0;
  ino_t socketIno_ = 0;
};

}  // namespace jprov::provider
