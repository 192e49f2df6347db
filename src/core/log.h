// Levelled, structured logger writing one text line per message:
//   time=<RFC 3339> level=<name> msg=<text> <key=value fields sorted by key>
// Levels: 0 panic, 1 fatal, 2 error, 3 warning, 4 info, 5 debug, 6 trace. A message of
// verbosity V is written when V + 4 <= level; error messages when level >= 2.
// A Logger is a cheap value (sink + names + fields); copies may be used from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/mutex.h"

namespace jprov::core {

// A field value: strings, numbers and booleans are written as text (quoted when needed);
// any other value is given as its JSON text with LogValue::Json.
class LogValue {
 public:
  LogValue(const char* s) : kind_(Kind::kStr), text_(s ? s : "") {}                // NOLINT
  LogValue(std::string s) : kind_(Kind::kStr), text_(std::move(s)) {}              // NOLINT
  LogValue(std::string_view s) : kind_(Kind::kStr), text_(s) {}                    // NOLINT
  LogValue(bool b) : kind_(Kind::kRaw), text_(b ? "true" : "false") {}             // NOLINT
  LogValue(int v) : LogValue(static_cast<long long>(v)) {}                        // NOLINT
  LogValue(long v) : LogValue(static_cast<long long>(v)) {}                       // NOLINT
  LogValue(long long v) : kind_(Kind::kRaw), text_(std::to_string(v)) {}           // NOLINT
  LogValue(unsigned v) : LogValue(static_cast<unsigned long long>(v)) {}          // NOLINT
  LogValue(unsigned long v) : LogValue(static_cast<unsigned long long>(v)) {}     // NOLINT
  LogValue(unsigned long long v) : kind_(Kind::kRaw), text_(std::to_string(v)) {}  // NOLINT
  LogValue(double v);                                                             // NOLINT
  LogValue(const core::Error& e) : kind_(Kind::kStr), text_(e.Message()) {}              // NOLINT
  // A value written as this JSON text (objects, lists, null).
  static LogValue Json(std::string json_text);
  // A JSON value written as its compact text; never throws: bytes that are not UTF-8 are
  // replaced (U+FFFD).
  static LogValue FromJson(const nlohmann::json& value);

  // The text as it appears after "key=".
  std::string Render() const;

 private:
  enum class Kind { kStr, kRaw, kJson };
  LogValue(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

struct LogField {
  std::string key;
  LogValue value;
};

// Where lines go. Writes are whole lines under a lock.
class LogSink {
 public:
  LogSink(FILE* out, int level) : out_(out), level_(level) {}
  int Level() const { return level_; }
  void Write(const std::string& line);

 private:
  FILE* out_;
  int level_;
  Mutex mu_;
};

class Logger {
 public:
  // A logger that writes nothing.
  Logger();
  Logger(std::shared_ptr<LogSink> sink);

  // Derived loggers: names joined with "."; fields added; verbosity added.
  Logger Named(std::string_view name) const;
  Logger With(std::string key, LogValue value) const;
  Logger V(int verbosity) const;

  bool Enabled() const;  // would info() at this verbosity be written?

  template <class... KV>
  void Info(std::string_view msg, KV&&... kv) const {
    if (!Enabled()) return;
    Emit(4 + verbosity_, msg, nullptr, Pack(std::forward<KV>(kv)...));
  }
  // Written at level "warning" whatever the verbosity, when the level is 3 or more.
  template <class... KV>
  void Warning(std::string_view msg, KV&&... kv) const {
    if (!sink_ || sink_->Level() < 3) return;
    Emit(3, msg, nullptr, Pack(std::forward<KV>(kv)...));
  }
  // Written at level "error" whatever the verbosity, when the level is 2 or more.
  template <class... KV>
  void Error(const core::Error& err, std::string_view msg, KV&&... kv) const {
    if (!sink_ || sink_->Level() < 2) return;
    Emit(2, msg, &err, Pack(std::forward<KV>(kv)...));
  }

  // Renders one line without writing it, with the current local time. A non-empty err is
  // written under "error" unless fields already hold that key; a success err adds nothing.
  static std::string FormatLine(int level, std::string_view msg, const core::Error* err,
                                std::vector<LogField> fields);

 private:
  template <class... KV>
  static std::vector<LogField> Pack(KV&&... kv) {
    static_assert(sizeof...(KV) % 2 == 0, "log fields come in key/value pairs");
    std::vector<LogField> out;
    out.reserve(sizeof...(KV) / 2);
    PackInto(out, std::forward<KV>(kv)...);
    return out;
  }
  static void PackInto(std::vector<LogField>&) {}
  template <class K, class V, class... Rest>
  static void PackInto(std::vector<LogField>& out, K&& k, V&& v, Rest&&... rest) {
    out.push_back(LogField{std::string(std::forward<K>(k)), LogValue(std::forward<V>(v))});
    PackInto(out, std::forward<Rest>(rest)...);
  }
  void Emit(int level, std::string_view msg, const core::Error* err, std::vector<LogField> fields) const;

  std::shared_ptr<LogSink> sink_;
  std::string name_;
  std::shared_ptr<const std::vector<LogField>> fields_;
  int verbosity_ = 0;
};

// The name of a level ("panic" ... "trace"; levels above 6 are "trace").
std::string_view LevelName(int level);

// Go-style double-quoted, escaped text ("%q"): \n \t \" \\ ..., other controls and invalid
// bytes as \xNN, non-printable code points as \uNNNN; printable UTF-8 is kept.
std::string Quote(std::string_view s);

}  // namespace jprov::core
