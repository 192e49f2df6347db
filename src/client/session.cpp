/*
 * Wraps the provider's gRPC services in blocking calls that return a value or an Error. A call
 * fills a request, makes a fresh ClientContext and uses a stub; a bad gRPC status is worded by
 * CallError, and where the answer has its own success flag or error text, that is checked next.
 * Init returns the id that Prepare, Evaluate, the dependency calls and Stop take. Prepare also
 * runs a second call beside its own to pass progress on.
 */
#include "client/session.h"

#include <google/protobuf/util/json_util.h>

#include <thread>

#include "client/interrupt.h"

namespace jprov::client {

using core::Error;
using core::Result;

namespace {

// gRPC deadlines are points in time, so the limit runs from this moment; it has to be set before
// the call begins.
void Limit(grpc::ClientContext& ctx, std::chrono::seconds limit) {
  ctx.set_deadline(std::chrono::system_clock::now() + limit);
}

}  // namespace

Session::Session(std::shared_ptr<grpc::Channel> channel, std::string shown)
    : shown_(std::move(shown)),
      service_(::provider::ProviderService::NewStub(channel)),
      code_(::provider::ProviderCodeLocationService::NewStub(channel)) {}

Error Session::CallError(const std::string& method, const grpc::Status& status) const {
  // CANCELLED counts as an interruption only together with Interrupted(); otherwise it falls
  // through to the general message at the end.
  if (Interrupted() && status.error_code() == grpc::StatusCode::CANCELLED)
    return Error::New(method + ": interrupted");
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE)
    return Error::New("provider not reachable at " + shown_ + ": " + status.error_message());
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)
    return Error::New(method + ": no answer in time from the provider at " + shown_);
  std::string text = status.error_message();
  // The hint depends on the wording of the status text: "unauthorized" must match whole, "token "
  // only as a prefix.
  if (text == "unauthorized" || text.starts_with("token "))
    text += " (the provider checks a bearer token: give a valid --token)";
  return Error::New(method + " failed: " + text);
}

Result<std::vector<std::string>> Session::Capabilities(std::chrono::seconds limit) {
  grpc::ClientContext ctx;
  Limit(ctx, limit);
  // Not waiting for the channel: an address where nothing listens fails at once, with the
  // channel's reason (connection refused, TLS handshake, name not found).
  CancelScope scope(&ctx);
  ::provider::CapabilitiesResponse resp;
  grpc::Status st = service_->Capabilities(&ctx, google::protobuf::Empty(), &resp);
  if (!st.ok()) return CallError("Capabilities", st);
  std::vector<std::string> names;
  for (const auto& c : resp.capabilities()) names.push_back(c.name());
  return names;
}

Result<Session::InitAnswer> Session::Init(const std::string& location, const std::string& mode,
                                          const nlohmann::json& settings) {
  ::provider::Config req;
  req.set_location(location);
  req.set_analysismode(mode);
  // dump throws on strings that are not UTF-8, so the settings must be checked before they get
  // here, as ParseSettings does for its pairs.
  auto st = google::protobuf::util::JsonStringToMessage(settings.dump(),
                                                        req.mutable_providerspecificconfig());
  if (!st.ok()) return Error::New("the settings cannot be sent: " + std::string(st.message()));
  // No deadline is set, so Init may take as long as the provider needs.
  grpc::ClientContext ctx;
  CancelScope scope(&ctx);
  ::provider::InitResponse resp;
  grpc::Status status = service_->Init(&ctx, req, &resp);
  if (!status.ok()) return CallError("Init", status);
  if (!resp.successful()) return Error::New("Init refused: " + resp.error());
  return InitAnswer{resp.id(), resp.builtinconfig().location()};
}

Error Session::Prepare(int64_t id,
                       const std::vector<std::pair<std::string, std::string>>& conditions,
                       const std::function<void(const ::provider::ProgressEvent&)>& on_progress) {
  ::provider::PrepareRequest req;
  req.set_id(id);
  // Groups keep the order in which capabilities first appear: (a, 1), (b, 2), (a, 3) gives group a
  // with 1 and 3, then group b with 2.
  for (const auto& [cap, text] : conditions) {
    ::provider::ConditionsByCapability* group = nullptr;
    for (auto& g : *req.mutable_conditions())
      if (g.cap() == cap) group = &g;
    if (!group) {
      group = req.add_conditions();
      group->set_cap(cap);
    }
    group->add_conditioninfo(text);
  }

  // The stream needs a context of its own: a ClientContext serves one call, and cancelling this
  // one must not touch Prepare. It opens before Prepare starts so that early events can be seen.
  grpc::ClientContext stream_ctx;
  ::provider::PrepareProgressRequest preq;
  preq.set_id(id);
  auto reader = service_->StreamPrepareProgress(&stream_ctx, preq);
  // Read blocks, so it runs beside the Prepare call. The thread holds references to locals and to
  // on_progress, so the function must not return before the join.
  std::thread progress([&] {
    ::provider::ProgressEvent ev;
    while (reader->Read(&ev)) on_progress(ev);
  });

  grpc::ClientContext ctx;
  ::provider::PrepareResponse resp;
  grpc::Status status;
  {
    CancelScope scope(&ctx);
    status = service_->Prepare(&ctx, req, &resp);
  }
  // The stream has no end of its own: it ends with the preparation.
  stream_ctx.TryCancel();
  // The cancel makes a pending Read return false, which ends the loop. Finish comes after the join
  // because reading must be over by then, and its status is dropped since a cancelled stream is
  // expected.
  progress.join();
  (void)reader->Finish();
  if (!status.ok()) return CallError("Prepare", status);
  if (!resp.error().empty()) return Error::New("Prepare failed: " + resp.error());
  return Error();
}

Result<::provider::ProviderEvaluateResponse> Session::Evaluate(int64_t id, const std::string& cap,
                                                               const std::string& condition) {
  ::provider::EvaluateRequest req;
  req.set_id(id);
  req.set_cap(cap);
  req.set_conditioninfo(condition);
  grpc::ClientContext ctx;
  CancelScope scope(&ctx);
  ::provider::EvaluateResponse resp;
  grpc::Status status = service_->Evaluate(&ctx, req, &resp);
  if (!status.ok()) return CallError("Evaluate", status);
  // The provider's text is passed on without a prefix, unlike the refusals of Init and Prepare.
  if (!resp.successful()) return Error::New(resp.error());
  return resp.response();
}

Result<std::string> Session::CodeSnip(const std::string& uri, const ::provider::Location& loc) {
  ::provider::GetCodeSnipRequest req;
  req.set_uri(uri);
  *req.mutable_codelocation() = loc;
  grpc::ClientContext ctx;
  Limit(ctx, std::chrono::seconds(60));
  CancelScope scope(&ctx);
  ::provider::GetCodeSnipResponse resp;
  grpc::Status status = code_->GetCodeSnip(&ctx, req, &resp);
  if (!status.ok()) return CallError("GetCodeSnip", status);
  return resp.snip();
}

Result<::provider::DependencyResponse> Session::Dependencies(int64_t id) {
  ::provider::ServiceRequest req;
  req.set_id(id);
  grpc::ClientContext ctx;
  CancelScope scope(&ctx);
  ::provider::DependencyResponse resp;
  grpc::Status status = service_->GetDependencies(&ctx, req, &resp);
  if (!status.ok()) return CallError("GetDependencies", status);
  if (!resp.successful()) return Error::New("GetDependencies failed: " + resp.error());
  return resp;
}

Result<::provider::DependencyDAGResponse> Session::DependencyTree(int64_t id) {
  ::provider::ServiceRequest req;
  req.set_id(id);
  grpc::ClientContext ctx;
  CancelScope scope(&ctx);
  ::provider::DependencyDAGResponse resp;
  grpc::Status status = service_->GetDependenciesDAG(&ctx, req, &resp);
  if (!status.ok()) return CallError("GetDependenciesDAG", status);
  if (!resp.successful()) return Error::New("GetDependenciesDAG failed: " + resp.error());
  return resp;
}

Error Session::Stop(int64_t id, std::chrono::seconds limit) {
  ::provider::ServiceRequest req;
  req.set_id(id);
  grpc::ClientContext ctx;
  // No CancelScope here, so the limit is what keeps this call from waiting without end.
  Limit(ctx, limit);
  google::protobuf::Empty resp;
  grpc::Status status = service_->Stop(&ctx, req, &resp);
  if (!status.ok()) return CallError("Stop", status);
  return Error();
}

}  // namespace jprov::client
