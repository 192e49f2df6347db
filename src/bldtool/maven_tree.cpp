#include "bldtool/maven_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/fs.h"
#include "core/unique_fd.h"
#include "dependency/labels/labeler.h"
#include "core/mutex.h"

namespace jprov::bldtool {
namespace {

constexpr std::string_view kInfoTag = "[INFO] ";

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

bool InTrimSet(char c) {
  return c == '+' || c == '-' || c == '|' || c == '\\' || c == ' ' || c == '"' || c == '\t';
}

std::string_view TrimDepLine(std::string_view s) {
  while (!s.empty() && InTrimSet(s.front())) s.remove_prefix(1);
  while (!s.empty() && InTrimSet(s.back())) s.remove_suffix(1);
  return s;
}

// Maven may follow the coordinates with remarks such as "(optional)" or "(version managed from
// 1.0)"; the coordinates themselves never hold " (".
std::string_view CutRemark(std::string_view s) {
  if (s.empty() || s.back() != ')') return s;
  size_t at = s.find(" (");
  if (at == std::string_view::npos) return s;
  s = s.substr(0, at);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The colon-separated fields of s: up to kMaxFields kept, count the number there are.
constexpr size_t kMaxFields = 7;
struct ColonFields {
  std::string_view at[kMaxFields];
  size_t count = 0;
};

ColonFields SplitColon(std::string_view s) {
  ColonFields out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(':', start);
    std::string_view field = s.substr(start, at == std::string_view::npos ? at : at - start);
    if (out.count < kMaxFields) out.at[out.count] = field;
    ++out.count;
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

core::Result<std::string> ReadFileFirstWord(const std::string& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return core::PathError("open", path, errno);
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::PathError("read", path, errno);  // a directory, an unreadable file
    }
    content.append(buf, static_cast<size_t>(n));
  }
  // The digest is the first word: Maven writes the digest alone, other tools follow it with
  // blanks and the file name or with a line feed.
  size_t end = 0;
  while (end < content.size() && !IsSpace(content[end])) ++end;
  content.resize(end);
  return content;
}

// Checksum files are written once per artifact version and read by every listing that names
// the artifact, in every project on the same local repository. Their first words are kept for
// the process, each checked against the file's identity before use: one stat instead of an
// open, a read and a close. A file that changes is read again.
class ChecksumFiles {
 public:
  static ChecksumFiles& Instance() {
    static ChecksumFiles* files = new ChecksumFiles();  // used until exit, never destroyed
    return *files;
  }

  core::Result<std::string> FirstWord(const std::string& path) {
    struct stat st;
    // The error an open of a path that a stat cannot reach gives: the same cause, same words.
    if (::stat(path.c_str(), &st) != 0) return core::PathError("open", path, errno);
    if (!S_ISREG(st.st_mode)) return ReadFileFirstWord(path);  // its own error, never kept
    {
      core::MutexLock lk(mu_);
      auto it = entries_.find(path);
      if (it != entries_.end() && it->second.Same(st)) return it->second.word;
    }
    auto word = ReadFileFirstWord(path);
    if (word.Ok()) {
      core::MutexLock lk(mu_);
      if (entries_.size() >= kMaxEntries) entries_.clear();  // a bound, not a policy
      entries_.insert_or_assign(path, Entry{st.st_dev, st.st_ino, st.st_size, st.st_mtim, *word});
    }
    return word;
  }

 private:
  static constexpr size_t kMaxEntries = 200000;
  struct Entry {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    std::string word;
    bool Same(const struct stat& st) const {
      return dev == st.st_dev && ino == st.st_ino && size == st.st_size &&
             mtime.tv_sec == st.st_mtim.tv_sec && mtime.tv_nsec == st.st_mtim.tv_nsec;
    }
  };
  core::Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace

bool IsTreeBanner(std::string_view line) {
  constexpr std::string_view kGoal = ":tree";
  for (size_t at = line.find(kGoal); at != std::string_view::npos; at = line.find(kGoal, at + 1)) {
    // Digits and dots, at least one, right before ":tree".
    size_t i = at;
    while (i > 0 && ((line[i - 1] >= '0' && line[i - 1] <= '9') || line[i - 1] == '.')) --i;
    if (i == at || i == 0 || line[i - 1] != ':') continue;
    std::string_view head = line.substr(0, i - 1);
    // "(-plugin)*" may end the head; any number of repeats.
    while (head.size() >= 7 && head.substr(head.size() - 7) == "-plugin") head.remove_suffix(7);
    if (head.size() >= 10 && head.substr(head.size() - 10) == "dependency") return true;
  }
  return false;
}

bool IsTreeEnd(std::string_view line) {
  for (size_t at = line.find(kInfoTag); at != std::string_view::npos;
       at = line.find(kInfoTag, at + 1)) {
    std::string_view rest = line.substr(at + kInfoTag.size());
    if (std::all_of(rest.begin(), rest.end(), [](char c) { return c == '-'; })) return true;
  }
  return false;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  out.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  size_t start = 0;
  for (;;) {
    size_t at = text.find('\n', start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::vector<std::vector<std::string_view>> ExtractSubmoduleTrees(
    const std::vector<std::string_view>& lines) {
  std::vector<std::vector<std::string_view>> trees;
  bool gathering = false;
  bool skip = true;
  size_t index = 0;  // trees that have ended
  for (std::string_view line : lines) {
    if (IsTreeBanner(line)) {
      trees.emplace_back();
      gathering = true;
      continue;
    }
    if (!gathering) continue;
    if (IsTreeEnd(line)) {
      ++index;
      skip = true;
      gathering = false;
      continue;
    }
    if (skip) {
      skip = false;  // the module's own coordinates
      continue;
    }
    std::string_view rest = line;
    if (rest.substr(0, kInfoTag.size()) == kInfoTag) rest.remove_prefix(kInfoTag.size());
    rest = TrimRightSpace(rest);
    std::string_view head = TrimLeftSpace(rest);
    if (head.empty() || (head[0] != '+' && head[0] != '|' && head[0] != '\\')) continue;
    // While gathering, index < trees.size() always holds; the check keeps it that way.
    if (index < trees.size()) trees[index].push_back(rest);
  }
  return trees;
}

int TreeLineDepth(std::string_view line) {
  int depth = 0;
  while (line.size() >= 3) {
    std::string_view unit = line.substr(0, 3);
    if (unit != "+- " && unit != "|  " && unit != "\\- " && unit != "   ") break;
    ++depth;
    line.remove_prefix(3);
  }
  return depth;
}

MavenDepParser::MavenDepParser(core::Logger log,
                               std::shared_ptr<const dependency::labels::Labeler> labeler,
                               std::string local_repo, std::string pom_path)
    : log_(std::move(log)),
      labeler_(std::move(labeler)),
      local_repo_(std::move(local_repo)),
      pom_path_(std::move(pom_path)) {
  if (!labeler_) labeler_ = std::make_shared<dependency::labels::LabelerImpl>(std::nullopt);
}

MavenDepParser::~MavenDepParser() = default;

core::Result<std::vector<provider::DepDAGItem>> MavenDepParser::ParseMavenDepLines(
    const std::vector<std::string_view>& lines) {
  // First the shape (which lines are direct, how many lie below each), so that every item is
  // built once in its final place and nothing moves afterwards.
  std::vector<size_t> below;  // per direct dependency, in output order
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == 0 || TreeLineDepth(lines[i]) <= 1) {
      below.push_back(0);
    } else {
      ++below.back();
    }
  }
  std::vector<provider::DepDAGItem> groups(below.size());
  // Direct dependencies come out in the reverse of their output order.
  size_t group = below.size();
  // The "baseDep" of the transitive lines: name, version and extras of their direct
  // dependency, one value shared by all of them, made when the first one comes.
  std::shared_ptr<const provider::Dep> base;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == 0 || TreeLineDepth(lines[i]) <= 1) {
      --group;
      groups[group].added_deps.reserve(below[below.size() - 1 - group]);
      if (auto err = FillDep(lines[i], groups[group].dep)) return err;
      base.reset();
      continue;
    }
    if (!base) {
      const provider::Dep& direct = groups[group].dep;
      auto made = std::make_shared<provider::Dep>();
      made->name = direct.name;
      made->version = direct.version;
      made->base_dep = direct.base_dep;
      if (!direct.Extras().empty()) made->MutableExtras() = direct.Extras();
      if (direct.Maven()) made->SetMaven(direct.Details().maven);
      base = std::move(made);
    }
    provider::Dep& child = groups[group].added_deps.emplace_back().dep;
    if (auto err = FillDep(lines[i], child)) return err;
    child.indirect = true;
    child.base_dep = base;
  }
  return groups;
}

core::Result<provider::Dep> MavenDepParser::ParseDepString(std::string_view line) {
  provider::Dep d;
  if (auto err = FillDep(line, d)) return err;
  return d;
}

core::Error MavenDepParser::FillDep(std::string_view line, provider::Dep& d) {
  std::string_view trimmed = TrimDepLine(line);
  auto fields = SplitColon(CutRemark(trimmed));
  if (fields.count < 3) {
    return core::Error::New("unable to split dependency string " + std::string(trimmed));
  }
  std::string_view classifier, type;
  if (fields.count == 6) {
    classifier = fields.at[3];
    d.version = fields.at[4];
    type = fields.at[5];
  } else if (fields.count == 5) {
    d.version = fields.at[3];
    type = fields.at[4];
  } else {
    log_.Info("Cannot derive version from dependency string", "dependency", line);
    d.version = "Unknown";
  }
  std::string_view group = fields.at[0];
  std::string_view artifact = fields.at[1];
  d.name.reserve(group.size() + artifact.size() + 1);
  d.name.append(group).append(".").append(artifact);
  d.ShareDetails(TypedDetails(ResolveChecksum(d, group, artifact, classifier, type), type));
  return core::Error();
}

std::string MavenDepParser::ResolveDepFilepath(provider::Dep& dep, std::string_view group_id,
                                               std::string_view artifact_id) {
  ChecksumLookup& found = ResolveChecksum(dep, group_id, artifact_id, dep.Classifier(), dep.Type());
  dep.ShareDetails(TypedDetails(found, dep.Type()));
  return found.path;
}

std::shared_ptr<provider::DepDetails> MavenDepParser::TypedDetails(ChecksumLookup& found,
                                                                   std::string_view type) {
  for (const auto& details : found.by_type) {
    if (details->type == type) return details;
  }
  auto made = std::make_shared<provider::DepDetails>(*found.by_type.front());
  made->type = type;
  found.by_type.push_back(made);
  return made;
}

MavenDepParser::ChecksumLookup& MavenDepParser::ResolveChecksum(const provider::Dep& dep,
                                                                std::string_view group_id,
                                                                std::string_view artifact_id,
                                                                std::string_view classifier,
                                                                std::string_view type) {
  // Large builds name the same artifacts in many modules: look each up once. The key is built
  // in a buffer kept between calls, so a hit allocates nothing.
  std::string& key = key_scratch_;
  key.clear();
  key.append(group_id).append(1, '\0').append(artifact_id).append(1, '\0');
  key.append(dep.version).append(1, '\0').append(classifier);
  auto it = checksums_.find(key);
  if (it == checksums_.end()) {
    ChecksumLookup found = LookUp(dep, group_id, artifact_id, classifier, type);
    it = checksums_.emplace(key, std::move(found)).first;
  }
  ChecksumLookup& found = it->second;
  if (!found.sum.Ok()) {
    log_.Error(found.sum.Error(), "error reading SHA hash file for dependency", "d", dep.name);
  }
  return found;
}

MavenDepParser::ChecksumLookup MavenDepParser::LookUp(const provider::Dep& dep,
                                                      std::string_view group_id,
                                                      std::string_view artifact_id,
                                                      std::string_view classifier,
                                                      std::string_view type) {
  std::string group_dir(group_id);
  std::replace(group_dir.begin(), group_dir.end(), '.', '/');
  auto file_name = [&](std::string_view ext) {
    std::string name(artifact_id);
    name += '-';
    name += dep.version;
    if (!classifier.empty()) {
      name += '-';
      name += classifier;
    }
    name += '.';
    name += ext;
    name += ".sha1";
    return name;
  };
  ChecksumLookup out{
      core::JoinPath({local_repo_, group_dir, artifact_id, dep.version, file_name("pom")}),
      std::string(),
      {}};
  out.sum = ChecksumFiles::Instance().FirstWord(out.path);
  if (!out.sum.Ok()) {
    out.path = core::JoinPath({local_repo_, group_dir, artifact_id, dep.version, file_name("jar")});
    out.sum = ChecksumFiles::Instance().FirstWord(out.path);
  }
  std::string path = out.path;
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  auto details = std::make_shared<provider::DepDetails>();
  details->classifier = classifier;
  details->type = type;
  details->maven = std::make_shared<const provider::MavenExtras>(
      provider::MavenExtras{std::string(group_id), std::string(artifact_id), pom_path_});
  if (out.sum.Ok()) details->resolved_identifier = out.sum.Value();
  details->file_uri_prefix = "file://" + core::DirName(path);
  std::replace(details->file_uri_prefix.begin(), details->file_uri_prefix.end(), '\\', '/');
  auto labels = labels_.find(dep.name);
  if (labels == labels_.end())
    labels = labels_.emplace(dep.name, labeler_->AddLabels(dep.name, false)).first;
  details->labels = labels->second;
  out.by_type.push_back(std::move(details));
  return out;
}

}  // namespace jprov::bldtool
