// JSON-RPC 2.0 messages and their wire form:
//   {"jsonrpc":"2.0","id":..,"method":..,"params":..,"result":..,"error":{..}}
// members in that order, each left out when the message has no such part.
// Thread rules: messages are plain values; the functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "jsonrpc2/json_text.h"

namespace jprov::jsonrpc2 {

// The identifier of a call: nothing, a 64-bit integer, or a string. The integer 1 and the
// string "1" are different ids.
class ID {
 public:
  ID() = default;
  static ID Int64(int64_t v) { return ID(Raw(v)); }
  static ID String(std::string v) { return ID(Raw(std::move(v))); }

  using Raw = std::variant<std::monostate, int64_t, std::string>;
  bool IsValid() const { return !std::holds_alternative<std::monostate>(v_); }
  const Raw& Value() const { return v_; }
  // The value's plain text: 7, abc; "<nil>" when absent.
  std::string Text() const;

  friend bool operator==(const ID& a, const ID& b) { return a.v_ == b.v_; }
  friend bool operator<(const ID& a, const ID& b) { return a.v_ < b.v_; }

 private:
  explicit ID(Raw v) : v_(std::move(v)) {}
  Raw v_;
};

// A call (with an id) or a notification (without).
struct Request {
  ID id;
  std::string method;
  RawJSON params;  // empty: no "params" member
  bool IsCall() const { return id.IsValid(); }
};

struct Response {
  ID id;
  RawJSON result;     // empty: no "result" member
  core::Error error;  // success: no "error" member
};

using Message = std::variant<Request, Response>;

// The wire record as compact JSON. Params and result texts are validated and compacted;
// a text that is not JSON fails with "marshaling jsonrpc message: %w".
core::Result<std::string> EncodeMessage(const Message& msg);
// Same, appended to out (the framer writes its header in front without a copy).
core::Error AppendMessage(std::string& out, const Message& msg);
// AppendMessage, except that a response's result of at least kSeparateResultBytes that is
// compact already is not copied: *result is set to its text, whose place is offset
// *result_at of out (out holds the rest of the message). Otherwise *result is left empty.
inline constexpr size_t kSeparateResultBytes = 1 << 20;
core::Error AppendMessageAround(std::string& out, const Message& msg, std::string_view* result,
                                size_t* result_at);

// Parses one wire record. Params and result are slices of body (no copy).
core::Result<Message> DecodeMessage(std::string body);
core::Result<Message> DecodeMessage(std::string_view data);

}  // namespace jprov::jsonrpc2
