/*
 * Defines the sentinel errors of the JSON-RPC layer and translates errors to and from the code and
 * message on the wire. Each sentinel is made on first use, which the language guarantees to happen
 * once even with several threads.
 */
#include "jsonrpc2/errors.h"

#include <string_view>

namespace jprov::jsonrpc2 {

using core::Error;

namespace {

const Error& Coded(int64_t code, const char* text) {
  // Leaked on purpose: sentinels live as long as the process and are compared by identity.
  return *new Error(Error::New(text).WithCode(code));
}

}  // namespace

const Error& ErrInvalidRequest() {
  static const Error& e = Coded(-32600, "JSON RPC invalid request");
  return e;
}
const Error& ErrMethodNotFound() {
  static const Error& e = Coded(-32601, "JSON RPC method not found");
  return e;
}
const Error& ErrInternal() {
  static const Error& e = Coded(-32603, "JSON RPC internal error");
  return e;
}
const Error& ErrUnknown() {
  static const Error& e = Coded(-32001, "JSON RPC unknown error");
  return e;
}
const Error& ErrServerClosing() {
  static const Error& e = Coded(-32002, "JSON RPC server is closing");
  return e;
}
const Error& ErrClientClosing() {
  static const Error& e = Coded(-32003, "JSON RPC client is closing");
  return e;
}
const Error& ErrNotHandled() {
  // Without a code, ToWireError would send this as 0, so it has to be replaced before it reaches a
  // response.
  static const Error kE = Error::New("JSON RPC not handled");
  return kE;
}
const Error& ErrAsyncResponse() {
  static const Error kE = Error::New("JSON RPC asynchronous response");
  return kE;
}

WireError ToWireError(const Error& err) {
  WireError w;
  w.message = err.Message();
  w.code = err.Code().value_or(0);
  return w;
}

Error FromWireError(int64_t code, std::string message) {
  for (const Error* known : {&ErrInvalidRequest(), &ErrMethodNotFound(), &ErrInternal(),
                             &ErrUnknown(), &ErrServerClosing(), &ErrClientClosing()}) {
    // The peer's text is kept and the sentinel adds the identity: code -32601 with "no such
    // method" reads as that text and matches ErrMethodNotFound.
    if (known->Code() == code) return Error::WithText(std::move(message), *known);
  }
  return Error::New(std::move(message)).WithCode(code);
}

bool IsRPCClosed(const Error& err) {
  const std::string& text = err.Message();
  // Only the end of the text is compared, so prefixes added by wrapping do not matter.
  return text.ends_with("file already closed") || text.ends_with("broken pipe");
}

}  // namespace jprov::jsonrpc2
