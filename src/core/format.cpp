#include "core/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace jprov::core {

namespace {

// Writes v with the shortest round-trip digits, choosing the exponent form when
// exp < -4 || exp >= eprec (the rule of the general format).
std::string FormatShortest(double v, int eprec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // e.g. "-2.5e+06"
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= eprec) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += eb;
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out += digits.substr(0, int_len) + "." + digits.substr(int_len);
  }
  return out;
}

}  // namespace

std::string FormatFloat(double v) { return FormatShortest(v, 6); }

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none.
size_t ValidSeqLen(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool NamesSecret(std::string_view key) {
  std::string k = LowerAscii(key);
  for (const char* word : {"password", "passwd", "passphrase", "secret", "token", "storepass",
                           "keypass", "credential"})
    if (k.find(word) != std::string::npos) return true;
  return false;
}

// "scheme://user:password@host..." with the password masked; other text unchanged.
std::string MaskUrlPassword(const std::string& arg) {
  size_t scheme = arg.find("://");
  if (scheme == std::string::npos) return arg;
  size_t start = scheme + 3;
  size_t end = arg.find_first_of("/?#", start);
  if (end == std::string::npos) end = arg.size();
  size_t at = arg.rfind('@', end);
  if (at == std::string::npos || at < start) return arg;
  size_t colon = arg.find(':', start);
  if (colon == std::string::npos || colon > at) return arg;
  return arg.substr(0, colon + 1) + "****" + arg.substr(at);
}

}  // namespace

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = ValidSeqLen(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

// s without terminal escape sequences; keep_controls false drops the other C0 controls (and DEL)
// but tab and line feed too.
std::string StripEscapes(std::string_view s, bool keep_controls) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\x1b') {
      unsigned char u = static_cast<unsigned char>(s[i]);
      if (keep_controls || u == '\t' || u == '\n' || (u >= 0x20 && u != 0x7f)) out += s[i];
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) break;  // a lone ESC at the end
    char kind = s[i + 1];
    i += 2;
    if (kind == '[') {  // CSI: parameter and intermediate bytes, then one final byte
      while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) ++i;
      if (i < s.size()) ++i;
    } else if (kind == ']') {  // OSC: up to BEL or ESC backslash
      while (i < s.size() && s[i] != '\a' &&
             !(s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\'))
        ++i;
      if (i < s.size()) i += s[i] == '\a' ? 1 : 2;
    }
  }
  return out;
}

}  // namespace

std::string CleanToolValue(std::string_view s) {
  return std::string(TrimSpace(StripEscapes(s, true)));
}

std::string CleanToolOutput(std::string_view s) { return ToValidUTF8(StripEscapes(s, false)); }

std::string ToolOutputTail(std::string_view s, size_t max_lines, size_t max_bytes) {
  // Only the end matters: clean no more than a generous window of it.
  const size_t window = std::max<size_t>(max_bytes * 4, 4096);
  if (s.size() > window) s.remove_prefix(s.size() - window);
  const std::string clean = CleanToolOutput(s);
  std::vector<std::string_view> lines;
  std::string_view rest(clean);
  while (!rest.empty() && lines.size() < max_lines) {
    size_t nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t'))
      trimmed.remove_suffix(1);
    if (!TrimSpace(trimmed).empty()) lines.push_back(trimmed);
  }
  std::string out;
  for (size_t i = lines.size(); i > 0; --i) {
    if (!out.empty()) out += '\n';
    out += lines[i - 1];
  }
  if (out.size() <= max_bytes) return out;
  size_t cut = out.size() - (max_bytes > 3 ? max_bytes - 3 : 0);
  // Never start inside a character: skip continuation bytes.
  while (cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) ++cut;
  return "..." + out.substr(cut);
}

std::string RedactedCommandLine(const std::vector<std::string>& args) {
  std::string out = "[";
  bool mask_next = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (mask_next) {
      a = "****";
      mask_next = false;
    } else if (a.rfind("-D", 0) == 0 && a.find('=') != std::string::npos &&
               NamesSecret(a.substr(2, a.find('=') - 2))) {
      a = a.substr(0, a.find('=') + 1) + "****";
    } else if (a.rfind("-", 0) == 0 && a.find('=') == std::string::npos && NamesSecret(a)) {
      mask_next = true;
    } else {
      a = MaskUrlPassword(a);
    }
    out += (i ? " " : "") + a;
  }
  return out + "]";
}

bool ValidUTF8(std::string_view s) {
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    // ASCII, most of every text checked, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, sizeof w);
      if ((w & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    size_t len = ValidSeqLen(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace jprov::core
