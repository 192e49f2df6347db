// The standard gRPC health-checking service (grpc.health.v1.Health) for process supervisors,
// load balancers and probes: SERVING while the process serves, NOT_SERVING once its shutdown
// has begun. It answers for the whole server (the empty name) and for each service named at
// construction; any other name is unknown (Check: NOT_FOUND; Watch: SERVICE_UNKNOWN).
// Thread rules: every member may be called from any thread; Watch streams end when their call
// is cancelled or after they have reported the shutdown. A Watch holds no thread: it is a
// callback stream written when the status changes and ended by gRPC's cancellation notice.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "grpc/health/v1/health.grpc.pb.h"
#include "core/mutex.h"

namespace jprov::provider {

extern const char* const kHealthName;  // "grpc.health.v1.Health"

class HealthService final
    : public grpc::health::v1::Health::WithCallbackMethod_Watch<grpc::health::v1::Health::Service> {
 public:
  explicit HealthService(std::vector<std::string> services);

  grpc::Status Check(grpc::ServerContext* ctx, const grpc::health::v1::HealthCheckRequest* req,
                     grpc::health::v1::HealthCheckResponse* resp) override;
  grpc::ServerWriteReactor<grpc::health::v1::HealthCheckResponse>* Watch(
      grpc::CallbackServerContext* ctx, const grpc::health::v1::HealthCheckRequest* req) override;

  // From now on NOT_SERVING; every Watch stream is told at once. Calling it again does nothing.
  void SetNotServing();

  class WatchStream;

 private:
  void Forget(WatchStream* w);

  std::set<std::string> services_;
  core::Mutex m_;
  bool serving_ GUARDED_BY(m_) = true;
  std::set<WatchStream*> watching_ GUARDED_BY(m_);  // streams to tell of NOT_SERVING
};

}  // namespace jprov::provider
