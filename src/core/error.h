// Errors as values: an empty Error is success; a non-empty one carries a text,
// an optional wrapped cause (reachable through is()) and an optional JSON-RPC code.
// Thread rules: an Error is immutable once built and may be shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace jprov::core {

class [[nodiscard]] Error {
 public:
  // Success. Explicit so that `return {}` reads as a deliberate success.
  explicit Error() = default;

  // A new error with this text (no cause).
  static Error New(std::string text);
  // "prefix: <cause text>", keeping cause reachable. A success cause gives success.
  static Error Wrap(const Error& cause, std::string_view prefix);
  // An error with a text of the caller's making that still wraps cause.
  static Error WithText(std::string text, const Error& cause);
  // All non-empty errors, texts joined by a line feed; success when none.
  static Error Join(const std::vector<Error>& errs);

  bool Ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // The full text ("" for success).
  const std::string& Message() const;
  // The wrapped cause (success when none).
  Error Cause() const;
  // The errors of a Join (empty otherwise).
  std::vector<Error> Joined() const;

  // Same error with a JSON-RPC code attached.
  Error WithCode(int64_t code) const;
  // The code of this error or of the first error along the cause chain that has one.
  std::optional<int64_t> Code() const;

  // True when this is the very same error value (identity, as sentinels are compared).
  bool Same(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
  friend bool Is(const Error& err, const Error& target);
};

// True when target (a sentinel) is err itself or anywhere in its cause chain or joined errors.
bool Is(const Error& err, const Error& target);

// Sentinels of the cancellation context.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

// Sentinels of file errors, reachable through is() from PathError.
const Error& ErrNotExist();    // "file does not exist" (ENOENT)
const Error& ErrExist();       // "file already exists" (EEXIST, ENOTEMPTY)
const Error& ErrPermission();  // "permission denied" (EACCES, EPERM)

// The system's text for an errno value with a small first letter ("no such file or directory").
std::string ErrnoText(int errnum);
// "<op> <path>: <errno text>" ("open /x: no such file or directory"), wrapping the matching
// sentinel above when there is one.
Error PathError(std::string_view op, std::string_view path, int errnum);

// A value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(core::Error err) : v_(std::move(err)) {}  // NOLINT: implicit by design

  bool Ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return Ok(); }

  const T& Value() const& { return std::get<T>(v_); }
  T& Value() & { return std::get<T>(v_); }
  T&& Value() && { return std::get<T>(std::move(v_)); }
  const T& operator*() const& { return Value(); }
  T& operator*() & { return Value(); }
  const T* operator->() const { return &Value(); }
  T* operator->() { return &Value(); }

  // The error; success when a value is held. (Inside this class the type is spelled core::Error,
  // since the accessor shares its name.)
  core::Error Error() const { return Ok() ? core::Error() : std::get<core::Error>(v_); }

 private:
  std::variant<T, core::Error> v_;
};

}  // namespace jprov::core
