/*
 * Converts between duration text and signed 64-bit nanosecond counts. Parsing eats the text from
 * the front, one number and unit at a time, and adds the parts up as an unsigned magnitude; the
 * sign is applied only at the end. Formatting works backwards, filling a stack buffer from its
 * last byte, with w as the index of the first byte in use. Both directions handle magnitudes as
 * uint64_t, since the most negative count has no positive int64_t counterpart.
 */
#include "core/duration.h"

#include <cstdint>

namespace jprov::core {

namespace {

// 2^63 is the magnitude of the smallest int64_t and one more than the largest, so the steps below
// let it through and the positive return rejects it.
constexpr uint64_t kLimit = uint64_t{1} << 63;

// Quotes text the way duration errors show it: bytes outside printable ASCII as \xNN.
std::string QuoteDuration(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    // Where char is signed, a byte from 0x80 up would be negative and index hex out of bounds
    // without this cast.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  return out + "\"";
}

Error Invalid(std::string_view orig) { return Error::New("time: invalid duration " + QuoteDuration(orig)); }

// Nanoseconds in one unit, or 0 for an unknown one, which the caller must test before dividing by
// it. The two escaped spellings are the micro sign and the Greek mu in UTF-8.
uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  return 0;
}

}  // namespace

// For "1.5h" the loop reads v = 1, f = 5 and scale = 10, then adds 5 * (3.6e12 / 10) to 3.6e12,
// giving 5.4e12 ns.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // "-0" and "+0" pass here too, but "00" goes on to fail for its missing unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Invalid(text);
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Invalid(text);
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before multiplying: v * 10 + 9 then stays far below 2^64, so the check after it
      // sees a value that has not wrapped.
      if (v > kLimit / 10) return Invalid(text);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return Invalid(text);
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Digits beyond the precision of f are still consumed but no longer counted; f and scale
        // stop growing together, so their ratio holds.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // "1.s" and ".5s" are accepted, while a point with no digit on either side is not.
    if (!pre && !post) return Invalid(text);
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    // The unit runs up to the next digit or point, so a sign inside the text joins it: "1h-5m"
    // fails on the unknown unit "h-".
    if (k == 0) return Error::New("time: missing unit in duration " + QuoteDuration(text));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = UnitOf(u);
    if (unit == 0)
      return Error::New("time: unknown unit " + QuoteDuration(u) + " in duration " + QuoteDuration(text));
    // Dividing the limit keeps the multiplication below from wrapping.
    if (v > kLimit / unit) return Invalid(text);
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Invalid(text);
    }
    d += v;
    if (d > kLimit) return Invalid(text);
  }
  // Unsigned negation reaches the smallest int64_t when d is 2^63, where negating a signed value
  // would overflow.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  if (d > kLimit - 1) return Invalid(text);
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

namespace {

// Writes the fraction v / 10^prec without trailing zeros (and without the point when it is
// zero) in front of w; returns v / 10^prec.
uint64_t FmtFrac(char* buf, int& w, uint64_t v, int prec) {
  // Turns true at the first non-zero digit from the right: 1050 with prec 3 drops the last 0,
  // writes ".05" and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FmtInt(char* buf, int& w, uint64_t v) {
  // The loop below would write nothing for zero, yet "1h30m0s" needs its zeros.
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest result, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[40];
  int w = sizeof buf;
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  if (neg) u = 0 - u;
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // Written last byte first, like everything in this buffer.
      buf[--w] = '\xB5';  // "µ" is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FmtFrac(buf, w, u, prec);
    FmtInt(buf, w, u);
  } else {
    // For 5400 s this writes "0s", then "30m", then "1h"; a larger unit in use forces the smaller
    // ones out even when they are zero.
    buf[--w] = 's';
    u = FmtFrac(buf, w, u, 9);
    FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

}  // namespace jprov::core
