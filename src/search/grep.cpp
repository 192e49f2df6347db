#include "search/grep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include <re2/filtered_re2.h>
#include <re2/re2.h>

namespace jprov::search {
namespace {

constexpr size_t kMaxLine = 64 * 1024;  // a line with its line feed
constexpr int kMaxWindow = 5;

// Reads a file in blocks of whole lines (the last line may lack its LF at the end of the file).
// A line with its LF must fit in 64 KiB.
class BlockReader {
 public:
  explicit BlockReader(int fd) : fd_(fd), buf_(kMaxLine) {}
  ~BlockReader() { ::close(fd_); }
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // The next block; valid until the next call. False at the end or on error.
  bool Next(std::string_view* block) {
    // Keep what followed the last complete line.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    while (true) {
      if (eof_) {
        if (end_ == 0) return false;
        *block = std::string_view(buf_.data(), end_);
        start_ = end_;
        return true;
      }
      ssize_t n;
      do {
        n = ::read(fd_, buf_.data() + end_, kMaxLine - end_);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        err_ = core::Error::New("read: " + core::ErrnoText(errno));
        return false;
      }
      if (n == 0) {
        eof_ = true;
        continue;
      }
      size_t from = end_;
      end_ += static_cast<size_t>(n);
      const char* b = buf_.data();
      const void* last = ::memrchr(b + from, '\n', end_ - from);
      if (!last) {
        if (end_ == kMaxLine) {
          err_ = core::Error::New("line longer than 64 KiB");
          return false;
        }
        continue;
      }
      start_ = static_cast<size_t>(static_cast<const char*>(last) - b) + 1;
      *block = std::string_view(b, start_);
      return true;
    }
  }
  const core::Error& Err() const { return err_; }

 private:
  int fd_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;  // [0, start_) handed out; [start_, end_) carried over
  bool eof_ = false;
  core::Error err_;
};

bool AsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Width of a Unicode white-space character at the start (or, with back, the end) of s; 0 if none.
size_t SpaceAt(std::string_view s, bool back) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(back ? s.back() : s.front());
  if (c < 0x80) return AsciiSpace(c) ? 1 : 0;
  static const std::string_view kSpaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view sp : kSpaces) {
    if (s.size() >= sp.size() &&
        (back ? s.substr(s.size() - sp.size()) : s.substr(0, sp.size())) == sp)
      return sp.size();
  }
  return 0;
}

bool HasHighByte(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return true;
  return false;
}

// A tab between the first and the last character that is not white space: removing it could
// join text into a fragment that the raw line does not show.
bool HasInnerTab(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && AsciiSpace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && AsciiSpace(static_cast<unsigned char>(s[e - 1]))) --e;
  return e > b && std::memchr(s.data() + b, '\t', e - b) != nullptr;
}

// Tabs removed, then white space trimmed at both ends.
void CleanLine(std::string_view in, std::string* out) {
  std::string_view v = in;
  if (std::memchr(in.data(), '\t', in.size())) {
    out->clear();
    for (char c : in)
      if (c != '\t') out->push_back(c);
    v = *out;
  }
  size_t n;
  while ((n = SpaceAt(v, false)) > 0) v.remove_prefix(n);
  while ((n = SpaceAt(v, true)) > 0) v.remove_suffix(n);
  if (!out->empty() && v.data() >= out->data() && v.data() <= out->data() + out->size()) {
    size_t off = static_cast<size_t>(v.data() - out->data()), len = v.size();
    out->erase(off + len);
    out->erase(0, off);
  } else {
    out->assign(v.data(), v.size());
  }
}

unsigned char LowerByte(unsigned char c) {
  return static_cast<unsigned char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
}

// Finds an ASCII-lower-case needle in a text, ignoring ASCII case (Horspool's method).
class FoldedSearcher {
 public:
  explicit FoldedSearcher(std::string needle) : needle_(std::move(needle)) {
    size_t m = needle_.size();
    for (auto& s : skip_) s = m;
    for (size_t i = 0; i + 1 < m; ++i) {
      auto c = static_cast<unsigned char>(needle_[i]);
      skip_[c] = m - 1 - i;
      if (c >= 'a' && c <= 'z') skip_[c - 32] = m - 1 - i;
    }
  }
  // Offset of the first occurrence at or after from; npos when none.
  size_t Find(std::string_view text, size_t from) const {
    const size_t m = needle_.size();
    const auto* t = reinterpret_cast<const unsigned char*>(text.data());
    const auto* n = reinterpret_cast<const unsigned char*>(needle_.data());
    for (size_t i = from; i + m <= text.size(); i += skip_[t[i + m - 1]]) {
      size_t j = m;
      while (j > 0 && LowerByte(t[i + j - 1]) == n[j - 1]) --j;
      if (j == 0) return i;
    }
    return std::string_view::npos;
  }

 private:
  std::string needle_;
  size_t skip_[256];
};

// A necessary condition for a match, checked per window before running the expression: the
// expression's required literal fragments ("atoms", from RE2's prefilter) must occur in the
// window. Sound because atoms hold no line feed (so each lies within one line) and lines with
// bytes beyond ASCII count as holding every atom.
class Prefilter {
 public:
  explicit Prefilter(const std::string& expr, const RE2::Options& o) : f_(3) {
    int id;
    if (f_.Add(expr, o, &id) != RE2::NoError) return;
    f_.Compile(&atoms_);
    if (atoms_.empty() || atoms_.size() > 64) return;
    shortest_ = atoms_[0].size();
    for (const auto& a : atoms_) {
      for (unsigned char c : a)
        if (c == '\n' || c >= 0x80) return;
      shortest_ = std::min(shortest_, a.size());
    }
    enabled_ = true;
    // A cover: atoms of which every text that may match holds at least one. Start from all
    // and drop the shortest while the rest still cover (the prefilter is monotone).
    std::vector<size_t> order(atoms_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [this](size_t a, size_t b) { return atoms_[a].size() < atoms_[b].size(); });
    uint64_t cover = AllAtoms();
    for (size_t i : order) {
      uint64_t without = cover & ~(uint64_t{1} << i);
      if (!MayMatch(~without & AllAtoms())) cover = without;
    }
    for (size_t i = 0; i < atoms_.size(); ++i) {
      if (cover & (uint64_t{1} << i)) cover_searchers_.emplace_back(atoms_[i]);
    }
  }
  bool Enabled() const { return enabled_; }

  // The atoms found in one cleaned line.
  uint64_t AtomsIn(std::string_view line) {
    if (line.size() < shortest_) return 0;
    lower_.assign(line.begin(), line.end());
    for (char& c : lower_) {
      if (static_cast<unsigned char>(c) >= 0x80) return ~uint64_t{0};
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    uint64_t m = 0;
    for (size_t i = 0; i < atoms_.size(); ++i) {
      if (atoms_[i].size() <= lower_.size() &&
          ::memmem(lower_.data(), lower_.size(), atoms_[i].data(), atoms_[i].size()))
        m |= uint64_t{1} << i;
    }
    return m;
  }

  // Start offsets of occurrences of cover atoms in a text (ASCII case ignored), sorted.
  void CoverOccurrences(std::string_view text, std::vector<size_t>* out) const {
    out->clear();
    for (const auto& search : cover_searchers_) {
      for (size_t p = search.Find(text, 0); p != std::string_view::npos;
           p = search.Find(text, p + 1))
        out->push_back(p);
    }
    if (cover_searchers_.size() > 1) std::sort(out->begin(), out->end());
  }

  // Whether the expression can match a text holding exactly these atoms.
  bool MayMatch(uint64_t atoms) {
    auto it = memo_.find(atoms);
    if (it != memo_.end()) return it->second;
    std::vector<int> ids, hits;
    for (size_t i = 0; i < atoms_.size(); ++i)
      if (atoms & (uint64_t{1} << i)) ids.push_back(static_cast<int>(i));
    f_.AllPotentials(ids, &hits);
    bool may = !hits.empty();
    memo_.emplace(atoms, may);
    return may;
  }

 private:
  re2::FilteredRE2 f_;
  std::vector<std::string> atoms_;
  uint64_t AllAtoms() const {
    return atoms_.size() == 64 ? ~uint64_t{0} : (uint64_t{1} << atoms_.size()) - 1;
  }
  std::vector<FoldedSearcher> cover_searchers_;
  bool enabled_ = false;
  size_t shortest_ = 0;
  std::string lower_;
  std::unordered_map<uint64_t, bool> memo_;
};

}  // namespace

core::Result<int> MultilineGrep(const core::Context& ctx, int window, const std::string& path,
                                const std::string& pattern) {
  // Non-blocking, and regular files only: a FIFO would hold the caller for ever.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return core::Error::New("failed to open file - open " + path + ": " + core::ErrnoText(errno));
  }
  BlockReader reader(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return core::Error::New("failed to open file - stat " + path + ": " + core::ErrnoText(errno));
  }
  if (!S_ISREG(st.st_mode))
    return core::Error::New("failed to open file - open " + path + ": not a regular file");
  RE2::Options o;
  o.set_log_errors(false);
  std::string expr = "(?s)" + pattern;
  RE2 re(expr, o);
  if (!re.ok()) return core::Error::New("bad pattern - " + re.error());
  if (window < 1) return core::Error::New("invalid window size " + std::to_string(window));
  const int n = std::min(window, kMaxWindow);

  // "For each line, check the context" without taking the context's lock per line.
  std::atomic<bool> cancelled{false};
  auto reg = ctx.OnDone([&cancelled] { cancelled.store(true, std::memory_order_relaxed); });

  Prefilter pf(expr, o);
  // Fast path: lines are screened in bulk for the expression's literal fragments, and only
  // windows that may hold a match are cleaned, joined and searched.
  const bool screen = pf.Enabled() && !pf.MayMatch(0);

  struct Slot {
    std::string_view raw;  // into the current block, or into owned
    std::string owned, cleaned;
    bool hit = false;   // may hold a cover atom
    bool ready = true;  // cleaned and mask are computed
    uint64_t mask = 0;  // the atoms the cleaned line holds
  };
  std::vector<Slot> ring(n);  // the window: n lines, empty at first
  int oldest = 0;
  std::string joined;
  std::vector<size_t> occ;
  std::string_view block;
  int k = 0;
  while (reader.Next(&block)) {
    size_t occ_idx = 0;
    bool block_high = false;
    if (screen) {
      auto* src = reinterpret_cast<const unsigned char*>(block.data());
      unsigned char acc = 0;
      for (size_t i = 0; i < block.size(); ++i) acc |= src[i];
      block_high = acc >= 0x80;
      pf.CoverOccurrences(block, &occ);
    }
    size_t pos = 0;
    while (pos < block.size()) {
      const void* nlp = std::memchr(block.data() + pos, '\n', block.size() - pos);
      size_t nl =
          nlp ? static_cast<size_t>(static_cast<const char*>(nlp) - block.data()) : block.size();
      std::string_view line = block.substr(pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const size_t line_start = pos;
      pos = nl + 1;
      ++k;
      if (cancelled.load(std::memory_order_relaxed)) {
        return core::Error::New("aborting search in file " + path + ", timed out");
      }
      Slot& s = ring[oldest];
      oldest = (oldest + 1) % n;
      if (!screen) {
        CleanLine(line, &s.cleaned);
      } else {
        // A cover atom in the cleaned line shows in the raw line too, unless removing an
        // inner tab joins text or bytes beyond ASCII play a part: such lines count as hits.
        s.raw = line;
        s.ready = false;
        while (occ_idx < occ.size() && occ[occ_idx] < line_start) ++occ_idx;
        s.hit = (occ_idx < occ.size() && occ[occ_idx] < nl) || (block_high && HasHighByte(line)) ||
                HasInnerTab(line);
        bool any = false;
        for (const Slot& r : ring) any |= r.hit;
        if (!any) continue;
        uint64_t all = 0;
        for (Slot& r : ring) {
          if (!r.ready) {
            CleanLine(r.raw, &r.cleaned);
            r.mask = pf.AtomsIn(r.cleaned);
            r.ready = true;
          }
          all |= r.mask;
        }
        if (!pf.MayMatch(all)) continue;
      }
      joined.clear();
      for (int i = 0; i < n; ++i) {
        if (i > 0) joined += '\n';
        joined += ring[(oldest + i) % n].cleaned;
      }
      if (RE2::PartialMatch(joined, re)) return std::max(1, k - n + 1);
    }
    // The block's memory is reused: keep the window's raw lines.
    for (Slot& r : ring) {
      if (!r.ready) {
        r.owned.assign(r.raw.data(), r.raw.size());
        r.raw = r.owned;
      }
    }
  }
  if (!reader.Err().Ok()) return reader.Err();
  return -1;
}

}  // namespace jprov::search
