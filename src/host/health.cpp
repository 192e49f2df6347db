#include "host/health.h"
#include "core/mutex.h"

#include <mutex>

namespace jprov::provider {

const char* const kHealthName = "grpc.health.v1.Health";

namespace {

using grpc::health::v1::HealthCheckResponse;

}  // namespace

// One Watch: the first status at once; for a known service while SERVING, NOT_SERVING when the
// shutdown begins; then the end. An unknown service gets SERVICE_UNKNOWN and its stream stays
// open (as the protocol has it) until the call ends or the shutdown begins. One write at a time;
// the end waits for a write in flight. Lock order: the service's m_, then mu_.
class HealthService::WatchStream final
    : public grpc::ServerWriteReactor<HealthCheckResponse> {
 public:
  WatchStream(HealthService* owner, bool known) : owner_(owner), known_(known) {}

  // Called once, by Watch, with the status as it is now and whether the stream is registered.
  void Begin(bool serving) {
    core::MutexLock lk(mu_);
    if (!known_) {
      Write(HealthCheckResponse::SERVICE_UNKNOWN);
      if (!serving) ending_ = true;
    } else {
      Write(serving ? HealthCheckResponse::SERVING : HealthCheckResponse::NOT_SERVING);
      if (!serving) ending_ = true;
    }
    MaybeFinish();
  }

  // The shutdown has begun.
  void NotServing() {
    core::MutexLock lk(mu_);
    if (finished_ || ending_) return;
    ending_ = true;
    if (known_) {
      if (writing_) {
        pending_not_serving_ = true;
      } else {
        Write(HealthCheckResponse::NOT_SERVING);
      }
    }
    MaybeFinish();
  }

  void OnWriteDone(bool ok) override {
    core::MutexLock lk(mu_);
    writing_ = false;
    if (!ok) {
      ending_ = true;
      pending_not_serving_ = false;
    } else if (pending_not_serving_) {
      pending_not_serving_ = false;
      Write(HealthCheckResponse::NOT_SERVING);
    }
    MaybeFinish();
  }
  void OnCancel() override {
    core::MutexLock lk(mu_);
    ending_ = true;
    pending_not_serving_ = false;
    MaybeFinish();
  }
  void OnDone() override {
    owner_->Forget(this);
    { core::MutexLock lk(mu_); }  // whoever called Finish has let go of mu_
    delete this;
  }

 private:
  void Write(HealthCheckResponse::ServingStatus status) REQUIRES(mu_) {
    resp_.set_status(status);
    writing_ = true;
    StartWrite(&resp_);
  }
  void MaybeFinish() REQUIRES(mu_) {
    if (ending_ && !writing_ && !finished_) {
      finished_ = true;
      Finish(grpc::Status::OK);
    }
  }

  HealthService* owner_;
  const bool known_;
  core::Mutex mu_;
  HealthCheckResponse resp_ GUARDED_BY(mu_);
  bool writing_ GUARDED_BY(mu_) = false;
  bool pending_not_serving_ GUARDED_BY(mu_) = false;
  bool ending_ GUARDED_BY(mu_) = false;
  bool finished_ GUARDED_BY(mu_) = false;
};

HealthService::HealthService(std::vector<std::string> services)
    : services_(services.begin(), services.end()) {
  services_.insert("");
}

grpc::Status HealthService::Check(grpc::ServerContext*,
                                  const grpc::health::v1::HealthCheckRequest* req,
                                  HealthCheckResponse* resp) {
  if (!services_.count(req->service()))
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
  core::MutexLock lk(m_);
  resp->set_status(serving_ ? HealthCheckResponse::SERVING : HealthCheckResponse::NOT_SERVING);
  return grpc::Status::OK;
}

grpc::ServerWriteReactor<HealthCheckResponse>* HealthService::Watch(
    grpc::CallbackServerContext*, const grpc::health::v1::HealthCheckRequest* req) {
  auto* w = new WatchStream(this, services_.count(req->service()) > 0);
  // Under m_, so that a shutdown beginning now is told to the stream after its first status.
  core::MutexLock lk(m_);
  watching_.insert(w);
  w->Begin(serving_);
  return w;
}

void HealthService::Forget(WatchStream* w) {
  core::MutexLock lk(m_);
  watching_.erase(w);
}

void HealthService::SetNotServing() {
  core::MutexLock lk(m_);
  if (!serving_) return;
  serving_ = false;
  // Under m_: a stream is forgotten (and deleted) only after it has taken m_ itself.
  for (auto* w : watching_) w->NotServing();
}

}  // namespace jprov::provider
