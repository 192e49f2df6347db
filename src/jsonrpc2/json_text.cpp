/*
 * Walks JSON text by offset, without building a tree, to validate it, strip its white space, cut
 * it into elements or members, and decode or write string literals. ScanValue and the scanners
 * under it check the grammar and report the first bad byte; SkipValidatedValue and
 * ValidatedStringEnd follow strings and brackets alone and take correct text for granted.
 * Validation therefore comes first: AppendCompactJSON and IsCompactJSON run ValidateJSON before
 * looking for blanks, and ForEachMember leaves that to its caller. ForEachArrayElement needs no
 * earlier pass, since it checks as it goes.
 */
#include "jsonrpc2/json_text.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/strings.h"

namespace jprov::jsonrpc2 {

using core::Error;

// Empty text leaves buf_ null, the same state as a default-constructed value. The length is read
// from buf_, not from text, which has been moved from by then; this relies on buf_ being declared
// before len_.
RawJSON::RawJSON(std::string text)
    : buf_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))),
      off_(0),
      len_(buf_ ? buf_->size() : 0) {}

RawJSON::RawJSON(std::shared_ptr<const std::string> buf, size_t offset, size_t size)
    : buf_(std::move(buf)), off_(offset), len_(size) {
  // The size is compared with what remains after the offset, because off_ + len_ could wrap
  // around. With a 10-byte buffer, offset 8 and size 3 give 3 > 2, so the value becomes empty
  // rather than reaching past the buffer.
  if (!buf_ || off_ > buf_->size() || len_ > buf_->size() - off_) {
    buf_.reset();
    off_ = len_ = 0;
  }
}

// The error is built on first use, so it is ready whatever the order in which static objects are
// initialised.
const Error& ErrUnexpectedEndOfJSON() {
  static const Error kE = Error::New("unexpected end of JSON input");
  return kE;
}

namespace {

const Error& ErrTooDeep() {
  static const Error kE = Error::New("exceeded max depth");
  return kE;
}

std::string QuoteChar(char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  // Through unsigned char, a byte such as 0xff prints as '\xff'; a negative char would be widened
  // to an int with many more hex digits and be cut off by buf. The six characters and the
  // terminator need 7 of the 8 bytes.
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  char buf[8];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", u);
  return buf;
}

Error InvalidChar(char c, const char* where) {
  return Error::New("invalid character " + QuoteChar(c) + " " + where);
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Answers of many megabytes are mostly string contents: plain runs are skipped a word at a
// time. A byte of a word is found by the classic test for a zero byte after an xor; the lowest
// byte it marks is exact (a borrow only marks bytes above a marked one), so on a little-endian
// machine its position is the count of trailing zero bits over eight.
constexpr uint64_t kByteOnes = 0x0101010101010101ULL;
constexpr uint64_t kByteHighs = 0x8080808080808080ULL;
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// The bytes of w that are '"' or '\\' (high bit set), and maybe some above the first.
uint64_t QuoteOrBackslashMask(uint64_t w) {
  // After the xor a byte is zero exactly where w held the character sought, which turns the search
  // into the zero-byte test below.
  const uint64_t quote = w ^ (kByteOnes * '"');
  const uint64_t slash = w ^ (kByteOnes * '\\');
  return (((quote - kByteOnes) & ~quote) | ((slash - kByteOnes) & ~slash)) & kByteHighs;
}

// The same, or a control character (below 0x20).
uint64_t StringStopMask(uint64_t w) {
  // Subtracting 0x20 sets the high bit of a smaller byte: 0x1f becomes 0xff, while 0x20 becomes
  // 0x00. The & ~w drops bytes whose high bit was set already, so UTF-8 bytes do not stop the scan
  // by themselves.
  return QuoteOrBackslashMask(w) | ((w - kByteOnes * 0x20) & ~w & kByteHighs);
}

// From i, the first byte that mask marks in the whole words of s, else where the words end
// (the caller looks at the bytes from there one by one).
template <typename Mask>
size_t SkipPlainWords(std::string_view s, size_t i, Mask mask) {
  while (i + 8 <= s.size()) {
    uint64_t w;
    // memcpy reads the word from an address that need not be aligned for uint64_t.
    std::memcpy(&w, s.data() + i, sizeof w);
    // If the lowest mark is bit 23, 23 / 8 = 2 and the stop is at i + 2. On a big-endian machine
    // the lowest mark is not the first byte in memory, so the start of the word is returned and
    // the caller's byte loop finds the place.
    if (uint64_t m = mask(w)) return kLittleEndian ? i + std::countr_zero(m) / 8 : i;
    i += 8;
  }
  return i;
}

// Past the closing quote of the validated string literal at i.
size_t ValidatedStringEnd(std::string_view s, size_t i) {
  const size_t n = s.size();
  ++i;
  for (;;) {
    i = SkipPlainWords(s, i, QuoteOrBackslashMask);
    while (i < n && s[i] != '"' && s[i] != '\\') ++i;
    if (i >= n) return n;
    if (s[i] == '"') return i + 1;
    i += 2;  // an escape: the byte after the backslash never ends the string
  }
}

// Scans a string literal starting at the opening quote; *end is past the closing quote.
Error ScanString(std::string_view s, size_t i, size_t* end) {
  // *end is written on success alone, so a caller may pass the variable it scans with: i goes in
  // by value and stays put when an error is returned.
  const size_t n = s.size();
  ++i;
  for (;;) {
    i = SkipPlainWords(s, i, StringStopMask);
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i;
    }
    if (i >= n) return ErrUnexpectedEndOfJSON();
    char c = s[i];
    if (c == '"') {
      *end = i + 1;
      return Error();
    }
    // The loop above stopped at a quote, a backslash or a control character, so what fails here is
    // a raw control character, such as an unescaped line feed.
    if (c != '\\') return InvalidChar(c, "in string literal");
    if (++i >= n) return ErrUnexpectedEndOfJSON();
    switch (s[i]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++i;
        break;
      case 'u':
        ++i;
        // Four hex digits are enough for the grammar. Whether surrogates pair up is not checked
        // here; DecodeString replaces the lone ones.
        for (int k = 0; k < 4; ++k, ++i) {
          if (i >= n) return ErrUnexpectedEndOfJSON();
          if (!IsHex(s[i])) return InvalidChar(s[i], "in \\u hexadecimal character escape");
        }
        break;
      default:
        return InvalidChar(s[i], "in string escape code");
    }
  }
}

// Needs i < s.size(), since s[i] is read before the first bounds check; ScanValue calls it with a
// '-' or a digit there. It stops at the first byte that cannot continue the number and leaves
// judging that byte to the caller.
Error ScanNumber(std::string_view s, size_t i, size_t* end) {
  const size_t n = s.size();
  if (s[i] == '-') ++i;
  if (i >= n) return ErrUnexpectedEndOfJSON();
  // A leading zero ends the integer part. For "012" the scan stops after the 0, and ValidateJSON
  // then rejects the 1 as a character after the top-level value.
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && core::IsDigit(s[i])) ++i;
  } else {
    return InvalidChar(s[i], "in numeric literal");
  }
  if (i < n && s[i] == '.') {
    if (++i >= n) return ErrUnexpectedEndOfJSON();
    if (!core::IsDigit(s[i])) return InvalidChar(s[i], "after decimal point in numeric literal");
    while (i < n && core::IsDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n) return ErrUnexpectedEndOfJSON();
    if (!core::IsDigit(s[i])) return InvalidChar(s[i], "in exponent of numeric literal");
    while (i < n && core::IsDigit(s[i])) ++i;
  }
  *end = i;
  return Error();
}

// Compares byte by byte so that the error can name the exact mismatch: "trie" gives invalid
// character 'i' with 'u' expected, while "tru" is an unexpected end. Letters after the word are
// left to the caller, which rejects them as a bad separator or trailing text.
Error ScanLiteral(std::string_view s, size_t i, std::string_view word, size_t* end) {
  for (size_t k = 0; k < word.size(); ++k) {
    if (i + k >= s.size()) return ErrUnexpectedEndOfJSON();
    if (s[i + k] != word[k]) {
      std::string where = "in literal ";
      where.append(word).append(" (expecting ").append(QuoteChar(word[k])).append(")");
      return InvalidChar(s[i + k], where.c_str());
    }
  }
  *end = i + word.size();
  return Error();
}

// Scans `"key" :` from s[i] (the opening quote expected) and leaves i at the value.
Error ScanKey(std::string_view s, size_t* i) {
  const size_t n = s.size();
  if (*i >= n) return ErrUnexpectedEndOfJSON();
  if (s[*i] != '"') return InvalidChar(s[*i], "looking for beginning of object key string");
  if (auto e = ScanString(s, *i, i)) return e;
  *i = jsontext::SkipSpace(s, *i);
  if (*i >= n) return ErrUnexpectedEndOfJSON();
  if (s[*i] != ':') return InvalidChar(s[*i], "after object key");
  *i = jsontext::SkipSpace(s, *i + 1);
  // *i may equal n here, when the text ends after the colon; ScanValue tests for that before it
  // reads the value.
  return Error();
}

// Length of the valid UTF-8 sequence at p, or 0 when it is not valid.
size_t Utf8Len(const unsigned char* p, size_t avail) {
  // Needs avail of at least 1. The narrower ranges for the second byte shut out overlong forms
  // (after E0 and F0), surrogates (after ED) and code points above U+10FFFF (after F4). Stray
  // continuation bytes, C0, C1 and F5 upwards reach the final return 0.
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < avail && p[k] >= lo && p[k] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Expects a code point up to 0x10FFFF and does not check it. U+20AC takes the three-byte branch:
// 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC.
void AppendUtF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

// Four characters must exist from i, and they must be hex digits already checked by ScanString:
// whatever is not 0-9 or a-f is computed as if it were A-F.
uint32_t Hex4(std::string_view s, size_t i) {
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    char c = s[i + k];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<uint32_t>(c - 'a' + 10);
    else
      v |= static_cast<uint32_t>(c - 'A' + 10);
  }
  return v;
}

}  // namespace

namespace jsontext {

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size()) {
    char c = s[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++i;
  }
  return i;
}

size_t SkipValidatedValue(std::string_view s, size_t i) {
  const size_t n = s.size();
  if (i >= n) return n;
  char c = s[i];
  if (c == '"') return ValidatedStringEnd(s, i);
  if (c != '{' && c != '[') {
    // A number or a literal ends at the first byte that cannot be part of it.
    while (i < n && s[i] != ',' && s[i] != ']' && s[i] != '}' && s[i] != ' ' && s[i] != '\t' &&
           s[i] != '\n' && s[i] != '\r')
      ++i;
    return i;
  }
  // One counter serves both bracket kinds, because validated text is known to pair them correctly.
  // Strings are jumped over whole, so the bracket inside ["]"] does not count.
  size_t depth = 0;
  while (i < n) {
    c = s[i];
    if (c == '"') {
      i = ValidatedStringEnd(s, i);
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
    ++i;
  }
  return n;
}

// Looks at one byte and reports a number for whatever it does not recognise, so the answer means
// something only for the first byte of a valid value.
Kind KindOf(char first) {
  switch (first) {
    case 'n':
      return Kind::kNull;
    case 't':
    case 'f':
      return Kind::kBool;
    case '"':
      return Kind::kString;
    case '[':
      return Kind::kArray;
    case '{':
      return Kind::kObject;
    default:
      return Kind::kNumber;
  }
}

// The outer loop reads the start of a value; the inner one runs after a value has ended and closes
// containers until a comma calls for another value or the stack is empty. Keeping open containers
// in a string instead of recursing costs one byte per level and no call stack.
Error ScanValue(std::string_view s, size_t i, size_t* end) {
  const size_t n = s.size();
  std::string stack;  // open containers, '[' or '{'
  for (;;) {
    // A value starts at i.
    if (i >= n) return ErrUnexpectedEndOfJSON();
    char c = s[i];
    bool opened = false;
    switch (c) {
      case '{':
      case '[':
        // Tested before the push, so kMaxJSONDepth open containers are accepted and one more is
        // refused.
        if (stack.size() >= static_cast<size_t>(kMaxJSONDepth)) return ErrTooDeep();
        stack.push_back(c);
        i = SkipSpace(s, i + 1);
        if (i >= n) return ErrUnexpectedEndOfJSON();
        // An empty container is a finished value, so it is popped at once and goes on to the inner
        // loop like a number would.
        if (s[i] == (c == '{' ? '}' : ']')) {
          stack.pop_back();
          ++i;
        } else {
          if (c == '{')
            if (auto e = ScanKey(s, &i)) return e;
          // The container holds something and i is at its first value, so the inner loop must be
          // skipped: no value has ended yet.
          opened = true;
        }
        break;
      case '"':
        if (auto e = ScanString(s, i, &i)) return e;
        break;
      case 't':
        if (auto e = ScanLiteral(s, i, "true", &i)) return e;
        break;
      case 'f':
        if (auto e = ScanLiteral(s, i, "false", &i)) return e;
        break;
      case 'n':
        if (auto e = ScanLiteral(s, i, "null", &i)) return e;
        break;
      default:
        if (c != '-' && !core::IsDigit(c)) return InvalidChar(c, "looking for beginning of value");
        if (auto e = ScanNumber(s, i, &i)) return e;
        break;
    }
    if (opened) continue;
    // A value ended at i: close containers or move to the next element.
    for (;;) {
      if (stack.empty()) {
        *end = i;
        return Error();
      }
      i = SkipSpace(s, i);
      if (i >= n) return ErrUnexpectedEndOfJSON();
      c = s[i];
      if (stack.back() == '{') {
        if (c == ',') {
          i = SkipSpace(s, i + 1);
          if (auto e = ScanKey(s, &i)) return e;
          break;
        }
        if (c != '}') return InvalidChar(c, "after object key:value pair");
      } else {
        if (c == ',') {
          // No closing bracket is accepted after a comma. For [1,] the outer loop meets ']' where
          // a value should start and reports it; in an object ScanKey does the same for '}'.
          i = SkipSpace(s, i + 1);
          break;
        }
        if (c != ']') return InvalidChar(c, "after array element");
      }
      stack.pop_back();
      ++i;
    }
  }
}

std::string DecodeString(std::string_view lit) {
  std::string out;
  if (lit.size() < 2) return out;
  std::string_view s = lit.substr(1, lit.size() - 2);
  // Escapes shrink when decoded, so this usually suffices; a bad UTF-8 byte grows from one byte to
  // three, and the string then reallocates if needed.
  out.reserve(s.size());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\' && i + 1 < n) {
      char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          if (i + 4 > n) return out;
          uint32_t cp = Hex4(s, i);
          i += 4;
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate pairs only with a following low one.
            if (i + 6 <= n && s[i] == '\\' && s[i + 1] == 'u') {
              uint32_t lo = Hex4(s, i + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                i += 6;
                AppendUtF8(out, cp);
                break;
              }
            }
            cp = kReplacement;
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = kReplacement;
          }
          AppendUtF8(out, cp);
          break;
        }
        default:  // '"', '\\', '/'
          out.push_back(e);
          break;
      }
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = Utf8Len(reinterpret_cast<const unsigned char*>(s.data()) + i, n - i);
    if (len == 0) {
      AppendUtF8(out, kReplacement);
      // Advancing by a single byte resumes decoding at the very next one, so a valid character
      // after a bad byte is kept.
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Keys reach fn decoded, values as views into s that last no longer than its bytes. Duplicate keys
// are passed on as they come, and text after the closing brace is not looked at.
Error ForEachMember(std::string_view s,
                    const std::function<Error(std::string, std::string_view)>& fn) {
  const size_t n = s.size();
  size_t i = SkipSpace(s, 0);
  if (i >= n || s[i] != '{') return Error::New("not a JSON object");
  i = SkipSpace(s, i + 1);
  if (i < n && s[i] == '}') return Error();
  for (;;) {
    if (i >= n) return ErrUnexpectedEndOfJSON();
    if (s[i] != '"') return InvalidChar(s[i], "looking for beginning of object key string");
    size_t key_end = ValidatedStringEnd(s, i);
    std::string key = DecodeString(s.substr(i, key_end - i));
    i = key_end;
    i = SkipSpace(s, i);
    if (i >= n) return ErrUnexpectedEndOfJSON();
    if (s[i] != ':') return InvalidChar(s[i], "after object key");
    i = SkipSpace(s, i + 1);
    if (i >= n) return ErrUnexpectedEndOfJSON();
    // The value is skipped without a check, so the separator tests around it do not replace
    // validation.
    size_t val_end = SkipValidatedValue(s, i);
    if (auto e = fn(std::move(key), s.substr(i, val_end - i))) return e;
    i = SkipSpace(s, val_end);
    if (i >= n) return ErrUnexpectedEndOfJSON();
    if (s[i] == '}') return Error();
    if (s[i] != ',') return InvalidChar(s[i], "after object key:value pair");
    i = SkipSpace(s, i + 1);
  }
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

}  // namespace jsontext

// Blank text fails inside ScanValue as an unexpected end. The final test is what limits the text
// to one value: "1 2" is rejected at the 2.
Error ValidateJSON(std::string_view text) {
  size_t i = jsontext::SkipSpace(text, 0);
  size_t end = 0;
  if (auto e = jsontext::ScanValue(text, i, &end)) return e;
  end = jsontext::SkipSpace(text, end);
  if (end < text.size()) return InvalidChar(text[end], "after top-level value");
  return Error();
}

namespace {

// Where the first insignificant blank at or after i lies in validated text (text.size() when
// there is none); strings are skipped by the scanner.
size_t NextBlank(std::string_view text, size_t i) {
  // i must lie outside a string literal, or the next quote would be taken for an opening one and
  // the blanks inside and outside strings would be swapped.
  const size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '"') {
      size_t end = n;
      (void)ScanString(text, i, &end);  // validated: cannot fail
      i = end;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return i;
    } else {
      ++i;
    }
  }
  return n;
}

}  // namespace

Error AppendCompactJSON(std::string& out, std::string_view text) {
  // Checking the whole text before the first append keeps out unchanged on an error. text must not
  // view out itself, as appending may move its bytes.
  if (auto e = ValidateJSON(text)) return e;
  // Runs between blanks are appended whole.
  size_t run = 0;
  // For {"a": 1} the blank is at 5: the first five bytes are appended, run becomes 6, and the tail
  // 1} follows after the loop. Searching on from run steps over a whole stretch of white space at
  // once.
  for (size_t i = NextBlank(text, 0); i < text.size(); i = NextBlank(text, run)) {
    out.append(text.substr(run, i - run));
    run = jsontext::SkipSpace(text, i);
  }
  out.append(text.substr(run));
  return Error();
}

core::Result<bool> IsCompactJSON(std::string_view text) {
  if (auto e = ValidateJSON(text)) return e;
  // White space around the value counts too, so " 1" is valid but not compact.
  return NextBlank(text, 0) == text.size();
}

core::Result<std::string> CompactJSON(std::string_view text) {
  std::string out;
  // Compacting does not lengthen text, so one reservation covers the result.
  out.reserve(text.size());
  if (auto e = AppendCompactJSON(out, text)) return e;
  return out;
}

// Checking and calling are interleaved, so fn may already have seen earlier elements when a later
// one, or text after the array, turns out to be invalid. Callers must be ready to drop what they
// gathered.
Error ForEachArrayElement(std::string_view s, const std::function<Error(std::string_view)>& fn) {
  const size_t n = s.size();
  size_t i = jsontext::SkipSpace(s, 0);
  if (i >= n) return ErrUnexpectedEndOfJSON();
  if (s[i] != '[') return Error::New("not a JSON array");
  i = jsontext::SkipSpace(s, i + 1);
  if (i < n && s[i] == ']') {
    ++i;
  } else {
    for (;;) {
      size_t end = 0;
      if (auto e = jsontext::ScanValue(s, i, &end)) return e;
      if (auto e = fn(s.substr(i, end - i))) return e;
      i = jsontext::SkipSpace(s, end);
      if (i >= n) return ErrUnexpectedEndOfJSON();
      if (s[i] == ']') {
        ++i;
        break;
      }
      if (s[i] != ',') return InvalidChar(s[i], "after array element");
      i = jsontext::SkipSpace(s, i + 1);
    }
  }
  i = jsontext::SkipSpace(s, i);
  if (i < n) return InvalidChar(s[i], "after top-level value");
  return Error();
}

// Plain ASCII is copied in runs, and valid UTF-8 sequences go out as they are, unescaped. s must
// not view out, since the appends may reallocate it.
void AppendJSONString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    size_t start = i;
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++i;
    }
    out.append(s.substr(start, i - start));
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t len = Utf8Len(reinterpret_cast<const unsigned char*>(s.data()) + i, n - i);
      if (len == 0) {
        // The replacement is written as an escape, one for each bad byte, and the scan resumes at
        // the next byte.
        out.append("\\ufffd");
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
    }
  }
  out.push_back('"');
}

}  // namespace jprov::jsonrpc2
