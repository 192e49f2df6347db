/*
 * Runs both directions of a JSON-RPC conversation over one stream. Outgoing calls are registered
 * by id, written, and completed by the reader thread when the matching response arrives; incoming
 * requests pass from the reader through the optional preempter and a queue to the handler thread,
 * and ProcessResult finishes them. Both threads and the callers share state_, which is changed
 * through UpdateInFlight. After each change that function checks whether a connection that is
 * shutting down has become idle, then closes the stream and, once reading has ended, raises done_,
 * for which Close and Wait are waiting.
 */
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

// The wrapped function must not be empty: calling an empty std::function throws.
class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(std::function<Reply(const core::Context&, const Request&)> f)
      : f_(std::move(f)) {}
  Reply Handle(const core::Context& ctx, const Request& req) override { return f_(ctx, req); }

 private:
  std::function<Reply(const core::Context&, const Request&)> f_;
};

std::string TypeName(const std::type_info& t) {
  int status = 0;
  // The demangled name is allocated with malloc and belongs to the caller, hence the free below;
  // when demangling fails, the mangled name is used instead.
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : t.name();
  std::free(name);
  return out;
}

// "<sentinel text>: <detail>", still matching the sentinel and carrying its code.
Error WithDetail(const Error& sentinel, const std::string& detail) {
  return Error::WithText(sentinel.Message() + ": " + detail, sentinel);
}

}  // namespace

std::shared_ptr<Handler> HandlerFunc(std::function<Reply(const core::Context&, const Request&)> f) {
  return std::make_shared<FuncHandler>(std::move(f));
}

// ---- AsyncCall ----

void AsyncCall::Retire(Response r) {
  if (ready_.Raised()) return;  // finished exactly once
  // The response must be stored before the signal is raised, because waiters read response_
  // without a lock as soon as they see it.
  response_ = std::move(r);
  ready_.Raise();
}

// Tells three failures apart by their prefix, in order: the wait was given up, the call was
// answered with an error, the result could not be decoded. The response is left in place, so the
// call can be awaited again.
Error AsyncCall::AwaitWith(const core::Context& ctx,
                           const std::function<Error(std::string_view)>& decode) {
  if (!ready_.Wait(ctx)) return Error::Wrap(ctx.Err(), "ctx.Done error");
  if (response_.error) return Error::Wrap(response_.error, "ac.response error");
  if (decode) {
    if (auto e = decode(response_.result.View())) return Error::Wrap(e, "json.Unmarshal error");
  }
  return Error();
}

Error AsyncCall::Await(const core::Context& ctx) { return AwaitWith(ctx, nullptr); }

Error AsyncCall::Await(const core::Context& ctx, RawJSON* result) {
  return AwaitWith(ctx, [&](std::string_view text) {
    // A response without a result leaves an empty text, which is not valid JSON; the JSON text
    // "null" is not empty and is handed over.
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

// The reader is left out on purpose: it normally blocks in Read, and only closing the stream,
// which needs an idle state, makes it end.
bool Connection::InFlightState::Idle() const {
  return outgoing_calls.empty() && outgoing_notifications == 0 && incoming == 0 && !handler_running;
}

// An empty error means the connection is still open. A local close takes precedence over a read
// error, and that over a write error, when several apply.
Error Connection::InFlightState::ShuttingDown(const Error& err_closing) const {
  if (conn_closing) return err_closing;
  if (read_err) return WithDetail(err_closing, read_err.Message());
  if (write_err) return WithDetail(err_closing, write_err.Message());
  return Error();
}

template <class F>
void Connection::UpdateInFlight(F&& f) {
  // f runs with state_mu_ held. Anything that takes this lock itself, such as Write or
  // ProcessResult, therefore has to wait until the update has returned; callers copy what they
  // need out of the state first.
  core::MutexLock lk(state_mu_);
  f(state_);
  if (done_.Raised()) return;  // done stays done; nothing above may make the state busy again
  // ErrUnknown is only a filler here: what counts is whether ShuttingDown returns an error, not
  // which one.
  if (state_.Idle() && state_.ShuttingDown(ErrUnknown())) {
    if (state_.closer) {
      // Dropping closer after the first close ensures that later updates do not close the stream
      // again; the result is kept for Wait.
      state_.close_err = state_.closer->Close();
      state_.closer.reset();
    }
    // With the reader still running, closing the stream makes it end soon; its last update
    // finds the state idle again and finishes the connection.
    if (!state_.reading) {
      // A handler thread parked in HandlerLoop has no other reason to wake up, so it is told to
      // stop in the same step.
      done_.Raise();
      handler_stop_ = true;
      handler_cv_.SignalAll();
    }
  }
}

// ---- construction ----

core::Result<std::shared_ptr<Connection>> Dial(const core::Context& ctx, Dialer& dialer,
                                               Binder& binder) {
  auto stream = dialer.Dial(ctx);
  if (!stream.Ok()) return stream.Error();
  std::shared_ptr<Connection> conn(new Connection());
  {
    core::MutexLock lk(conn->state_mu_);
    // The stream is handed to the state before Bind sees the connection, so a Close from within
    // Bind already has something to close.
    conn->state_.closer = stream.Value();
  }

  ConnectionOptions opts = binder.Bind(ctx, *conn);
  if (!opts.framer) opts.framer = HeaderFramer();
  if (!opts.handler) {
    opts.handler = HandlerFunc(
        [](const core::Context&, const Request&) { return Reply::Fail(ErrNotHandled()); });
  }
  conn->handler_ = opts.handler;
  const Handler& h = *opts.handler;
  // typeid on a reference to a polymorphic object gives its dynamic type, so internal errors name
  // the concrete handler class.
  conn->handler_name_ = TypeName(typeid(h));
  conn->on_internal_error_ = std::move(opts.on_internal_error);
  conn->log_ = opts.logger;

  // The one Writer pointer in the channel is the right to write. Until it is put there, a Write
  // waits for it or for the end of its context, so Bind should not send anything and wait for it.
  conn->writer_obj_ = opts.framer->NewWriter(stream.Value());
  (void)conn->writer_.TrySend(conn->writer_obj_.get());
  auto reader = opts.framer->NewReader(stream.Value());
  conn->reader_ctx_ = core::WithoutCancel(ctx);

  bool start = false;
  // Bind may already have closed the connection. With done_ raised no reader may start, and
  // setting reading under the lock keeps a concurrent Close from finishing before the thread has
  // run.
  conn->UpdateInFlight([&](auto& s) {
    if (conn->done_.Raised()) return;
    s.reading = true;
    start = true;
  });
  if (start) {
    Connection* c = conn.get();
    // The thread gets a plain pointer: a shared_ptr would keep the connection alive from within,
    // and its destructor could then run on this thread. The pointer stays valid because the
    // destructor joins.
    conn->reader_thread_ = std::thread([c, r = std::move(reader), p = opts.preempter]() mutable {
      c->ReadIncoming(std::move(r), std::move(p));
    });
  }
  return conn;
}

Connection::~Connection() {
  // Forced end: a connection dropped without Close still stops its threads.
  std::vector<std::shared_ptr<incomingRequest>> cancel;
  {
    core::MutexLock lk(state_mu_);
    state_.conn_closing = true;
    handler_stop_ = true;
    handler_cv_.SignalAll();
    if (state_.closer) {
      state_.close_err = state_.closer->Close();
      state_.closer.reset();
    }
    // Queued notifications have no entry in incoming_by_id and are found only in the queue; a
    // queued call is in both and is cancelled twice.
    for (auto& [id, r] : state_.incoming_by_id) cancel.push_back(r);
    for (size_t i = state_.queue_head; i < state_.handler_queue.size(); ++i)
      cancel.push_back(state_.handler_queue[i]);
  }
  for (auto& r : cancel) r->cancel();
  // The reader must be joined first. It is the thread that starts handler_thread_, so only after
  // it has ended does joinable() give a final answer for the handler.
  for (std::thread* t : {&reader_thread_, &handler_thread_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      // Detaching would leave this thread running on a freed object.
      std::fprintf(stderr, "jsonrpc2: a Connection was destroyed by its own thread\n");
      std::abort();
    }
    t->join();
  }
  core::MutexLock lk(state_mu_);  // nobody is inside an update any more
}

// ---- outgoing ----

std::shared_ptr<AsyncCall> Connection::Call(const core::Context& ctx, std::string_view method,
                                            core::Result<RawJSON> params) {
  // The counter is incremented before use, so the first call has id 1; being atomic, it gives
  // concurrent callers different ids.
  ID id = ID::Int64(++seq_);
  auto ac = std::make_shared<AsyncCall>(id);
  // Failures of encoding, shutdown and writing are all delivered through the returned call, so
  // callers have one place to look and never get a null pointer.
  Error enc_err = params.Error();
  if (!enc_err && !params.Value().empty()) enc_err = ValidateJSON(params.Value().View());
  if (enc_err) {
    Response r;
    r.id = id;
    r.error = Error::Wrap(enc_err, "marshaling call parameters");
    ac->Retire(std::move(r));
    return ac;
  }
  Request req;
  req.id = id;
  req.method = std::string(method);
  req.params = std::move(params).Value();

  Error err;
  UpdateInFlight([&](InFlightState& s) {
    // The shutdown check and the registration share one locked step; otherwise the connection
    // could finish in between and leave a call that nobody completes.
    err = s.ShuttingDown(ErrClientClosing());
    if (!err) s.outgoing_calls[id] = ac;  // before writing: an early response must find it
  });
  if (err) {
    Response r;
    r.id = id;
    r.error = Error::Wrap(err, "after updateInFlight");
    ac->Retire(std::move(r));
    return ac;
  }

  Error werr = Write(ctx, Message(std::move(req)));
  if (werr) {
    if (IsRPCClosed(werr)) werr = Error::Wrap(werr, kLanguageServerGone);
    UpdateInFlight([&](InFlightState& s) {
      auto it = s.outgoing_calls.find(id);
      // The reader may have completed the call while the write was failing; its outcome then
      // stands.
      if (it == s.outgoing_calls.end() || it->second != ac) return;  // reading ended first
      s.outgoing_calls.erase(it);
      Response r;
      r.id = id;
      r.error = Error::Wrap(werr, "sending failed");
      ac->Retire(std::move(r));
    });
  }
  return ac;
}

Error Connection::Notify(const core::Context& ctx, std::string_view method,
                         core::Result<RawJSON> params) {
  Error err;
  bool attempted = false;
  UpdateInFlight([&](InFlightState& s) {
    // While calls are pending in either direction, notifications still go out during a shutdown,
    // for example one that concerns such a call. Only without pending calls is a closing
    // connection a reason to refuse.
    if (s.outgoing_calls.empty() && s.incoming_by_id.empty()) {
      err = s.ShuttingDown(ErrClientClosing());
      if (err) return;
    }
    // This count keeps the state from being idle, so the stream is not closed before the write.
    // Each path from here on must reach the decrement below, or Close would wait for ever.
    ++s.outgoing_notifications;
    attempted = true;
  });
  if (!attempted) {
    if (IsRPCClosed(err)) err = Error::Wrap(err, kLanguageServerGone);
    return err;
  }
  Error enc_err = params.Error();
  if (!enc_err && !params.Value().empty()) enc_err = ValidateJSON(params.Value().View());
  if (enc_err) {
    err = Error::New("marshaling notify parameters: " + enc_err.Message());
  } else {
    Request req;
    req.method = std::string(method);
    req.params = std::move(params).Value();
    err = Write(ctx, Message(std::move(req)));
  }
  UpdateInFlight([&](InFlightState& s) { --s.outgoing_notifications; });
  return err;
}

Error Connection::Write(const core::Context& ctx, const Message& msg) {
  auto w = writer_.Recv(ctx);  // the right to write; others wait their turn
  // No pointer was received because ctx ended while waiting for a turn; nothing has been written
  // and the connection stays usable.
  if (!w) return ctx.Err();
  WriteResult r = (*w)->Write(ctx, msg);
  (void)writer_.TrySend(*w);
  if (r.err && !ctx.Done()) {
    // Not the caller giving up: the stream is broken. Incoming calls can no longer be answered.
    std::vector<std::shared_ptr<incomingRequest>> cancel;
    UpdateInFlight([&](InFlightState& s) {
      // The first write error is kept; later ones find the requests already cancelled. The
      // contexts are cancelled after the update, outside the lock.
      if (s.write_err) return;
      s.write_err = r.err;
      for (auto& [id, req] : s.incoming_by_id) cancel.push_back(req);
    });
    for (auto& req : cancel) req->cancel();
  }
  return r.err;
}

// ---- incoming ----

void Connection::ReadIncoming(std::unique_ptr<Reader> reader,
                              std::shared_ptr<Preempter> preempter) {
  // The loop ends only with a read error, which is also how a local close reaches this thread:
  // closing the stream makes Read fail.
  Error err;
  for (;;) {
    ReadResult r = reader->Read(reader_ctx_);
    if (r.err) {
      err = r.err;
      break;
    }
    if (auto* resp = std::get_if<Response>(&r.msg)) {
      UpdateInFlight([&](InFlightState& s) {
        auto it = s.outgoing_calls.find(resp->id);
        if (it == s.outgoing_calls.end()) return;  // not ours (any more): dropped
        // Removing the entry and completing the call happen under the lock, so Call's path for a
        // failed write finds either its own entry or none.
        auto ac = std::move(it->second);
        s.outgoing_calls.erase(it);
        ac->Retire(std::move(*resp));
      });
    } else {
      AcceptRequest(std::move(std::get<Request>(r.msg)), preempter);
    }
  }
  // This is the reader's last update. It completes the calls that can no longer be answered, and
  // emptying the map may make the state idle, in which case the same update raises done_.
  UpdateInFlight([&](InFlightState& s) {
    s.reading = false;
    s.read_err = err;
    for (auto& [id, ac] : s.outgoing_calls) {
      Response r;
      r.id = id;
      r.error = Error::Wrap(err, "reader no longer being processed, cannot receive response");
      ac->Retire(std::move(r));
    }
    s.outgoing_calls.clear();
  });
}

void Connection::AcceptRequest(Request msg, const std::shared_ptr<Preempter>& preempter) {
  auto req = std::make_shared<incomingRequest>();
  req->req = std::move(msg);
  std::tie(req->ctx, req->cancel) = core::WithCancel(reader_ctx_);

  Error err;
  UpdateInFlight([&](InFlightState& s) {
    // Calls and notifications both count until ProcessResult takes them off again, so the
    // connection does not finish while one is being worked on.
    ++s.incoming;
    if (!req->req.IsCall()) return;
    if (s.incoming_by_id.count(req->req.id)) {
      err = WithDetail(ErrInvalidRequest(), "request ID " + req->req.id.Text() + " already in use");
      req->req.id = ID();  // the answer must not be taken for the pending call's
      return;
    }
    s.incoming_by_id[req->req.id] = req;
    // The call is registered before this check, so that even a refused one is answered and removed
    // by ProcessResult in the usual way.
    err = s.ShuttingDown(ErrServerClosing());
  });
  if (err) {
    (void)ProcessResult("acceptRequest", req, RawJSON(), err);
    return;
  }

  if (preempter) {
    Reply rep = preempter->Preempt(req->ctx, req->req);
    // A postponed call stays in incoming_by_id and in the incoming count until Respond. A
    // notification has no id to respond to, so the same answer falls through to ProcessResult,
    // which reports it as an internal error.
    if (req->req.IsCall() && rep.error.Same(ErrAsyncResponse())) return;  // Respond comes later
    if (!rep.error.Same(ErrNotHandled())) {
      (void)ProcessResult("Preempt", req, std::move(rep.result), rep.error);
      return;
    }
  }

  bool start = false;
  UpdateInFlight([&](InFlightState& s) {
    // While shutting down nothing more is queued, so the handler's work only shrinks.
    err = s.ShuttingDown(ErrServerClosing());
    if (err) return;
    s.handler_queue.push_back(req);
    // The flag is set by the thread that queues, before the handler wakes, so the state cannot
    // look idle in between and the handler is woken once per burst.
    if (!s.handler_running) {
      s.handler_running = true;
      start = true;
    }
  });
  if (err) {
    (void)ProcessResult("acceptRequest", req, RawJSON(), err);
    return;
  }
  if (start) {
    if (handler_thread_.joinable())
      handler_cv_.SignalAll();  // parked: the work is in the queue
    else
      handler_thread_ = std::thread([this] { HandlerLoop(); });
  }
}

void Connection::HandlerLoop() {
  for (;;) {
    {
      core::MutexLock lk(state_mu_);
      while (!(state_.handler_running || handler_stop_)) handler_cv_.Wait(state_mu_);
      // A stop does not cut work short: while handler_running is set, the loop goes on to
      // HandleAsync and leaves only after the queue has been drained.
      if (!state_.handler_running) return;  // stopped, with nothing left to do
    }
    HandleAsync();
  }
}

void Connection::HandleAsync() {
  for (;;) {
    std::shared_ptr<incomingRequest> req;
    UpdateInFlight([&](InFlightState& s) {
      if (s.queue_head < s.handler_queue.size()) {
        // The queue is read by index instead of shifting its elements. With three requests the
        // head goes 1, 2, 3; at 3 it equals the size, so the vector is cleared and the head
        // returns to 0.
        req = std::move(s.handler_queue[s.queue_head++]);
        if (s.queue_head == s.handler_queue.size()) {
          s.handler_queue.clear();
          s.queue_head = 0;
        }
      } else {
        // Finding the queue empty and clearing the flag are one locked step. A request queued
        // earlier is seen by this loop, and one queued later finds the flag false and wakes the
        // thread.
        s.handler_running = false;
      }
    });
    if (!req) return;

    // A request cancelled while it was queued never reaches the handler, but still has to be
    // finished so that its count and id are released.
    if (Error err = req->ctx.Err()) {
      UpdateInFlight([&](InFlightState& s) {
        // The request was cancelled because writing failed: say so.
        if (s.write_err) err = WithDetail(ErrServerClosing(), s.write_err.Message());
      });
      (void)ProcessResult("handleAsync", req, RawJSON(), err);
      continue;
    }
    // No lock is held here, so the handler can itself use Call, Notify and Respond on the
    // connection.
    Reply rep = handler_->Handle(req->ctx, req->req);
    (void)ProcessResult(handler_name_, req, std::move(rep.result), rep.error);
  }
}

// Finishes a request, whoever answered it: the preempter, the handler, Respond or a refusal. It
// settles the error, claims the right to answer, checks the result, writes the response for a call
// and only then releases the request.
Error Connection::ProcessResult(const std::string& from,
                                const std::shared_ptr<incomingRequest>& req,
                                core::Result<RawJSON> result, Error err) {
  const std::string& method = req->req.method;
  if (err.Same(ErrAsyncResponse())) {
    if (req->req.IsCall()) return Error();  // still in flight until Respond
    err = InternalError(from + " returned ErrAsyncResponse for a " + core::Quote(method) +
                        " Request without an ID");
  } else if (err.Same(ErrNotHandled()) || err.Same(ErrMethodNotFound())) {
    err = WithDetail(ErrMethodNotFound(), core::Quote(method));
  }

  // Respond can race with another answer to the same request. The atomic exchange lets one of them
  // through; the other returns here, before the decrement, so the request is counted off once.
  if (req->answered.exchange(true))
    return InternalError(from + " produced a duplicate " + core::Quote(method) + " Response");

  // A result that failed to encode counts as present, so that it is reported as malformed below
  // and not as missing.
  bool has_result = !result.Ok() || !result.Value().empty();
  // When both are given the error wins: the result is reported and dropped, as a response carries
  // one or the other.
  if (has_result && err) {
    std::string shown = result.Ok() ? core::Quote(result.Value().View()) : result.Error().Message();
    (void)InternalError(from + " returned a non-nil result with a non-nil error for " + method +
                        ":\n" + err.Message() + "\n" + shown);
    result = RawJSON();
    has_result = false;
  }

  if (req->req.IsCall()) {
    if (!has_result && !err) {
      err = InternalError(from + " returned a nil result and nil error for a " +
                          core::Quote(method) + " Request that requires a Response");
    }
    Error resp_err = result.Error();
    if (!resp_err && has_result) resp_err = ValidateJSON(result.Value().View());
    if (resp_err) {
      // Still answered (with the internal error), so the peer's call does not wait for ever.
      err = InternalError(from + " returned a malformed result for " + core::Quote(method) + ": " +
                          resp_err.Message());
      has_result = false;
    }
    // The peer may reuse the id as soon as it has the answer.
    UpdateInFlight([&](InFlightState& s) { s.incoming_by_id.erase(req->req.id); });
    Response resp;
    resp.id = req->req.id;
    resp.result = has_result ? result.Value() : RawJSON();
    resp.error = err;
    // The request's context may already be cancelled, by Cancel for instance, and the peer must
    // get its answer all the same.
    Error werr = Write(core::WithoutCancel(req->ctx), Message(std::move(resp)));
    if (!err) err = werr;
  } else {
    if (has_result) {
      err = InternalError(from + " returned a non-nil result for a " + core::Quote(method) +
                          " Request without an ID");
    } else if (err) {
      err =
          WithDetail(ErrInternal(), core::Quote(method) + " notification failed: " + err.Message());
    }
    // A notification gets no response, so logging and the return value are the only ways to make
    // its failure known.
    if (err) log_.V(2).Info("notification not handled", "method", method, "error", err);
  }

  req->cancel();
  // The count drops only after the response has been written; dropped earlier, a shutdown could
  // find the state idle and close the stream under the write.
  UpdateInFlight([&](InFlightState& s) { --s.incoming; });
  return err;
}

// Reports the plain text, then returns the same text attached to ErrInternal, so that an answer
// built from it carries -32603.
Error Connection::InternalError(std::string text) {
  Error e = Error::New(std::move(text));
  if (on_internal_error_)
    on_internal_error_(e);
  else
    log_.Error(e, "JSON-RPC internal error");
  return WithDetail(ErrInternal(), e.Message());
}

// ---- other operations ----

Error Connection::Respond(const ID& id, core::Result<RawJSON> result, Error err) {
  std::shared_ptr<incomingRequest> req;
  // The request is only copied out here, since ProcessResult takes the lock again. An id that was
  // already answered is gone from the map and is treated as unknown.
  UpdateInFlight([&](InFlightState& s) {
    auto it = s.incoming_by_id.find(id);
    if (it != s.incoming_by_id.end()) req = it->second;
  });
  if (!req) return InternalError("Request not found for ID " + id.Text());
  // Passed on unchanged, this value would make ProcessResult leave the call pending with nobody
  // left to answer it.
  if (err.Same(ErrAsyncResponse()))
    err = InternalError("Respond called with ErrAsyncResponse for " + core::Quote(req->req.method));
  return ProcessResult("\"Respond\"", req, std::move(result), err);
}

void Connection::Cancel(const ID& id) {
  std::shared_ptr<incomingRequest> req;
  UpdateInFlight([&](InFlightState& s) {
    auto it = s.incoming_by_id.find(id);
    if (it != s.incoming_by_id.end()) req = it->second;
  });
  // Cancelling does not answer the call: it stays registered until the handler, Respond or the
  // check in HandleAsync finishes it.
  if (req) req->cancel();
}

// Returns only after pending work has ended. An outgoing call without a response, for example,
// keeps the stream open until the peer answers or reading fails.
Error Connection::Close() {
  UpdateInFlight([](InFlightState& s) { s.conn_closing = true; });
  return Wait();
}

Error Connection::Wait() {
  (void)done_.Wait(core::Context::Background());
  // close_err is written under this lock, before done_ is raised, so the value read here is final.
  core::MutexLock lk(state_mu_);
  return state_.close_err;
}

}  // namespace jprov::jsonrpc2
