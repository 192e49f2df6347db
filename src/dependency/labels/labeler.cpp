/*
 * Turns a list of regular expressions into labels for dependency names. GetOpenSourceLabeler loads
 * the list through InitOpenSourceDepLabels and LoadDepLabelItems, which compiles each new line,
 * and hands the items to a LabelerImpl. Its constructor also tries to join the patterns into one
 * RE2::Set; AddLabels asks that set and falls back to AddLabelsEach when the set is absent or
 * fails during a match. Both routes end in Finish, so the default labels are decided in one place.
 */
#include "dependency/labels/labeler.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <re2/re2.h>
#include <re2/set.h>
#include <nlohmann/json.hpp>

#include "engine/labels/label.h"
#include "engine/labels/selector.h"

namespace jprov::dependency::labels {

const std::string kOpenSourceLabel = engine::labels::AsString(kLabelSourceKey, "open-source");
const std::string kInternalLabel = engine::labels::AsString(kLabelSourceKey, "internal");
const std::string kJavaLanguageLabel = engine::labels::AsString(kLabelLanguageKey, "java");

namespace {

constexpr size_t kMaxLine = 64 * 1024;  // a line with its line feed

// LoadDepLabelItems returns a bad pattern as an error, so RE2's own logging is off. The set and
// the single patterns both start from these options; different matching options would let the two
// routes of AddLabels disagree.
RE2::Options PatternOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// Lines of a stream: LF ends a line, one CR before it is dropped; a line that does not fit in
// 64 KiB ends the input.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : in_(in), buf_(kMaxLine) {}

  // The bytes from start_ to end_ are read but not yet handed out. A complete line in them goes
  // first, then, at the end of input, an unterminated rest: "a\nb" gives "a" and "b", while "a\n"
  // gives just "a".
  bool Next(std::string* line) {
    while (true) {
      const char* b = buf_.data();
      if (const void* nl = std::memchr(b + start_, '\n', end_ - start_)) {
        size_t p = static_cast<const char*>(nl) - b;
        Emit(line, p);
        start_ = p + 1;
        return true;
      }
      if (eof_) {
        if (start_ == end_) return false;
        Emit(line, end_);
        start_ = end_;
        return true;
      }
      // A full buffer without a line feed: 65,535 bytes plus the line feed still fit, 65,536 bytes
      // without one do not.
      if (end_ - start_ >= kMaxLine) return false;  // too long: stop silently
      // Moving the unread rest to the front leaves room for at least one byte. Without it a full
      // buffer would make the read ask for nothing and the loop would not end.
      if (start_ > 0) {
        std::memmove(buf_.data(), b + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      in_.read(buf_.data() + end_, static_cast<std::streamsize>(kMaxLine - end_));
      end_ += static_cast<size_t>(in_.gcount());
      // A short read puts the stream in a failed state, at the end of input or on a read error
      // alike. The bytes it did deliver are handled on the next turn.
      if (!in_) eof_ = true;
    }
  }

 private:
  void Emit(std::string* line, size_t end) {
    size_t e = end;
    // The start_ test keeps an empty line from looking at a byte before it. Just one CR goes:
    // "a\r\r\n" gives "a\r".
    if (e > start_ && buf_[e - 1] == '\r') --e;
    line->assign(buf_.data() + start_, e - start_);
  }

  std::istream& in_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
};

}  // namespace

struct LabelerImpl::patternSet {
  explicit patternSet(const RE2::Options& o) : set(o, RE2::UNANCHORED) {}
  RE2::Set set;
  // Position i belongs to the pattern the set numbers i. The pointers lead into dep_to_labels_, so
  // that map must not lose or replace items while the set is in use.
  std::vector<const DepLabelItem*> by_index;
};

LabelerImpl::LabelerImpl(std::optional<DepLabelItems> items) {
  if (items) dep_to_labels_ = std::move(*items);
  if (dep_to_labels_.empty()) return;
  RE2::Options o = PatternOptions();
  // Thousands of patterns outgrow RE2's default budget; without a set AddLabels still works,
  // pattern by pattern.
  o.set_max_mem(int64_t{64} << 20);
  auto ps = std::make_unique<patternSet>(o);
  for (const auto& [pattern, item] : dep_to_labels_) {
    if (ps->set.Add(pattern, nullptr) < 0) return;  // cannot happen for a compiled pattern
    ps->by_index.push_back(&item);
  }
  // A set must be compiled before it can match, so set_ is filled only on success and a non-null
  // set_ is ready to use.
  if (ps->set.Compile()) set_ = std::move(ps);
}

LabelerImpl::~LabelerImpl() = default;

std::set<std::string> LabelerImpl::MatchEach(std::string_view name) const {
  std::set<std::string> s;
  for (const auto& [pattern, item] : dep_to_labels_) {
    if (item.r && RE2::PartialMatch(name, *item.r))
      s.insert(item.labels.begin(), item.labels.end());
  }
  return s;
}

namespace {
// With no match, the caller's open_source flag decides: false gives internal and java, true gives
// open-source and java. A matched open-source label wins over a false flag. Matched labels come
// first, in sorted order, and java is last.
std::vector<std::string> Finish(std::set<std::string> s, bool open_source) {
  std::vector<std::string> out(s.begin(), s.end());
  if (!s.count(kOpenSourceLabel)) {
    if (open_source) {
      out.push_back(kOpenSourceLabel);
    } else if (!s.count(kInternalLabel)) {
      out.push_back(kInternalLabel);
    }
  }
  out.push_back(kJavaLanguageLabel);
  return out;
}
}  // namespace

std::vector<std::string> LabelerImpl::AddLabels(std::string_view name, bool open_source) const {
  if (!set_) return AddLabelsEach(name, open_source);
  std::vector<int> hits;
  RE2::Set::ErrorInfo info{};
  // Match returns false both when nothing matches and when it fails; info.kind tells the two
  // apart. No match is a normal answer and goes on to Finish with no labels.
  if (!set_->set.Match(name, &hits, &info) && info.kind != RE2::Set::kNoError) {
    return AddLabelsEach(name, open_source);  // the set's automaton ran out of memory
  }
  std::set<std::string> s;
  for (int i : hits) s.insert(set_->by_index[i]->labels.begin(), set_->by_index[i]->labels.end());
  return Finish(std::move(s), open_source);
}

std::vector<std::string> LabelerImpl::AddLabelsEach(std::string_view name, bool open_source) const {
  return Finish(MatchEach(name), open_source);
}

bool LabelerImpl::HasLabel(std::string_view pattern) const {
  return dep_to_labels_.find(std::string(pattern)) != dep_to_labels_.end();
}

core::Result<DepLabelItems> LoadDepLabelItems(std::istream& in, const std::string& label,
                                              std::optional<DepLabelItems> existing) {
  DepLabelItems items = existing ? std::move(*existing) : DepLabelItems{};
  LineReader lines(in);
  std::string line;
  while (lines.Next(&line)) {
    auto it = items.find(line);
    if (it != items.end()) {
      // A pattern already present, from existing or an earlier line, gains the label and keeps its
      // compiled expression.
      it->second.labels.insert(label);
      continue;
    }
    // The line is used as it stands, so spaces count as part of the pattern, and a blank line is
    // an empty pattern, which matches every name.
    auto re = std::make_shared<RE2>(line, PatternOptions());
    if (!re->ok()) return core::Error::New("unable to create regexp for string: " + line);
    items.emplace(line, DepLabelItem{std::move(re), {label}});
  }
  return items;
}

core::Result<std::optional<DepLabelItems>> InitOpenSourceDepLabels(const ProviderSettings& settings,
                                                                   const core::Logger& log) {
  auto it = settings.find("depOpenSourceLabelsFile");
  // An absent setting is not an error: the empty optional leads to a labeler without patterns,
  // which goes by the open_source flag alone.
  if (it == settings.end()) {
    log.V(7).Info("Did not find open source dep list.");
    return std::optional<DepLabelItems>();
  }
  if (!it->second.is_string()) {
    return core::Error::New("unable to determine filePath from open source dep list");
  }
  const std::string& path = it->second.get_ref<const std::string&>();
  struct stat st;
  // Checking the path first gives a directory its own message, since opening one for reading can
  // succeed on Linux and fail only later.
  if (::stat(path.c_str(), &st) != 0) {
    return core::Error::New("stat " + path + ": " + core::ErrnoText(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return core::Error::New("open source dep list must be a file, not a directory");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return core::Error::New("open " + path + ": " + core::ErrnoText(errno));
  auto items = LoadDepLabelItems(in, kOpenSourceLabel, std::nullopt);
  if (!items.Ok()) return items.Error();
  return std::optional<DepLabelItems>(std::move(items).Value());
}

core::Result<std::shared_ptr<Labeler>> GetOpenSourceLabeler(const ProviderSettings& settings,
                                                            const core::Logger& log) {
  auto items = InitOpenSourceDepLabels(settings, log);
  if (!items.Ok()) return items.Error();
  return std::shared_ptr<Labeler>(std::make_shared<LabelerImpl>(std::move(items).Value()));
}

core::Result<bool> CanRestrictSelector(std::string_view dep_label_selector) {
  auto sel = engine::labels::NewLabelSelector<OpenSourceLabels>(dep_label_selector);
  if (!sel.Ok()) return sel.Error();
  return sel->Matches(OpenSourceLabels{true});
}

}  // namespace jprov::dependency::labels
