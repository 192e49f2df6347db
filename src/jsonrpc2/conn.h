// A JSON-RPC 2.0 conversation over one byte stream.
//
// Thread rules: Call, Await, Notify, Respond, Cancel, Close and Wait may be called from any
// threads at once. The connection runs one reader thread (from Dial until the stream fails
// or is closed) and one handler thread, started when the first request arrives: it handles
// incoming requests one at a time in arrival order, and between bursts it is parked (counted
// as not running), so no thread is created per request. Responses to our own calls are
// delivered by the reader and never wait behind the handler.
// Writes are serialised. No thread outlives the Connection: the destructor closes the stream
// and joins them. A handler must not call Close or Wait (it would wait for itself), and must
// not drop the last reference to its connection (that aborts the process with a message).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "jsonrpc2/errors.h"
#include "jsonrpc2/frame.h"
#include "jsonrpc2/json_text.h"
#include "jsonrpc2/messages.h"
#include "jsonrpc2/stream.h"
#include "core/mutex.h"

namespace jprov::jsonrpc2 {

class Connection;

// What a handler answers: a result (empty RawJSON: none; an Error: the result could not be
// encoded), and an error. The JSON null text "null" is a result.
struct Reply {
  core::Result<RawJSON> result;
  core::Error error;

  Reply() : result(RawJSON()), error() {}
  Reply(core::Result<RawJSON> r, core::Error e) : result(std::move(r)), error(std::move(e)) {}
  static Reply Value(core::Result<RawJSON> r) { return Reply(std::move(r), core::Error()); }
  static Reply Fail(core::Error e) { return Reply(RawJSON(), std::move(e)); }
  static Reply None() { return Reply(); }
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Reply Handle(const core::Context& ctx, const Request& req) = 0;
};

// A handler made from a function.
std::shared_ptr<Handler> HandlerFunc(std::function<Reply(const core::Context&, const Request&)> f);

// Sees each incoming request on the reader thread before it is queued for the handler;
// answering ErrNotHandled passes it on.
class Preempter {
 public:
  virtual ~Preempter() = default;
  virtual Reply Preempt(const core::Context& ctx, const Request& req) = 0;
};

struct ConnectionOptions;

class Binder {
 public:
  virtual ~Binder() = default;
  virtual ConnectionOptions Bind(const core::Context& ctx, Connection& conn) = 0;
};

struct ConnectionOptions : Binder {
  std::shared_ptr<Framer> framer;        // none: HeaderFramer()
  std::shared_ptr<Preempter> preempter;  // optional
  std::shared_ptr<Handler> handler;      // none: every request is answered ErrNotHandled
  // Internal errors (a handler's answer that breaks the protocol, Respond for an unknown id).
  // Without a callback they are logged; either way the step goes on with ErrInternal.
  std::function<void(const core::Error&)> on_internal_error;
  core::Logger logger;

  ConnectionOptions Bind(const core::Context&, Connection&) override { return *this; }
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual core::Result<std::shared_ptr<Stream>> Dial(const core::Context& ctx) = 0;
};

// An outgoing call: its id, and its response once it is in.
class AsyncCall {
 public:
  const ID& Id() const { return id_; }
  bool IsReady() const { return ready_.Raised(); }

  // Waits for the response and fails with "ctx.Done error: %w" when ctx ends first (the call
  // stays in flight), "ac.response error: %w" around the peer's error.
  core::Error Await(const core::Context& ctx);
  // Also hands over the raw result ("json.Unmarshal error: %w" when there is none).
  core::Error Await(const core::Context& ctx, RawJSON* result);
  // Typed results: jsonrpc2::Await(call, ctx, &out) in jsonrpc2/json.h.

  explicit AsyncCall(ID id) : id_(std::move(id)) {}

 private:
  friend class Connection;
  template <class T>
  friend core::Error Await(AsyncCall& call, const core::Context& ctx, T* out);
  core::Error AwaitWith(const core::Context& ctx,
                        const std::function<core::Error(std::string_view)>& decode);
  void Retire(Response r);

  ID id_;
  core::Signal ready_;
  Response response_;  // written once, before ready_ is raised
};

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends a call and returns once it is written (or failed); the answer comes through the
  // AsyncCall. params: empty RawJSON for none, or the error met encoding them.
  std::shared_ptr<AsyncCall> Call(const core::Context& ctx, std::string_view method,
                                  core::Result<RawJSON> params);
  // Sends a notification; returns once it is written.
  core::Error Notify(const core::Context& ctx, std::string_view method,
                     core::Result<RawJSON> params);
  // Answers a call that a handler postponed with ErrAsyncResponse.
  core::Error Respond(const ID& id, core::Result<RawJSON> result, core::Error err);
  // Cancels the context of the peer's pending call with this id, if any.
  void Cancel(const ID& id);
  // Starts winding down and waits for the end; returns the result of closing the stream.
  core::Error Close();
  core::Error Wait();

 private:
  struct incomingRequest;
  struct InFlightState {
    bool conn_closing = false;
    bool reading = false;
    core::Error read_err, write_err;
    std::shared_ptr<Stream> closer;
    core::Error close_err;
    std::map<ID, std::shared_ptr<AsyncCall>> outgoing_calls;
    int outgoing_notifications = 0;
    int incoming = 0;
    std::map<ID, std::shared_ptr<incomingRequest>> incoming_by_id;
    std::vector<std::shared_ptr<incomingRequest>> handler_queue;  // oldest first
    size_t queue_head = 0;
    bool handler_running = false;

    bool Idle() const;
    core::Error ShuttingDown(const core::Error& err_closing) const;
  };

  Connection() = default;
  friend core::Result<std::shared_ptr<Connection>> Dial(const core::Context&, Dialer&, Binder&);

  template <class F>
  void UpdateInFlight(F&& f);
  void ReadIncoming(std::unique_ptr<Reader> reader, std::shared_ptr<Preempter> preempter);
  void AcceptRequest(Request msg, const std::shared_ptr<Preempter>& preempter);
  void HandlerLoop();
  void HandleAsync();
  core::Error ProcessResult(const std::string& from, const std::shared_ptr<incomingRequest>& req,
                            core::Result<RawJSON> result, core::Error err);
  core::Error Write(const core::Context& ctx, const Message& msg);
  core::Error InternalError(std::string text);

  std::atomic<int64_t> seq_{0};
  core::Mutex state_mu_;
  InFlightState state_ GUARDED_BY(state_mu_);
  core::Signal done_;
  core::Chan<Writer*> writer_{1};
  std::unique_ptr<Writer> writer_obj_;
  std::shared_ptr<Handler> handler_;
  std::function<void(const core::Error&)> on_internal_error_;
  core::Logger log_;
  std::string handler_name_;
  core::Context reader_ctx_ = core::Context::Background();

  core::CondVar handler_cv_;                        // work queued, or stop
  bool handler_stop_ GUARDED_BY(state_mu_) = false;  // set once the connection is done

  std::thread reader_thread_;
  std::thread handler_thread_;  // only the reader thread starts it
};

// Asks the dialer for a stream (its error is returned unchanged) and starts a connection on it
// with the options the binder gives. ctx is used for binding; reading runs without its
// cancellation.
core::Result<std::shared_ptr<Connection>> Dial(const core::Context& ctx, Dialer& dialer,
                                               Binder& binder);

}  // namespace jprov::jsonrpc2
