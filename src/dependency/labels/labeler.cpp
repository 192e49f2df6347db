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

const std::string OpenSourceLabel = engine::labels::AsString(LabelSourceKey, "open-source");
const std::string InternalLabel = engine::labels::AsString(LabelSourceKey, "internal");
const std::string JavaLanguageLabel = engine::labels::AsString(LabelLanguageKey, "java");

namespace {

constexpr size_t kMaxLine = 64 * 1024;  // a line with its line feed

RE2::Options patternOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// Lines of a stream: LF ends a line, one CR before it is dropped; a line that does not fit in
// 64 KiB ends the input.
class lineReader {
 public:
  explicit lineReader(std::istream& in) : in_(in), buf_(kMaxLine) {}

  bool next(std::string* line) {
    while (true) {
      const char* b = buf_.data();
      if (const void* nl = std::memchr(b + start_, '\n', end_ - start_)) {
        size_t p = static_cast<const char*>(nl) - b;
        emit(line, p);
        start_ = p + 1;
        return true;
      }
      if (eof_) {
        if (start_ == end_) return false;
        emit(line, end_);
        start_ = end_;
        return true;
      }
      if (end_ - start_ >= kMaxLine) return false;  // too long: stop silently
      if (start_ > 0) {
        std::memmove(buf_.data(), b + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      in_.read(buf_.data() + end_, static_cast<std::streamsize>(kMaxLine - end_));
      end_ += static_cast<size_t>(in_.gcount());
      if (!in_) eof_ = true;
    }
  }

 private:
  void emit(std::string* line, size_t end) {
    size_t e = end;
    if (e > start_ && buf_[e - 1] == '\r') --e;
    line->assign(buf_.data() + start_, e - start_);
  }

  std::istream& in_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
};

}  // namespace

struct labeler::patternSet {
  explicit patternSet(const RE2::Options& o) : set(o, RE2::UNANCHORED) {}
  RE2::Set set;
  std::vector<const depLabelItem*> byIndex;
};

labeler::labeler(std::optional<depLabelItems> items) {
  if (items) depToLabels_ = std::move(*items);
  if (depToLabels_.empty()) return;
  RE2::Options o = patternOptions();
  // Thousands of patterns outgrow RE2's default budget; without a set AddLabels still works,
  // pattern by pattern.
  o.set_max_mem(int64_t{64} << 20);
  auto ps = std::make_unique<patternSet>(o);
  for (const auto& [pattern, item] : depToLabels_) {
    if (ps->set.Add(pattern, nullptr) < 0) return;  // cannot happen for a compiled pattern
    ps->byIndex.push_back(&item);
  }
  if (ps->set.Compile()) set_ = std::move(ps);
}

labeler::~labeler() = default;

std::set<std::string> labeler::matchEach(std::string_view name) const {
  std::set<std::string> s;
  for (const auto& [pattern, item] : depToLabels_) {
    if (item.r && RE2::PartialMatch(name, *item.r))
      s.insert(item.labels.begin(), item.labels.end());
  }
  return s;
}

namespace {
std::vector<std::string> finish(std::set<std::string> s, bool openSource) {
  std::vector<std::string> out(s.begin(), s.end());
  if (!s.count(OpenSourceLabel)) {
    if (openSource) {
      out.push_back(OpenSourceLabel);
    } else if (!s.count(InternalLabel)) {
      out.push_back(InternalLabel);
    }
  }
  out.push_back(JavaLanguageLabel);
  return out;
}
}  // namespace

std::vector<std::string> labeler::AddLabels(std::string_view name, bool openSource) const {
  if (!set_) return addLabelsEach(name, openSource);
  std::vector<int> hits;
  RE2::Set::ErrorInfo info{};
  if (!set_->set.Match(name, &hits, &info) && info.kind != RE2::Set::kNoError) {
    return addLabelsEach(name, openSource);  // the set's automaton ran out of memory
  }
  std::set<std::string> s;
  for (int i : hits) s.insert(set_->byIndex[i]->labels.begin(), set_->byIndex[i]->labels.end());
  return finish(std::move(s), openSource);
}

std::vector<std::string> labeler::addLabelsEach(std::string_view name, bool openSource) const {
  return finish(matchEach(name), openSource);
}

bool labeler::HasLabel(std::string_view pattern) const {
  return depToLabels_.find(std::string(pattern)) != depToLabels_.end();
}

core::Result<depLabelItems> loadDepLabelItems(std::istream& in, const std::string& label,
                                              std::optional<depLabelItems> existing) {
  depLabelItems items = existing ? std::move(*existing) : depLabelItems{};
  lineReader lines(in);
  std::string line;
  while (lines.next(&line)) {
    auto it = items.find(line);
    if (it != items.end()) {
      it->second.labels.insert(label);
      continue;
    }
    auto re = std::make_shared<RE2>(line, patternOptions());
    if (!re->ok()) return core::Error::New("unable to create regexp for string: " + line);
    items.emplace(line, depLabelItem{std::move(re), {label}});
  }
  return items;
}

core::Result<std::optional<depLabelItems>> initOpenSourceDepLabels(const ProviderSettings& settings,
                                                                   const core::Logger& log) {
  auto it = settings.find("depOpenSourceLabelsFile");
  if (it == settings.end()) {
    log.v(7).info("Did not find open source dep list.");
    return std::optional<depLabelItems>();
  }
  if (!it->second.is_string()) {
    return core::Error::New("unable to determine filePath from open source dep list");
  }
  const std::string& path = it->second.get_ref<const std::string&>();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return core::Error::New("stat " + path + ": " + core::ErrnoText(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return core::Error::New("open source dep list must be a file, not a directory");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return core::Error::New("open " + path + ": " + core::ErrnoText(errno));
  auto items = loadDepLabelItems(in, OpenSourceLabel, std::nullopt);
  if (!items.ok()) return items.error();
  return std::optional<depLabelItems>(std::move(items).value());
}

core::Result<std::shared_ptr<Labeler>> GetOpenSourceLabeler(const ProviderSettings& settings,
                                                            const core::Logger& log) {
  auto items = initOpenSourceDepLabels(settings, log);
  if (!items.ok()) return items.error();
  return std::shared_ptr<Labeler>(std::make_shared<labeler>(std::move(items).value()));
}

core::Result<bool> CanRestrictSelector(std::string_view depLabelSelector) {
  auto sel = engine::labels::NewLabelSelector<openSourceLabels>(depLabelSelector);
  if (!sel.ok()) return sel.error();
  return sel->Matches(openSourceLabels{true});
}

}  // namespace jprov::dependency::labels
