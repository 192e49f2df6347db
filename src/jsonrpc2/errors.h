// The error values of the JSON-RPC layer and their codes. An error carries its code through
// wrapping (core::Error::code() finds the first code along the chain), so an error built as
// ErrMethodNotFound wrapped with detail still goes out with -32601.
// Thread rules: all values here are immutable and shared freely.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace jprov::jsonrpc2 {

const core::Error& ErrInvalidRequest();  // -32600 "JSON RPC invalid request"
const core::Error& ErrMethodNotFound();  // -32601 "JSON RPC method not found"
const core::Error& ErrInternal();        // -32603 "JSON RPC internal error"
const core::Error& ErrUnknown();         // -32001 "JSON RPC unknown error"
const core::Error& ErrServerClosing();   // -32002 "JSON RPC server is closing"
const core::Error& ErrClientClosing();   // -32003 "JSON RPC client is closing"
// No code; never sent as they are.
const core::Error& ErrNotHandled();     // a handler declines a request
const core::Error& ErrAsyncResponse();  // a handler will answer later through Respond

// The error object of the wire ("code", "message"; "data" is neither kept nor sent).
struct WireError {
  int64_t code = 0;
  std::string message;
};

// An error as an error object: its full text, and the code of the first error along its
// chain that has one (0 when none). Only called with a present error.
WireError ToWireError(const core::Error& err);

// A peer's error object as an error value. Codes of this package's errors make the value
// match them under core::is (two error objects are the same error when their codes are equal).
core::Error FromWireError(int64_t code, std::string message);

// True when the error text ends in "file already closed" or "broken pipe": the peer is gone.
bool IsRPCClosed(const core::Error& err);

}  // namespace jprov::jsonrpc2
