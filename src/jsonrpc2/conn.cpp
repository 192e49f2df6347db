#include "jsonrpc2/conn.h"
#include "core/mutex.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <typeinfo>
#include <utility>

namespace jprov::jsonrpc2 {

using core::Error;

namespace {

const char* const kLanguageServerGone =
    "connection to the language server is closed, language server is not running";

class funcHandler final : public Handler {
 public:
  explicit funcHandler(std::function<Reply(const core::Context&, const Request&)> f)
      : f_(std::move(f)) {}
  Reply Handle(const core::Context& ctx, const Request& req) override { return f_(ctx, req); }

 private:
  std::function<Reply(const core::Context&, const Request&)> f_;
};

std::string typeName(const std::type_info& t) {
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : t.name();
  std::free(name);
  return out;
}

// "<sentinel text>: <detail>", still matching the sentinel and carrying its code.
Error withDetail(const Error& sentinel, const std::string& detail) {
  return Error::WithText(sentinel.message() + ": " + detail, sentinel);
}

}  // namespace

std::shared_ptr<Handler> HandlerFunc(std::function<Reply(const core::Context&, const Request&)> f) {
  return std::make_shared<funcHandler>(std::move(f));
}

// ---- AsyncCall ----

void AsyncCall::retire(Response r) {
  if (ready_.raised()) return;  // finished exactly once
  response_ = std::move(r);
  ready_.raise();
}

Error AsyncCall::awaitWith(const core::Context& ctx,
                           const std::function<Error(std::string_view)>& decode) {
  if (!ready_.wait(ctx)) return Error::Wrap(ctx.err(), "ctx.Done error");
  if (response_.error) return Error::Wrap(response_.error, "ac.response error");
  if (decode) {
    if (auto e = decode(response_.result.view())) return Error::Wrap(e, "json.Unmarshal error");
  }
  return Error();
}

Error AsyncCall::Await(const core::Context& ctx) { return awaitWith(ctx, nullptr); }

Error AsyncCall::Await(const core::Context& ctx, RawJSON* result) {
  return awaitWith(ctx, [&](std::string_view text) {
    if (text.empty()) return ErrUnexpectedEndOfJSON();
    if (result) *result = response_.result;
    return Error();
  });
}

// ---- in-flight state ----

struct Connection::incomingRequest {
  Request req;
  core::Context ctx = core::Context::Background();
  core::CancelFunc cancel;
  std::atomic<bool> answered{false};
};

bool Connection::inFlightState::idle() const {
  return outgoingCalls.empty() && outgoingNotifications == 0 && incoming == 0 && !handlerRunning;
}

Error Connection::inFlightState::shuttingDown(const Error& errClosing) const {
  if (connClosing) return errClosing;
  if (readErr) return withDetail(errClosing, readErr.message());
  if (writeErr) return withDetail(errClosing, writeErr.message());
  return Error();
}

template <class F>
void Connection::updateInFlight(F&& f) {
  core::MutexLock lk(stateMu_);
  f(state_);
  if (done_.raised()) return;  // done stays done; nothing above may make the state busy again
  if (state_.idle() && state_.shuttingDown(ErrUnknown())) {
    if (state_.closer) {
      state_.closeErr = state_.closer->Close();
      state_.closer.reset();
    }
    // With the reader still running, closing the stream makes it end soon; its last update
    // finds the state idle again and finishes the connection.
    if (!state_.reading) {
      done_.raise();
      handlerStop_ = true;
      handlerCv_.SignalAll();
    }
  }
}

// ---- construction ----

core::Result<std::shared_ptr<Connection>> Dial(const core::Context& ctx, Dialer& dialer,
                                               Binder& binder) {
  auto stream = dialer.Dial(ctx);
  if (!stream.ok()) return stream.error();
  std::shared_ptr<Connection> conn(new Connection());
  {
    core::MutexLock lk(conn->stateMu_);
    conn->state_.closer = stream.value();
  }

  ConnectionOptions opts = binder.Bind(ctx, *conn);
  if (!opts.framer) opts.framer = HeaderFramer();
  if (!opts.handler) {
    opts.handler = HandlerFunc(
        [](const core::Context&, const Request&) { return Reply::Fail(ErrNotHandled()); });
  }
  conn->handler_ = opts.handler;
  const Handler& h = *opts.handler;
  conn->handlerName_ = typeName(typeid(h));
  conn->onInternalError_ = std::move(opts.onInternalError);
  conn->log_ = opts.logger;

  conn->writerObj_ = opts.framer->NewWriter(stream.value());
  (void)conn->writer_.trySend(conn->writerObj_.get());
  auto reader = opts.framer->NewReader(stream.value());
  conn->readerCtx_ = core::WithoutCancel(ctx);

  bool start = false;
  conn->updateInFlight([&](auto& s) {
    if (conn->done_.raised()) return;
    s.reading = true;
    start = true;
  });
  if (start) {
    Connection* c = conn.get();
    conn->readerThread_ = std::thread([c, r = std::move(reader), p = opts.preempter]() mutable {
      c->readIncoming(std::move(r), std::move(p));
    });
  }
  return conn;
}

Connection::~Connection() {
  // Forced end: a connection dropped without Close still stops its threads.
  std::vector<std::shared_ptr<incomingRequest>> cancel;
  {
    core::MutexLock lk(stateMu_);
    state_.connClosing = true;
    handlerStop_ = true;
    handlerCv_.SignalAll();
    if (state_.closer) {
      state_.closeErr = state_.closer->Close();
      state_.closer.reset();
    }
    for (auto& [id, r] : state_.incomingByID) cancel.push_back(r);
    for (size_t i = state_.queueHead; i < state_.handlerQueue.size(); ++i)
      cancel.push_back(state_.handlerQueue[i]);
  }
  for (auto& r : cancel) r->cancel();
  for (std::thread* t : {&readerThread_, &handlerThread_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      // Detaching would leave this thread running on a freed object.
      std::fprintf(stderr, "jsonrpc2: a Connection was destroyed by its own thread\n");
      std::abort();
    }
    t->join();
  }
  core::MutexLock lk(stateMu_);  // nobody is inside an update any more
}

// ---- outgoing ----

std::shared_ptr<AsyncCall> Connection::Call(const core::Context& ctx, std::string_view method,
                                            core::Result<RawJSON> params) {
  ID id = ID::Int64(++seq_);
  auto ac = std::make_shared<AsyncCall>(id);
  Error encErr = params.error();
  if (!encErr && !params.value().empty()) encErr = ValidateJSON(params.value().view());
  if (encErr) {
    Response r;
    r.id = id;
    r.error = Error::Wrap(encErr, "marshaling call parameters");
    ac->retire(std::move(r));
    return ac;
  }
  Request req;
  req.id = id;
  req.method = std::string(method);
  req.params = std::move(params).value();

  Error err;
  updateInFlight([&](inFlightState& s) {
    err = s.shuttingDown(ErrClientClosing());
    if (!err) s.outgoingCalls[id] = ac;  // before writing: an early response must find it
  });
  if (err) {
    Response r;
    r.id = id;
    r.error = Error::Wrap(err, "after updateInFlight");
    ac->retire(std::move(r));
    return ac;
  }

  Error werr = write(ctx, Message(std::move(req)));
  if (werr) {
    if (IsRPCClosed(werr)) werr = Error::Wrap(werr, kLanguageServerGone);
    updateInFlight([&](inFlightState& s) {
      auto it = s.outgoingCalls.find(id);
      if (it == s.outgoingCalls.end() || it->second != ac) return;  // reading ended first
      s.outgoingCalls.erase(it);
      Response r;
      r.id = id;
      r.error = Error::Wrap(werr, "sending failed");
      ac->retire(std::move(r));
    });
  }
  return ac;
}

Error Connection::Notify(const core::Context& ctx, std::string_view method,
                         core::Result<RawJSON> params) {
  Error err;
  bool attempted = false;
  updateInFlight([&](inFlightState& s) {
    if (s.outgoingCalls.empty() && s.incomingByID.empty()) {
      err = s.shuttingDown(ErrClientClosing());
      if (err) return;
    }
    ++s.outgoingNotifications;
    attempted = true;
  });
  if (!attempted) {
    if (IsRPCClosed(err)) err = Error::Wrap(err, kLanguageServerGone);
    return err;
  }
  Error encErr = params.error();
  if (!encErr && !params.value().empty()) encErr = ValidateJSON(params.value().view());
  if (encErr) {
    err = Error::New("marshaling notify parameters: " + encErr.message());
  } else {
    Request req;
    req.method = std::string(method);
    req.params = std::move(params).value();
    err = write(ctx, Message(std::move(req)));
  }
  updateInFlight([&](inFlightState& s) { --s.outgoingNotifications; });
  return err;
}

Error Connection::write(const core::Context& ctx, const Message& msg) {
  auto w = writer_.recv(ctx);  // the right to write; others wait their turn
  if (!w) return ctx.err();
  WriteResult r = (*w)->Write(ctx, msg);
  (void)writer_.trySend(*w);
  if (r.err && !ctx.done()) {
    // Not the caller giving up: the stream is broken. Incoming calls can no longer be answered.
    std::vector<std::shared_ptr<incomingRequest>> cancel;
    updateInFlight([&](inFlightState& s) {
      if (s.writeErr) return;
      s.writeErr = r.err;
      for (auto& [id, req] : s.incomingByID) cancel.push_back(req);
    });
    for (auto& req : cancel) req->cancel();
  }
  return r.err;
}

// ---- incoming ----

void Connection::readIncoming(std::unique_ptr<Reader> reader,
                              std::shared_ptr<Preempter> preempter) {
  Error err;
  for (;;) {
    ReadResult r = reader->Read(readerCtx_);
    if (r.err) {
      err = r.err;
      break;
    }
    if (auto* resp = std::get_if<Response>(&r.msg)) {
      updateInFlight([&](inFlightState& s) {
        auto it = s.outgoingCalls.find(resp->id);
        if (it == s.outgoingCalls.end()) return;  // not ours (any more): dropped
        auto ac = std::move(it->second);
        s.outgoingCalls.erase(it);
        ac->retire(std::move(*resp));
      });
    } else {
      acceptRequest(std::move(std::get<Request>(r.msg)), preempter);
    }
  }
  updateInFlight([&](inFlightState& s) {
    s.reading = false;
    s.readErr = err;
    for (auto& [id, ac] : s.outgoingCalls) {
      Response r;
      r.id = id;
      r.error = Error::Wrap(err, "reader no longer being processed, cannot receive response");
      ac->retire(std::move(r));
    }
    s.outgoingCalls.clear();
  });
}

void Connection::acceptRequest(Request msg, const std::shared_ptr<Preempter>& preempter) {
  auto req = std::make_shared<incomingRequest>();
  req->req = std::move(msg);
  std::tie(req->ctx, req->cancel) = core::WithCancel(readerCtx_);

  Error err;
  updateInFlight([&](inFlightState& s) {
    ++s.incoming;
    if (!req->req.IsCall()) return;
    if (s.incomingByID.count(req->req.id)) {
      err = withDetail(ErrInvalidRequest(), "request ID " + req->req.id.text() + " already in use");
      req->req.id = ID();  // the answer must not be taken for the pending call's
      return;
    }
    s.incomingByID[req->req.id] = req;
    err = s.shuttingDown(ErrServerClosing());
  });
  if (err) {
    (void)processResult("acceptRequest", req, RawJSON(), err);
    return;
  }

  if (preempter) {
    Reply rep = preempter->Preempt(req->ctx, req->req);
    if (req->req.IsCall() && rep.error.same(ErrAsyncResponse())) return;  // Respond comes later
    if (!rep.error.same(ErrNotHandled())) {
      (void)processResult("Preempt", req, std::move(rep.result), rep.error);
      return;
    }
  }

  bool start = false;
  updateInFlight([&](inFlightState& s) {
    // While shutting down nothing more is queued, so the handler's work only shrinks.
    err = s.shuttingDown(ErrServerClosing());
    if (err) return;
    s.handlerQueue.push_back(req);
    if (!s.handlerRunning) {
      s.handlerRunning = true;
      start = true;
    }
  });
  if (err) {
    (void)processResult("acceptRequest", req, RawJSON(), err);
    return;
  }
  if (start) {
    if (handlerThread_.joinable())
      handlerCv_.SignalAll();  // parked: the work is in the queue
    else
      handlerThread_ = std::thread([this] { handlerLoop(); });
  }
}

void Connection::handlerLoop() {
  for (;;) {
    {
      core::MutexLock lk(stateMu_);
      while (!(state_.handlerRunning || handlerStop_)) handlerCv_.Wait(stateMu_);
      if (!state_.handlerRunning) return;  // stopped, with nothing left to do
    }
    handleAsync();
  }
}

void Connection::handleAsync() {
  for (;;) {
    std::shared_ptr<incomingRequest> req;
    updateInFlight([&](inFlightState& s) {
      if (s.queueHead < s.handlerQueue.size()) {
        req = std::move(s.handlerQueue[s.queueHead++]);
        if (s.queueHead == s.handlerQueue.size()) {
          s.handlerQueue.clear();
          s.queueHead = 0;
        }
      } else {
        s.handlerRunning = false;
      }
    });
    if (!req) return;

    if (Error err = req->ctx.err()) {
      updateInFlight([&](inFlightState& s) {
        // The request was cancelled because writing failed: say so.
        if (s.writeErr) err = withDetail(ErrServerClosing(), s.writeErr.message());
      });
      (void)processResult("handleAsync", req, RawJSON(), err);
      continue;
    }
    Reply rep = handler_->Handle(req->ctx, req->req);
    (void)processResult(handlerName_, req, std::move(rep.result), rep.error);
  }
}

Error Connection::processResult(const std::string& from,
                                const std::shared_ptr<incomingRequest>& req,
                                core::Result<RawJSON> result, Error err) {
  const std::string& method = req->req.method;
  if (err.same(ErrAsyncResponse())) {
    if (req->req.IsCall()) return Error();  // still in flight until Respond
    err = internalError(from + " returned ErrAsyncResponse for a " + core::Quote(method) +
                        " Request without an ID");
  } else if (err.same(ErrNotHandled()) || err.same(ErrMethodNotFound())) {
    err = withDetail(ErrMethodNotFound(), core::Quote(method));
  }

  if (req->answered.exchange(true))
    return internalError(from + " produced a duplicate " + core::Quote(method) + " Response");

  bool hasResult = !result.ok() || !result.value().empty();
  if (hasResult && err) {
    std::string shown = result.ok() ? core::Quote(result.value().view()) : result.error().message();
    (void)internalError(from + " returned a non-nil result with a non-nil error for " + method +
                        ":\n" + err.message() + "\n" + shown);
    result = RawJSON();
    hasResult = false;
  }

  if (req->req.IsCall()) {
    if (!hasResult && !err) {
      err = internalError(from + " returned a nil result and nil error for a " +
                          core::Quote(method) + " Request that requires a Response");
    }
    Error respErr = result.error();
    if (!respErr && hasResult) respErr = ValidateJSON(result.value().view());
    if (respErr) {
      // Still answered (with the internal error), so the peer's call does not wait for ever.
      err = internalError(from + " returned a malformed result for " + core::Quote(method) + ": " +
                          respErr.message());
      hasResult = false;
    }
    // The peer may reuse the id as soon as it has the answer.
    updateInFlight([&](inFlightState& s) { s.incomingByID.erase(req->req.id); });
    Response resp;
    resp.id = req->req.id;
    resp.result = hasResult ? result.value() : RawJSON();
    resp.error = err;
    Error werr = write(core::WithoutCancel(req->ctx), Message(std::move(resp)));
    if (!err) err = werr;
  } else {
    if (hasResult) {
      err = internalError(from + " returned a non-nil result for a " + core::Quote(method) +
                          " Request without an ID");
    } else if (err) {
      err =
          withDetail(ErrInternal(), core::Quote(method) + " notification failed: " + err.message());
    }
    if (err) log_.v(2).info("notification not handled", "method", method, "error", err);
  }

  req->cancel();
  updateInFlight([&](inFlightState& s) { --s.incoming; });
  return err;
}

Error Connection::internalError(std::string text) {
  Error e = Error::New(std::move(text));
  if (onInternalError_)
    onInternalError_(e);
  else
    log_.error(e, "JSON-RPC internal error");
  return withDetail(ErrInternal(), e.message());
}

// ---- other operations ----

Error Connection::Respond(const ID& id, core::Result<RawJSON> result, Error err) {
  std::shared_ptr<incomingRequest> req;
  updateInFlight([&](inFlightState& s) {
    auto it = s.incomingByID.find(id);
    if (it != s.incomingByID.end()) req = it->second;
  });
  if (!req) return internalError("Request not found for ID " + id.text());
  if (err.same(ErrAsyncResponse()))
    err = internalError("Respond called with ErrAsyncResponse for " + core::Quote(req->req.method));
  return processResult("\"Respond\"", req, std::move(result), err);
}

void Connection::Cancel(const ID& id) {
  std::shared_ptr<incomingRequest> req;
  updateInFlight([&](inFlightState& s) {
    auto it = s.incomingByID.find(id);
    if (it != s.incomingByID.end()) req = it->second;
  });
  if (req) req->cancel();
}

Error Connection::Close() {
  updateInFlight([](inFlightState& s) { s.connClosing = true; });
  return Wait();
}

Error Connection::Wait() {
  (void)done_.wait(core::Context::Background());
  core::MutexLock lk(stateMu_);
  return state_.closeErr;
}

}  // namespace jprov::jsonrpc2
