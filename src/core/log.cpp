/*
 * Turns structured log calls into single text lines and passes them to a shared sink. Emit merges
 * a message's fields with the logger's own fields and name, FormatLine sorts and renders them, and
 * LogSink::Write puts the line out under its lock. Loggers are values: deriving one copies it, and
 * a published field list is not changed afterwards, so copies can share it. Emit uses the sink
 * without a null test, so its callers test sink and level first.
 */
#include "core/log.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>

#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/mutex.h"

namespace jprov::core {

LogValue::LogValue(double v) : kind_(Kind::kRaw), text_(FormatFloat(v)) {}

// The text is not parsed here, and Render quotes it like a string: {"a":1} appears as "{\"a\":1}".
LogValue LogValue::Json(std::string json_text) { return LogValue(Kind::kJson, std::move(json_text)); }

LogValue LogValue::FromJson(const nlohmann::json& value) {
  // Indent -1 keeps the text on one line, and the false leaves non-ASCII characters unescaped. The
  // library's default error handler would throw on invalid UTF-8.
  return Json(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace {

// Blanks and '=' are not in the plain set, since bare they would blur where a field ends: a/b-1
// stays bare, k=v is quoted. Empty text needs no quotes and leaves nothing after "key=".
bool NeedsQuoting(std::string_view s) {
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

std::string RenderText(std::string_view s) { return NeedsQuoting(s) ? Quote(s) : std::string(s); }

// Code points that "%q" escapes although they are valid: controls, separators other than the
// ASCII blank, format characters, private use and non-characters. (An approximation of the
// full printable table that covers what turns up in paths and messages.)
bool PrintableRune(uint32_t r) {
  if (r < 0xA0) return false;  // callers pass only r >= 0x80: C1 controls
  if (r == 0xA0 || r == 0xAD || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) ||
      (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF ||
      (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD ||
      r == 0x70F || r == 0x180E)
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;            // private use
  // The mask drops the plane and the lowest bit, so U+FFFE, U+FFFF, U+1FFFE and U+1FFFF all match.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;  // non-characters
  return true;
}

// Needs exactly one valid sequence of 2 to 4 bytes, which Quote checks first. C3 A9 gives (0x03 <<
// 6) | 0x29 = 0xE9.
uint32_t DecodeRune(std::string_view s) {
  unsigned char c = static_cast<unsigned char>(s[0]);
  uint32_t r = s.size() == 2 ? (c & 0x1F) : s.size() == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < s.size(); ++k) r = (r << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return r;
}

std::string NowRfC3339() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // The _r form fills the caller's struct, so threads can format times at once.
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before dividing, so both parts print as positive: -12600 seconds becomes
  // "-03:30".
  off = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

}  // namespace

std::string LogValue::Render() const {
  switch (kind_) {
    case Kind::kStr:
    case Kind::kJson:
      return RenderText(text_);
    case Kind::kRaw:
      return text_;
  }
  return text_;
}

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    // Unsigned, so that c >> 4 stays between 0 and 15 as an index into hex.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Keep valid multi-byte sequences; escape stray bytes.
      size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
      // The length test comes first because substr would silently shorten a sequence cut off by
      // the end of the text.
      if (len > 1 && i + len <= s.size() && ValidUTF8(s.substr(i, len))) {
        uint32_t r = DecodeRune(s.substr(i, len));
        if (PrintableRune(r)) {
          out.append(s.substr(i, len));
        } else if (r <= 0xFFFF) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        }
        i += len;
        continue;
      }
      // Only this one byte is escaped; the bytes after it are examined afresh, so a valid sequence
      // following a stray byte is still kept.
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

// Info passes 4 + verbosity, which may exceed 6, so the level is clamped before it indexes the
// table: verbosity 3 gives 7, written as "trace".
std::string_view LevelName(int level) {
  static const char* names[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  if (level < 0) return "panic";
  if (level > 6) return "trace";
  return names[level];
}

void LogSink::Write(const std::string& line) {
  MutexLock lk(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  // Flushed while the lock is held, so a line does not wait in stdio's buffer for later ones.
  std::fflush(out_);
}

// The list is empty rather than null because With and Emit dereference it unchecked. The null sink
// is what keeps this logger silent.
Logger::Logger() : fields_(std::make_shared<const std::vector<LogField>>()) {}

Logger::Logger(std::shared_ptr<LogSink> sink)
    : sink_(std::move(sink)), fields_(std::make_shared<const std::vector<LogField>>()) {}

Logger Logger::Named(std::string_view name) const {
  Logger l = *this;
  l.name_ = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
  return l;
}

Logger Logger::With(std::string key, LogValue value) const {
  Logger l = *this;
  // The list is copied before the change, since other loggers may share the old one. A replaced
  // value keeps its place in the list.
  auto f = std::make_shared<std::vector<LogField>>(*fields_);
  // A later value for the same key replaces the earlier one.
  auto it = std::find_if(f->begin(), f->end(), [&](const LogField& x) { return x.key == key; });
  if (it != f->end())
    it->value = std::move(value);
  else
    f->push_back(LogField{std::move(key), std::move(value)});
  l.fields_ = std::move(f);
  return l;
}

Logger Logger::V(int verbosity) const {
  Logger l = *this;
  // Verbosities add up, so V(1).V(2) is 3; a negative one counts as 0, so a derived logger cannot
  // rank above its parent.
  l.verbosity_ += verbosity < 0 ? 0 : verbosity;
  return l;
}

bool Logger::Enabled() const { return sink_ && verbosity_ + 4 <= sink_->Level(); }

std::string Logger::FormatLine(int level, std::string_view msg, const core::Error* err,
                               std::vector<LogField> fields) {
  // Stable, so equal keys stay in the order given; duplicates are not dropped here, as Emit has
  // already done that for its own lines.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const LogField& a, const LogField& b) { return a.key < b.key; });
  std::string line = "time=" + RenderText(NowRfC3339());
  line += " level=";
  line += LevelName(level);
  line += " msg=" + RenderText(msg);
  // upper_bound needs the fields sorted, so this must follow the sort; between keys "a" and "z"
  // the error lands in the middle.
  if (err && !err->Ok() && std::none_of(fields.begin(), fields.end(), [](const LogField& f) {
        return f.key == "error";
      }))
    fields.insert(std::upper_bound(fields.begin(), fields.end(), std::string_view("error"),
                                   [](std::string_view k, const LogField& f) { return k < f.key; }),
                  LogField{"error", LogValue(*err)});
  for (const auto& f : fields) line += " " + f.key + "=" + f.value.Render();
  line += '\n';
  return line;
}

void Logger::Emit(int level, std::string_view msg, const core::Error* err,
                  std::vector<LogField> fields) const {
  // Message fields first so that they win over logger fields of the same key.
  std::vector<LogField> all;
  // The two spare places are for the logger name and for the error that FormatLine may insert.
  all.reserve(fields.size() + fields_->size() + 2);
  auto has = [&](const std::string& k) {
    return std::any_of(all.begin(), all.end(), [&](const LogField& f) { return f.key == k; });
  };
  // When a key is repeated within one call the first value stays, unlike With, where the later one
  // does.
  for (auto& f : fields)
    if (!has(f.key)) all.push_back(std::move(f));
  for (const auto& f : *fields_)
    if (!has(f.key)) all.push_back(f);
  // Added last, so a field already called "logger" takes precedence over the name.
  if (!name_.empty() && !has("logger")) all.push_back(LogField{"logger", LogValue(name_)});
  sink_->Write(FormatLine(level, msg, err, std::move(all)));
}

}  // namespace jprov::core
