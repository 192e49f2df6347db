// The provider service handlers: convert, delegate, convert back. Provider failures travel as
// text inside the answers; only failures of this layer are gRPC errors (status UNKNOWN).
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <type_traits>

#include "core/format.h"
#include "core/memory.h"
#include "jsonrpc2/conn.h"
#include "host/convert.h"
#include "host/server_impl.h"
#include "socket/pipe_dialer.h"

namespace jprov::provider {

namespace {

grpc::Status fail(const core::Error& err) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, core::ToValidUTF8(err.message()));
}

// Applies the wire's text rule to a handler's answer on every return path, after the answer is
// complete and before gRPC serialises it.
class ValidOnReturn {
 public:
  explicit ValidOnReturn(google::protobuf::Message* resp) : resp_(resp) {}
  ~ValidOnReturn() { MakeValidUTF8(resp_); }
  ValidOnReturn(const ValidOnReturn&) = delete;
  ValidOnReturn& operator=(const ValidOnReturn&) = delete;

 private:
  google::protobuf::Message* resp_;
};

// Client ids: non-negative, below 2^63, from a generator seeded unpredictably once.
int64_t newClientID() {
  static std::mutex m;
  static std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  std::lock_guard<std::mutex> lk(m);
  return static_cast<int64_t>(gen() >> 1);
}

// Ends the Contexts of calls whose peer cancelled or went away. The synchronous gRPC API only
// offers IsCancelled(), so one thread polls the calls in flight instead of one thread per call.
class CancelWatcher {
 public:
  static CancelWatcher& instance() {
    static CancelWatcher* w = new CancelWatcher();  // lives for the process
    return *w;
  }
  uint64_t add(grpc::ServerContext* sc, core::CancelFunc cancel) {
    std::lock_guard<std::mutex> lk(m_);
    uint64_t id = next_++;
    calls_.emplace(id, Entry{sc, std::move(cancel)});
    return id;
  }
  void remove(uint64_t id) {
    std::lock_guard<std::mutex> lk(m_);
    calls_.erase(id);
  }

 private:
  struct Entry {
    grpc::ServerContext* sc;
    core::CancelFunc cancel;
  };
  CancelWatcher() {
    std::thread([this] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard<std::mutex> lk(m_);
        for (auto& [id, e] : calls_)
          if (e.sc->IsCancelled()) e.cancel();
      }
    }).detach();
  }
  std::mutex m_;
  uint64_t next_ = 1;
  std::map<uint64_t, Entry> calls_;
};

// The request's cancellation context for the life of one handler.
class CallContext {
 public:
  explicit CallContext(grpc::ServerContext* sc) {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    id_ = CancelWatcher::instance().add(sc, cancel);
  }
  ~CallContext() {
    CancelWatcher::instance().remove(id_);
    cancel_();
  }
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;
  const core::Context& ctx() const { return ctx_; }

 private:
  core::Context ctx_ = core::Context::Background();
  core::CancelFunc cancel_;
  uint64_t id_ = 0;
};

// A dependency answer (the flat list or the trees): converted straight from the provider's own
// trees when it shares them, else from what it computes for the call.
template <class Resp, class Compute, class ToWire>
grpc::Status answerDependencies(grpc::ServerContext* sc,
                                core::Result<std::shared_ptr<ServiceClient>> client, Resp* resp,
                                Compute compute, ToWire computedToWire) {
  constexpr bool kList = std::is_same_v<Resp, ::provider::DependencyResponse>;
  ValidOnReturn valid(resp);
  if (!client) {
    resp->set_error(client.error().message());
    return grpc::Status::OK;
  }
  CallContext call(sc);
  auto shared = (*client)->SharedDependenciesDAG(call.ctx(), kList);
  if (!shared) {
    resp->set_error(shared.error().message());
    return grpc::Status::OK;
  }
  core::Result<Resp> wire = core::Error::New("not converted");
  if (*shared) {
    if constexpr (kList) {
      wire = DependencyListResponseToWire(**shared);
    } else {
      wire = DependencyDAGResponseToWire(**shared);
    }
  } else {
    auto computed = compute(**client, call.ctx());
    if (!computed) {
      resp->set_error(computed.error().message());
      return grpc::Status::OK;
    }
    wire = computedToWire(*computed);
  }
  if (!wire) return fail(wire.error());
  *resp = std::move(*wire);
  core::NoteRequestSize(resp->ByteSizeLong());
  return grpc::Status::OK;
}

}  // namespace

core::Result<std::shared_ptr<ServiceClient>> server::lookup(int64_t id) {
  std::shared_lock<std::shared_mutex> lk(mutex);
  auto it = clients.find(id);
  if (it == clients.end() || !it->second.client)
    return core::Error::New("no client with id " + std::to_string(id));
  return it->second.client;
}

grpc::Status server::Capabilities(grpc::ServerContext*, const google::protobuf::Empty*,
                                  ::provider::CapabilitiesResponse* resp) {
  ValidOnReturn valid(resp);
  *resp = CapabilitiesToWire(Client->Capabilities());
  return grpc::Status::OK;
}

grpc::Status server::Init(grpc::ServerContext* sc, const ::provider::Config* req,
                          ::provider::InitResponse* resp) {
  ValidOnReturn valid(resp);
  const std::string& mode = req->analysismode();
  if (!mode.empty() && mode != FullAnalysisMode && mode != SourceOnlyAnalysisMode)
    return fail(core::Error::New("invalid Analysis Mode"));
  InitConfig cfg = InitConfigFromWire(*req);
  if (!req->languageserverpipe().empty()) {
    Log.info("language server pipe is set", "pipe", req->languageserverpipe());
    auto handler = std::dynamic_pointer_cast<jsonrpc2::Handler>(Client);
    // Dialing ends with the call or the shutdown; the connection itself outlives both.
    CallContext call(sc);
    auto [dialCtx, cancelDial] = core::WithCancel(call.ctx());
    auto stopped = servingCtx_.onDone([c = cancelDial] { c(); });
    auto conn = socket::ConnectRPC(dialCtx, req->languageserverpipe(), handler);
    stopped.reset();
    cancelDial();
    if (!conn) return fail(conn.error());
    cfg.RPC = *conn;
  }
  int64_t id = newClientID();
  core::Logger clientLog = Log.with("client", id);
  // Init's work (and the language server it starts) ends only with the process's shutdown, not
  // with the call: a caller that gives up does not leave a half-made client behind.
  auto r = Client->Init(servingCtx_, clientLog, cfg);
  core::NoteLargeRequest();  // resolution, decompilation and imports peak high
  if (!r) {
    *resp = InitFailureToWire(r.error());
    return grpc::Status::OK;
  }
  if (core::Error refused = registerClient(sc, id, r->client, clientLog)) {
    return grpc::Status(shuttingDownNow() ? grpc::StatusCode::UNAVAILABLE
                                          : grpc::StatusCode::CANCELLED,
                        refused.message());
  }
  *resp = InitResponseToWire(id, r->config);
  return grpc::Status::OK;
}

bool server::shuttingDownNow() {
  std::shared_lock<std::shared_mutex> lk(mutex);
  return shuttingDown_;
}

core::Error server::registerClient(grpc::ServerContext* sc, int64_t id,
                                   const std::shared_ptr<ServiceClient>& client,
                                   const core::Logger& clientLog) {
  // The caller has gone when its deadline has passed or it cancelled: nobody would ever learn
  // the id, so nobody could stop the client.
  bool callerGone =
      sc->IsCancelled() || sc->deadline() <= std::chrono::system_clock::now();
  core::Error refused;
  {
    std::unique_lock<std::shared_mutex> lk(mutex);
    if (shuttingDown_) {
      refused = core::Error::New("the provider is shutting down");
    } else if (callerGone) {
      refused = core::Error::New("the Init call ended before the client was ready");
    } else {
      clients[id] = clientMapItem{client};
      return core::Error();
    }
  }
  clientLog.info("stopping a client instead of registering it", "reason", refused.message());
  client->Stop();
  return refused;
}

grpc::Status server::Evaluate(grpc::ServerContext* sc, const ::provider::EvaluateRequest* req,
                              ::provider::EvaluateResponse* resp) {
  ValidOnReturn valid(resp);
  auto failed = [resp](const core::Error& err) {
    resp->set_error(err.message());
    resp->set_successful(false);
    return grpc::Status::OK;
  };
  auto client = lookup(req->id());
  if (!client) return failed(client.error());
  CallContext call(sc);
  auto r = (*client)->Evaluate(call.ctx(), req->cap(), req->conditioninfo());
  if (!r) return failed(r.error());
  auto wire = EvaluateResponseToWire(std::move(*r));
  if (!wire) return failed(wire.error());
  resp->set_successful(true);
  *resp->mutable_response() = std::move(*wire);
  core::NoteRequestSize(req->conditioninfo().size() + resp->ByteSizeLong());
  return grpc::Status::OK;
}

grpc::Status server::Stop(grpc::ServerContext*, const ::provider::ServiceRequest* req,
                          google::protobuf::Empty*) {
  std::shared_ptr<ServiceClient> client;
  {
    std::unique_lock<std::shared_mutex> lk(mutex);
    auto it = clients.find(req->id());
    if (it != clients.end()) {
      client = std::move(it->second.client);
      clients.erase(it);
    }
  }
  if (!client) return fail(core::Error::New("no client with id " + std::to_string(req->id())));
  client->Stop();
  return grpc::Status::OK;
}

grpc::Status server::GetDependencies(grpc::ServerContext* sc,
                                     const ::provider::ServiceRequest* req,
                                     ::provider::DependencyResponse* resp) {
  return answerDependencies(
      sc, lookup(req->id()), resp,
      [](ServiceClient& c, const core::Context& ctx) { return c.GetDependencies(ctx); },
      [](const DepsByFile& deps) { return DependencyResponseToWire(deps); });
}

grpc::Status server::GetDependenciesDAG(grpc::ServerContext* sc,
                                        const ::provider::ServiceRequest* req,
                                        ::provider::DependencyDAGResponse* resp) {
  return answerDependencies(
      sc, lookup(req->id()), resp,
      [](ServiceClient& c, const core::Context& ctx) { return c.GetDependenciesDAG(ctx); },
      [](const DAGByFile& dag) { return DependencyDAGResponseToWire(dag); });
}

grpc::Status server::NotifyFileChanges(grpc::ServerContext* sc,
                                       const ::provider::NotifyFileChangesRequest* req,
                                       ::provider::NotifyFileChangesResponse* resp) {
  ValidOnReturn valid(resp);
  auto client = lookup(req->id());
  if (!client) {
    resp->set_error(client.error().message());
    return grpc::Status::OK;
  }
  CallContext call(sc);
  if (auto err = (*client)->NotifyFileChanges(call.ctx(), FileChangesFromWire(*req)))
    resp->set_error(err.message());
  return grpc::Status::OK;
}

grpc::Status server::Prepare(grpc::ServerContext* sc, const ::provider::PrepareRequest* req,
                             ::provider::PrepareResponse* resp) {
  ValidOnReturn valid(resp);
  auto client = lookup(req->id());
  if (!client) {
    resp->set_error(client.error().message());
    return grpc::Status::OK;
  }
  CallContext call(sc);
  if (auto err = (*client)->Prepare(call.ctx(), ConditionsFromWire(*req)))
    resp->set_error(err.message());
  return grpc::Status::OK;
}

grpc::Status server::StreamPrepareProgress(grpc::ServerContext* sc,
                                          const ::provider::PrepareProgressRequest*,
                                          grpc::ServerWriter<::provider::ProgressEvent>* writer) {
  // Ends when the engine cancels the call or goes away, so no handler waits for ever on a
  // queue that nobody feeds.
  CallContext call(sc);
  for (;;) {
    auto ev = channelReporter->Events().recv(call.ctx());
    if (!ev) {
      if (call.ctx().done()) return grpc::Status(grpc::StatusCode::CANCELLED, "stream ended by the client");
      return grpc::Status::OK;  // the queue was closed
    }
    if (ev->Stage != progress::StageProviderPrepare) return grpc::Status::OK;
    auto wire = ProgressEventToWire(*ev);
    MakeValidUTF8(&wire);
    if (!writer->Write(wire)) {
      auto err = core::Error::New("the progress stream is closed");
      Log.error(err, "failed to send progress event");
      return fail(err);
    }
  }
}

grpc::Status server::GetCodeSnip(grpc::ServerContext*, const ::provider::GetCodeSnipRequest* req,
                                 ::provider::GetCodeSnipResponse* resp) {
  ValidOnReturn valid(resp);
  if (!CodeSnipeResolver)
    return fail(core::Error::New("Provider does not provide Code Snippet Resolution"));
  if (!req->has_codelocation()) return grpc::Status::OK;
  auto snip = CodeSnipeResolver->GetCodeSnip(req->uri(), LocationFromWire(req->codelocation()));
  if (!snip) return fail(snip.error());
  resp->set_snip(*snip);
  return grpc::Status::OK;
}

grpc::Status server::GetDependencyLocation(grpc::ServerContext* sc,
                                           const ::provider::GetDependencyLocationRequest* req,
                                           ::provider::GetDependencyLocationResponse* resp) {
  ValidOnReturn valid(resp);
  if (!DepLocationResolver)
    return fail(core::Error::New("Provider does not provide Dependency Location Resolution"));
  CallContext call(sc);
  auto loc = DepLocationResolver->GetLocation(call.ctx(), DepFromWire(req->dep()), req->depfile());
  if (!loc) return fail(loc.error());
  *resp->mutable_location() = LocationToWire(*loc);
  return grpc::Status::OK;
}

}  // namespace jprov::provider
