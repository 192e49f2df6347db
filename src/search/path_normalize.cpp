/*
 * Turns file paths and file URIs into one comparable spelling, relates one path to another and
 * matches shell-style globs, working on the text alone. The path functions rest on CleanPath:
 * RelPath compares two cleaned paths element by element, and IsWithinBase reads containment off
 * its answer. A glob is cut by ScanChunk into pieces, each with an optional leading star, and
 * MatchChunk tries a piece against the name. GlobValid runs the same pair without a name, and a
 * pattern has to pass it before GlobMatchValid, which does not report a malformed one.
 */
#include "search/path_normalize.h"

#include <vector>

namespace jprov::search {
namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoding of a URI path; nullopt on a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must be there: for "%41" i + 2 is 2, below the size of 3, while "%4" ends here.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a slash, so an escaped separator counts as a real one once the
    // path is cleaned.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// One UTF-8 character: its code point and width; an invalid byte is U+FFFD of width 1.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // s must not be empty; MatchChunk and ClassChar check that before they call.
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {((c & 0x1F) << 6) | (b(1) & 0x3F), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Three bytes may not spell what fits in two (below 0x800), nor a surrogate; such input falls
    // through to the invalid-byte result.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {0xFFFD, 1};
}

// A class character for GlobMatch: nullopt when malformed.
std::optional<char32_t> ClassChar(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return std::nullopt;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return std::nullopt;
  }
  auto [r, n] = DecodeRune(chunk);
  // Width 1 tells an invalid byte from a genuine U+FFFD in the pattern, which is three bytes wide.
  if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(chunk[0]) >= 0x80) return std::nullopt;
  chunk.remove_prefix(n);
  // A class still needs its "]", so running out here is malformed. It also lets MatchChunk read
  // chunk[0] straight after a successful call.
  if (chunk.empty()) return std::nullopt;
  return r;
}

// Matches the start of s against a chunk (no "*" in it); on success *rest is what is left.
// With s == nullptr only the chunk's syntax is checked. Returns false (malformed) via *bad.
bool MatchChunk(std::string_view chunk, const std::string_view* sp, std::string_view* rest,
                bool* bad) {
  std::string_view s = sp ? *sp : std::string_view();
  // A mismatch only sets this flag and parsing goes on to the end of the chunk, so a syntax error
  // is found whatever the name holds.
  bool failed = sp == nullptr;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          auto [rr, n] = DecodeRune(s);
          r = rr;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        while (true) {
          // A "]" closes the class only after at least one entry; in "[]a]" the first one reaches
          // ClassChar and makes the pattern malformed.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = ClassChar(chunk);
          if (!lo) {
            *bad = true;
            return false;
          }
          char32_t hi = *lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            auto h = ClassChar(chunk);
            if (!h) {
              *bad = true;
              return false;
            }
            hi = *h;
          }
          if (*lo <= r && r <= hi) match = true;
          ++nrange;
        }
        // Fails when a plain class found nothing or a negated one found something.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          auto [rr, n] = DecodeRune(s);
          (void)rr;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) {
          *bad = true;
          return false;
        }
        [[fallthrough]];
      default:
        if (!failed) {
          // Literals are compared byte by byte, which also works for multi-byte characters. s is
          // not empty here, as the check at the top of the loop has set failed otherwise.
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return false;
  *rest = s;
  return true;
}

// Splits off the leading stars and the next chunk.
void ScanChunk(std::string_view& pattern, bool* star, std::string_view* chunk) {
  *star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    *star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      // The escaped character is skipped so that "\*" does not end the chunk. A lone backslash at
      // the end stays in it, for MatchChunk to reject.
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  *chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

}  // namespace

bool GlobValid(std::string_view pattern) {
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk, rest;
    ScanChunk(pattern, &star, &chunk);
    bool bad = false;
    MatchChunk(chunk, nullptr, &rest, &bad);
    if (bad) return false;
  }
  return true;
}

std::optional<std::string> RelPath(std::string_view base_in, std::string_view targ_in) {
  std::string base = CleanPath(base_in), targ = CleanPath(targ_in);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  bool base_slashed = !base.empty() && base[0] == '/';
  bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return std::nullopt;
  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    // Equal paths have returned already, so some element differs and the loop ends. b0 and t0 then
    // mark where the unshared parts start.
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0))
      break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
  // Base has elements left, and each costs one "..": from "a/b/c" to "a/d", b0 is 2 and the rest
  // "b/c" has one slash, giving "../../d".
  if (b0 != bl) {
    std::string out = "..";
    for (size_t k = b0; k < bl; ++k)
      if (base[k] == '/') out += "/..";
    if (t0 != tl) {
      out += '/';
      out.append(targ, t0, std::string::npos);
    }
    return out;
  }
  return targ.substr(t0);
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t i = path.rfind('/');
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

bool IsWithinBase(std::string_view base, std::string_view target) {
  auto rel = RelPath(base, target);
  if (!rel) return false;
  if (*rel == ".") return true;
  // The slash in the prefix matters: a child named "..x" lies inside the base, "../x" does not.
  return *rel != ".." && rel->rfind("../", 0) != 0;
}

std::optional<bool> GlobMatch(std::string_view pattern, std::string_view name) {
  if (!GlobValid(pattern)) return std::nullopt;
  return GlobMatchValid(pattern, name);
}

bool GlobMatchValid(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk, t;
    ScanChunk(pattern, &star, &chunk);
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    bool bad = false;
    // The last chunk must use up the whole name; an earlier one may leave a rest for the chunks
    // that follow.
    if (MatchChunk(chunk, &name, &t, &bad) && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    bool advanced = false;
    if (star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        std::string_view tail = name.substr(i + 1);
        if (MatchChunk(chunk, &tail, &t, &bad)) {
          // Keeps sliding when the last chunk matched too early: "*.h" on "a.h.h" first matches
          // with ".h" left over, then at the end of the name.
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          advanced = true;
          break;
        }
      }
    }
    if (!advanced) return false;
  }
  return name.empty();
}

std::string NormalizePathForComparison(std::string_view path) {
  if (path.find(':') != std::string_view::npos && path.rfind("file:", 0) != 0) {
    size_t colon = path.find(':');
    if (colon != 0 && colon != path.size() - 1) {
      if (colon >= 2) return std::string(path);
      if (!IsAsciiLetter(path[0])) return std::string(path);
    }
  }
  if (path.rfind("file://", 0) == 0) path.remove_prefix(7);
  if (path.rfind("file:", 0) == 0) path.remove_prefix(5);
  std::string s;
  if (auto d = PathUnescape(path)) {
    s = std::move(*d);
  } else {
    // A malformed escape, as in "100%.txt", means the text is taken literally as a whole.
    s = std::string(path);
  }
  if (s.size() > 2 && s[0] == '/' && IsAsciiLetter(s[1]) && s[2] == ':') s.erase(0, 1);
  // Backslashes become separators before cleaning, so Windows-style paths clean alike here.
  for (char& c : s)
    if (c == '\\') c = '/';
  s = CleanPath(s);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace jprov::search
