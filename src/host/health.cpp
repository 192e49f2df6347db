#include "host/health.h"

#include <chrono>

namespace jprov::provider {

const char* const kHealthName = "grpc.health.v1.Health";

namespace {

using grpc::health::v1::HealthCheckResponse;

// The synchronous API tells a handler of a cancelled call only when asked.
constexpr auto kCancelPoll = std::chrono::milliseconds(200);

}  // namespace

healthService::healthService(std::vector<std::string> services)
    : services_(services.begin(), services.end()) {
  services_.insert("");
}

grpc::Status healthService::Check(grpc::ServerContext*,
                                  const grpc::health::v1::HealthCheckRequest* req,
                                  HealthCheckResponse* resp) {
  if (!services_.count(req->service()))
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
  std::lock_guard<std::mutex> lk(m_);
  resp->set_status(serving_ ? HealthCheckResponse::SERVING : HealthCheckResponse::NOT_SERVING);
  return grpc::Status::OK;
}

grpc::Status healthService::Watch(grpc::ServerContext* ctx,
                                  const grpc::health::v1::HealthCheckRequest* req,
                                  grpc::ServerWriter<HealthCheckResponse>* writer) {
  HealthCheckResponse resp;
  if (!services_.count(req->service())) {
    // The protocol keeps such a stream open in case the service appears; none will here.
    resp.set_status(HealthCheckResponse::SERVICE_UNKNOWN);
    if (!writer->Write(resp)) return grpc::Status::OK;
    while (!ctx->IsCancelled()) {
      std::unique_lock<std::mutex> lk(m_);
      if (!serving_) break;
      cv_.wait_for(lk, kCancelPoll);
    }
    return grpc::Status::OK;
  }
  bool sentServing = false;
  for (;;) {
    bool serving;
    {
      std::unique_lock<std::mutex> lk(m_);
      if (sentServing && serving_) {
        cv_.wait_for(lk, kCancelPoll);
        if (ctx->IsCancelled()) return grpc::Status::OK;
        continue;
      }
      serving = serving_;
    }
    resp.set_status(serving ? HealthCheckResponse::SERVING : HealthCheckResponse::NOT_SERVING);
    if (!writer->Write(resp)) return grpc::Status::OK;
    // After NOT_SERVING nothing changes any more: the stream ends, so that it does not hold up
    // the shutdown.
    if (!serving) return grpc::Status::OK;
    sentServing = true;
  }
}

void healthService::SetNotServing() {
  std::lock_guard<std::mutex> lk(m_);
  serving_ = false;
  cv_.notify_all();
}

}  // namespace jprov::provider
