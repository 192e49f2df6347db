// The provider service handlers: convert, delegate, convert back. Provider failures travel as
// text inside the answers; only failures of this layer are gRPC errors (status UNKNOWN).
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <type_traits>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include "core/format.h"
#include "core/memory.h"
#include "jsonrpc2/conn.h"
#include "host/convert.h"
#include "host/server_impl.h"
#include "socket/pipe_dialer.h"
#include "core/mutex.h"

namespace jprov::provider {

namespace {

grpc::Status Fail(const core::Error& err) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, core::ToValidUTF8(err.Message()));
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
int64_t NewClientId() {
  static core::Mutex m;
  static std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  core::MutexLock lk(m);
  return static_cast<int64_t>(gen() >> 1);
}

// The threads that run handler work which waits: gRPC's callback threads only start and end
// calls. Up to kMaxHandlerThreads, started as work arrives and then kept; work beyond that
// waits its turn in arrival order.
constexpr size_t kMaxHandlerThreads = 32;

class HandlerPool {
 public:
  static HandlerPool& Instance() {
    static HandlerPool* pool = new HandlerPool();  // lives for the process
    return *pool;
  }

  void Submit(std::function<void()> work) {
    core::MutexLock lk(mu_);
    queue_.push_back(std::move(work));
    // A thread woken for earlier work still counts as idle until it takes that work.
    if (queue_.size() > idle_ && threads_ < kMaxHandlerThreads) {
      ++threads_;
      std::thread([this] { Serve(); }).detach();
    } else {
      ready_.Signal();
    }
  }

 private:
  void Serve() {
    core::MutexLock lk(mu_);
    for (;;) {
      ++idle_;
      while (queue_.empty()) ready_.Wait(mu_);
      --idle_;
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      lk.Unlock();
      try {
        work();
      } catch (...) {  // each piece of work reports its own failures; nothing ends the thread
      }
      work = nullptr;
      lk.Lock();
    }
  }

  core::Mutex mu_;
  core::CondVar ready_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  size_t threads_ GUARDED_BY(mu_) = 0;
  size_t idle_ GUARDED_BY(mu_) = 0;
};

// The call's cancellation context: ended by gRPC's notice that the call was cancelled (the
// peer cancelled or went away, its deadline passed, the server is shutting down), and when
// the call's work is over.
class CallCancel {
 public:
  CallCancel() {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  const core::Context& Ctx() const { return ctx_; }
  void Cancel() { cancel_(); }

 private:
  core::Context ctx_ = core::Context::Background();
  core::CancelFunc cancel_;
};

grpc::Status StatusOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, core::ToValidUTF8(ex.what()));
  } catch (...) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, "unknown failure");
  }
}

// A unary call whose work runs on the pool under the call's Context; the call finishes with
// the status the work returns.
class BlockingCall final : public grpc::ServerUnaryReactor {
 public:
  using Work = std::function<grpc::Status(const core::Context&)>;

  static grpc::ServerUnaryReactor* Start(Work work) {
    auto* call = new BlockingCall();
    HandlerPool::Instance().Submit([call, work = std::move(work)] {
      grpc::Status st;
      try {
        st = work(call->cancel_.Ctx());
      } catch (...) {
        st = StatusOf(std::current_exception());
      }
      call->cancel_.Cancel();
      call->Finish(st);  // OnDone, and so the end of call, may follow at once
    });
    return call;
  }

  void OnCancel() override { cancel_.Cancel(); }
  void OnDone() override { delete this; }

 private:
  BlockingCall() = default;
  CallCancel cancel_;
};

// The progress stream: events taken from the queue on the pool, written one at a time.
class ProgressStream final : public grpc::ServerWriteReactor<::provider::ProgressEvent> {
 public:
  using Next = std::function<std::optional<::provider::ProgressEvent>(const core::Context&,
                                                                        grpc::Status*)>;

  // next gives the following event, or nothing and the status that ends the stream.
  static ProgressStream* Start(Next next, core::Logger log) {
    auto* stream = new ProgressStream(std::move(log));
    HandlerPool::Instance().Submit([stream, next = std::move(next)] {
      grpc::Status st;
      try {
        st = stream->Run(next);
      } catch (...) {
        st = StatusOf(std::current_exception());
      }
      stream->cancel_.Cancel();
      stream->Finish(st);
    });
    return stream;
  }

  void OnWriteDone(bool ok) override {
    core::MutexLock lk(mu_);
    written_ = ok;
    write_done_.Signal();
  }
  void OnCancel() override { cancel_.Cancel(); }
  void OnDone() override { delete this; }

 private:
  explicit ProgressStream(core::Logger log) : log_(std::move(log)) {}

  grpc::Status Run(const Next& next) {
    for (;;) {
      grpc::Status end;
      auto ev = next(cancel_.Ctx(), &end);
      if (!ev) return end;
      event_ = std::move(*ev);
      {
        core::MutexLock lk(mu_);
        written_.reset();
        StartWrite(&event_);
        // gRPC reports every write it started, cancelled calls included.
        while (!written_.has_value()) write_done_.Wait(mu_);
        if (*written_) continue;
      }
      auto err = core::Error::New("the progress stream is closed");
      log_.Error(err, "failed to send progress event");
      return Fail(err);
    }
  }

  core::Logger log_;
  CallCancel cancel_;
  ::provider::ProgressEvent event_;
  core::Mutex mu_;
  core::CondVar write_done_;
  std::optional<bool> written_ GUARDED_BY(mu_);
};

// A request of a method whose bytes are handled here; false when they do not parse.
bool ParseRequest(const grpc::ByteBuffer* bytes, google::protobuf::Message* req) {
  grpc::ByteBuffer shared(*bytes);  // the same slices, not a copy of the bytes
  grpc::ProtoBufferReader reader(&shared);
  return req->ParseFromZeroCopyStream(&reader);
}

// A small answer (an error) as the bytes of its message after the text rule.
grpc::ByteBuffer MessageBytes(google::protobuf::Message* resp) {
  MakeValidUTF8(resp);
  grpc::Slice bytes(resp->SerializeAsString());
  return grpc::ByteBuffer(&bytes, 1);
}

// pieces handed to gRPC as they are: each piece is freed when gRPC is done with it.
grpc::ByteBuffer ToByteBuffer(WireBytes&& bytes) {
  std::vector<grpc::Slice> slices;
  slices.reserve(bytes.pieces.size());
  for (auto& piece : bytes.pieces) {
    std::string* owned = piece.release();
    slices.emplace_back(owned->data(), owned->size(),
                        [](void* p) { delete static_cast<std::string*>(p); }, owned);
  }
  bytes.pieces.clear();
  return grpc::ByteBuffer(slices.data(), slices.size());
}

}  // namespace

core::Result<std::shared_ptr<ServiceClient>> ServerImpl::Lookup(int64_t id) {
  core::ReaderMutexLock lk(mutex_);
  auto it = clients_.find(id);
  if (it == clients_.end() || !it->second.client)
    return core::Error::New("no client with id " + std::to_string(id));
  return it->second.client;
}

grpc::Status ServerImpl::Capabilities(grpc::ServerContext*, const google::protobuf::Empty*,
                                  ::provider::CapabilitiesResponse* resp) {
  ValidOnReturn valid(resp);
  *resp = CapabilitiesToWire(client->Capabilities());
  return grpc::Status::OK;
}

grpc::ServerUnaryReactor* ServerImpl::Init(grpc::CallbackServerContext* sc,
                                       const ::provider::Config* req,
                                       ::provider::InitResponse* resp) {
  return BlockingCall::Start(
      [=, this](const core::Context& ctx) { return InitCall(sc, ctx, req, resp); });
}

grpc::Status ServerImpl::InitCall(grpc::ServerContextBase* sc, const core::Context& ctx,
                              const ::provider::Config* req, ::provider::InitResponse* resp) {
  ValidOnReturn valid(resp);
  const std::string& mode = req->analysismode();
  if (!mode.empty() && mode != kFullAnalysisMode && mode != kSourceOnlyAnalysisMode)
    return Fail(core::Error::New("invalid Analysis Mode"));
  InitConfig cfg = InitConfigFromWire(*req);
  if (!req->languageserverpipe().empty()) {
    log.Info("language server pipe is set", "pipe", req->languageserverpipe());
    auto handler = std::dynamic_pointer_cast<jsonrpc2::Handler>(client);
    // Dialing ends with the call or the shutdown; the connection itself outlives both.
    auto [dialCtx, cancelDial] = core::WithCancel(ctx);
    auto stopped = serving_ctx_.OnDone([c = cancelDial] { c(); });
    auto conn = socket::ConnectRPC(dialCtx, req->languageserverpipe(), handler);
    stopped.Reset();
    cancelDial();
    if (!conn) return Fail(conn.Error());
    cfg.rpc = *conn;
  }
  int64_t id = NewClientId();
  core::Logger client_log = log.With("client", id);
  // Init's work (and the language server it starts) ends only with the process's shutdown, not
  // with the call: a caller that gives up does not leave a half-made client behind.
  auto r = client->Init(serving_ctx_, client_log, cfg);
  core::NoteLargeRequest();  // resolution, decompilation and imports peak high
  if (!r) {
    *resp = InitFailureToWire(r.Error());
    return grpc::Status::OK;
  }
  if (core::Error refused = RegisterClient(sc, id, r->client, client_log)) {
    return grpc::Status(ShuttingDownNow() ? grpc::StatusCode::UNAVAILABLE
                                          : grpc::StatusCode::CANCELLED,
                        refused.Message());
  }
  *resp = InitResponseToWire(id, r->config);
  return grpc::Status::OK;
}

bool ServerImpl::ShuttingDownNow() {
  core::ReaderMutexLock lk(mutex_);
  return shutting_down_;
}

core::Error ServerImpl::RegisterClient(grpc::ServerContextBase* sc, int64_t id,
                                   const std::shared_ptr<ServiceClient>& client,
                                   const core::Logger& client_log) {
  // The caller has gone when its deadline has passed or it cancelled: nobody would ever learn
  // the id, so nobody could stop the client.
  bool caller_gone =
      sc->IsCancelled() || sc->deadline() <= std::chrono::system_clock::now();
  core::Error refused;
  {
    core::WriterMutexLock lk(mutex_);
    if (shutting_down_) {
      refused = core::Error::New("the provider is shutting down");
    } else if (caller_gone) {
      refused = core::Error::New("the Init call ended before the client was ready");
    } else {
      clients_[id] = ClientMapItem{client};
      return core::Error();
    }
  }
  client_log.Info("stopping a client instead of registering it", "reason", refused.Message());
  client->Stop();
  return refused;
}

grpc::ServerUnaryReactor* ServerImpl::Evaluate(grpc::CallbackServerContext*,
                                           const grpc::ByteBuffer* req, grpc::ByteBuffer* resp) {
  return BlockingCall::Start(
      [=, this](const core::Context& ctx) { return EvaluateCall(ctx, req, resp); });
}

// The answer is written to its wire bytes incident by incident (EvaluateAnswerToBytes), so that
// neither a message tree of it nor gRPC's serialised copy of that tree is ever held.
grpc::Status ServerImpl::EvaluateCall(const core::Context& ctx, const grpc::ByteBuffer* req_bytes,
                                  grpc::ByteBuffer* resp_bytes) {
  ::provider::EvaluateRequest req;
  if (!ParseRequest(req_bytes, &req))
    return grpc::Status(grpc::StatusCode::INTERNAL, "the request could not be parsed");
  auto failed = [resp_bytes](const core::Error& err) {
    ::provider::EvaluateResponse resp;
    resp.set_error(err.Message());
    resp.set_successful(false);
    *resp_bytes = MessageBytes(&resp);
    return grpc::Status::OK;
  };
  auto client = Lookup(req.id());
  if (!client) return failed(client.Error());
  auto r = (*client)->EvaluateDeferred(ctx, req.cap(), req.conditioninfo());
  if (!r) return failed(r.Error());
  auto bytes = EvaluateAnswerToBytes(std::move(*r));
  if (!bytes) return failed(bytes.Error());
  size_t size = bytes->Size();
  *resp_bytes = ToByteBuffer(std::move(*bytes));
  core::NoteRequestSize(req.conditioninfo().size() + size);
  return grpc::Status::OK;
}

grpc::Status ServerImpl::Stop(grpc::ServerContext*, const ::provider::ServiceRequest* req,
                          google::protobuf::Empty*) {
  std::shared_ptr<ServiceClient> client;
  {
    core::WriterMutexLock lk(mutex_);
    auto it = clients_.find(req->id());
    if (it != clients_.end()) {
      client = std::move(it->second.client);
      clients_.erase(it);
    }
  }
  if (!client) return Fail(core::Error::New("no client with id " + std::to_string(req->id())));
  client->Stop();
  return grpc::Status::OK;
}

grpc::ServerUnaryReactor* ServerImpl::GetDependencies(grpc::CallbackServerContext*,
                                                      const grpc::ByteBuffer* req,
                                                      grpc::ByteBuffer* resp) {
  return BlockingCall::Start(
      [=, this](const core::Context& ctx) { return DependenciesCall(ctx, true, req, resp); });
}

grpc::ServerUnaryReactor* ServerImpl::GetDependenciesDAG(grpc::CallbackServerContext*,
                                                         const grpc::ByteBuffer* req,
                                                         grpc::ByteBuffer* resp) {
  return BlockingCall::Start(
      [=, this](const core::Context& ctx) { return DependenciesCall(ctx, false, req, resp); });
}

// A dependency answer (the flat list or the trees), converted straight from the provider's own
// trees when it shares them, else from what it computes for the call, and written straight to
// its bytes (a message tree of 20,000 dependencies took longer to build than the listing).
grpc::Status ServerImpl::DependenciesCall(const core::Context& ctx, bool list,
                                          const grpc::ByteBuffer* req_bytes,
                                          grpc::ByteBuffer* resp_bytes) {
  ::provider::ServiceRequest req;
  if (!ParseRequest(req_bytes, &req))
    return grpc::Status(grpc::StatusCode::INTERNAL, "the request could not be parsed");
  // DependencyResponse and DependencyDAGResponse alike: successful (1) false, the error (2).
  auto failed = [resp_bytes](const core::Error& err) {
    ::provider::DependencyResponse resp;
    resp.set_error(err.Message());
    *resp_bytes = MessageBytes(&resp);
    return grpc::Status::OK;
  };
  auto client = Lookup(req.id());
  if (!client) return failed(client.Error());
  auto shared = (*client)->SharedDependenciesDAG(ctx, list);
  if (!shared) return failed(shared.Error());
  core::Result<WireBytes> bytes = core::Error::New("not converted");
  if (*shared) {
    bytes = list ? DependencyListAnswerToBytes(**shared) : DependencyDAGAnswerToBytes(**shared);
  } else if (list) {
    auto computed = (*client)->GetDependencies(ctx);
    if (!computed) return failed(computed.Error());
    bytes = DependencyAnswerToBytes(*computed);
  } else {
    auto computed = (*client)->GetDependenciesDAG(ctx);
    if (!computed) return failed(computed.Error());
    bytes = DependencyDAGAnswerToBytes(*computed);
  }
  if (!bytes) return Fail(bytes.Error());
  core::NoteRequestSize(bytes->Size());
  *resp_bytes = ToByteBuffer(std::move(*bytes));
  return grpc::Status::OK;
}

namespace {
// An answer whose only content is an error text: a missing client or fn's error goes into it.
template <class Resp, class Fn>
grpc::Status AnswerError(const core::Result<std::shared_ptr<ServiceClient>>& client, Resp* resp,
                         Fn fn) {
  ValidOnReturn valid(resp);
  if (!client.Ok()) {
    resp->set_error(client.Error().Message());
    return grpc::Status::OK;
  }
  if (core::Error err = fn(*client.Value())) resp->set_error(err.Message());
  return grpc::Status::OK;
}
}  // namespace

grpc::ServerUnaryReactor* ServerImpl::NotifyFileChanges(
    grpc::CallbackServerContext*, const ::provider::NotifyFileChangesRequest* req,
    ::provider::NotifyFileChangesResponse* resp) {
  return BlockingCall::Start([=, this](const core::Context& ctx) {
    return AnswerError(Lookup(req->id()), resp, [&](ServiceClient& c) {
      return c.NotifyFileChanges(ctx, FileChangesFromWire(*req));
    });
  });
}

grpc::ServerUnaryReactor* ServerImpl::Prepare(grpc::CallbackServerContext*,
                                          const ::provider::PrepareRequest* req,
                                          ::provider::PrepareResponse* resp) {
  return BlockingCall::Start([=, this](const core::Context& ctx) {
    return AnswerError(Lookup(req->id()), resp, [&](ServiceClient& c) {
      return c.Prepare(ctx, ConditionsFromWire(*req));
    });
  });
}

grpc::ServerWriteReactor<::provider::ProgressEvent>* ServerImpl::StreamPrepareProgress(
    grpc::CallbackServerContext*, const ::provider::PrepareProgressRequest*) {
  // Ends when the engine cancels the call or goes away, so no handler waits for ever on a
  // queue that nobody feeds.
  return ProgressStream::Start(
      [this](const core::Context& ctx,
             grpc::Status* end) -> std::optional<::provider::ProgressEvent> {
        auto ev = channel_reporter->Events().Recv(ctx);
        if (!ev) {
          *end = ctx.Done() ? grpc::Status(grpc::StatusCode::CANCELLED, "stream ended by the client")
                            : grpc::Status::OK;  // the queue was closed
          return std::nullopt;
        }
        if (ev->stage != progress::kStageProviderPrepare) {
          *end = grpc::Status::OK;
          return std::nullopt;
        }
        auto wire = ProgressEventToWire(*ev);
        MakeValidUTF8(&wire);
        return wire;
      },
      log);
}

grpc::Status ServerImpl::GetCodeSnip(grpc::ServerContext*, const ::provider::GetCodeSnipRequest* req,
                                 ::provider::GetCodeSnipResponse* resp) {
  ValidOnReturn valid(resp);
  if (!code_snipe_resolver)
    return Fail(core::Error::New("Provider does not provide Code Snippet Resolution"));
  if (!req->has_codelocation()) return grpc::Status::OK;
  auto snip = code_snipe_resolver->GetCodeSnip(req->uri(), LocationFromWire(req->codelocation()));
  if (!snip) return Fail(snip.Error());
  resp->set_snip(*snip);
  return grpc::Status::OK;
}

grpc::ServerUnaryReactor* ServerImpl::GetDependencyLocation(
    grpc::CallbackServerContext*, const ::provider::GetDependencyLocationRequest* req,
    ::provider::GetDependencyLocationResponse* resp) {
  return BlockingCall::Start([=, this](const core::Context& ctx) {
    ValidOnReturn valid(resp);
    if (!dep_location_resolver)
      return Fail(core::Error::New("Provider does not provide Dependency Location Resolution"));
    auto loc = dep_location_resolver->GetLocation(ctx, DepFromWire(req->dep()), req->depfile());
    if (!loc) return Fail(loc.Error());
    *resp->mutable_location() = LocationToWire(*loc);
    return grpc::Status::OK;
  });
}

}  // namespace jprov::provider
