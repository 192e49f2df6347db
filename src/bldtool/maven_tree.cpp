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

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimRightSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimLeftSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

bool inTrimSet(char c) {
  return c == '+' || c == '-' || c == '|' || c == '\\' || c == ' ' || c == '"' || c == '\t';
}

std::string_view trimDepLine(std::string_view s) {
  while (!s.empty() && inTrimSet(s.front())) s.remove_prefix(1);
  while (!s.empty() && inTrimSet(s.back())) s.remove_suffix(1);
  return s;
}

// Maven may follow the coordinates with remarks such as "(optional)" or "(version managed from
// 1.0)"; the coordinates themselves never hold " (".
std::string_view cutRemark(std::string_view s) {
  if (s.empty() || s.back() != ')') return s;
  size_t at = s.find(" (");
  if (at == std::string_view::npos) return s;
  s = s.substr(0, at);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The colon-separated fields of s: up to kMaxFields kept, count the number there are.
constexpr size_t kMaxFields = 7;
struct colonFields {
  std::string_view at[kMaxFields];
  size_t count = 0;
};

colonFields splitColon(std::string_view s) {
  colonFields out;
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

core::Result<std::string> readFileFirstWord(const std::string& path) {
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
  while (end < content.size() && !isSpace(content[end])) ++end;
  content.resize(end);
  return content;
}

// Checksum files are written once per artifact version and read by every listing that names
// the artifact, in every project on the same local repository. Their first words are kept for
// the process, each checked against the file's identity before use: one stat instead of an
// open, a read and a close. A file that changes is read again.
class checksumFiles {
 public:
  static checksumFiles& instance() {
    static checksumFiles* files = new checksumFiles();  // used until exit, never destroyed
    return *files;
  }

  core::Result<std::string> firstWord(const std::string& path) {
    struct stat st;
    // The error an open of a path that a stat cannot reach gives: the same cause, same words.
    if (::stat(path.c_str(), &st) != 0) return core::PathError("open", path, errno);
    if (!S_ISREG(st.st_mode)) return readFileFirstWord(path);  // its own error, never kept
    {
      core::MutexLock lk(mu_);
      auto it = entries_.find(path);
      if (it != entries_.end() && it->second.same(st)) return it->second.word;
    }
    auto word = readFileFirstWord(path);
    if (word.ok()) {
      core::MutexLock lk(mu_);
      if (entries_.size() >= kMaxEntries) entries_.clear();  // a bound, not a policy
      entries_.insert_or_assign(path, entry{st.st_dev, st.st_ino, st.st_size, st.st_mtim, *word});
    }
    return word;
  }

 private:
  static constexpr size_t kMaxEntries = 200000;
  struct entry {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    std::string word;
    bool same(const struct stat& st) const {
      return dev == st.st_dev && ino == st.st_ino && size == st.st_size &&
             mtime.tv_sec == st.st_mtim.tv_sec && mtime.tv_nsec == st.st_mtim.tv_nsec;
    }
  };
  core::Mutex mu_;
  std::unordered_map<std::string, entry> entries_ GUARDED_BY(mu_);
};

}  // namespace

bool isTreeBanner(std::string_view line) {
  constexpr std::string_view goal = ":tree";
  for (size_t at = line.find(goal); at != std::string_view::npos; at = line.find(goal, at + 1)) {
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

bool isTreeEnd(std::string_view line) {
  for (size_t at = line.find(kInfoTag); at != std::string_view::npos;
       at = line.find(kInfoTag, at + 1)) {
    std::string_view rest = line.substr(at + kInfoTag.size());
    if (std::all_of(rest.begin(), rest.end(), [](char c) { return c == '-'; })) return true;
  }
  return false;
}

std::vector<std::string_view> splitLines(std::string_view text) {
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

std::vector<std::vector<std::string_view>> extractSubmoduleTrees(
    const std::vector<std::string_view>& lines) {
  std::vector<std::vector<std::string_view>> trees;
  bool gathering = false;
  bool skip = true;
  size_t index = 0;  // trees that have ended
  for (std::string_view line : lines) {
    if (isTreeBanner(line)) {
      trees.emplace_back();
      gathering = true;
      continue;
    }
    if (!gathering) continue;
    if (isTreeEnd(line)) {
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
    rest = trimRightSpace(rest);
    std::string_view head = trimLeftSpace(rest);
    if (head.empty() || (head[0] != '+' && head[0] != '|' && head[0] != '\\')) continue;
    // While gathering, index < trees.size() always holds; the check keeps it that way.
    if (index < trees.size()) trees[index].push_back(rest);
  }
  return trees;
}

int treeLineDepth(std::string_view line) {
  int depth = 0;
  while (line.size() >= 3) {
    std::string_view unit = line.substr(0, 3);
    if (unit != "+- " && unit != "|  " && unit != "\\- " && unit != "   ") break;
    ++depth;
    line.remove_prefix(3);
  }
  return depth;
}

mavenDepParser::mavenDepParser(core::Logger log,
                               std::shared_ptr<const dependency::labels::Labeler> labeler,
                               std::string localRepo, std::string pomPath)
    : log_(std::move(log)),
      labeler_(std::move(labeler)),
      localRepo_(std::move(localRepo)),
      pomPath_(std::move(pomPath)) {
  if (!labeler_) labeler_ = std::make_shared<dependency::labels::labeler>(std::nullopt);
}

mavenDepParser::~mavenDepParser() = default;

core::Result<std::vector<provider::DepDAGItem>> mavenDepParser::parseMavenDepLines(
    const std::vector<std::string_view>& lines) {
  std::vector<provider::DepDAGItem> groups;
  // The "baseDep" of the transitive lines: name, version and extras of their direct
  // dependency, one value shared by all of them, made when the first one comes.
  std::shared_ptr<const provider::Dep> base;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto dep = parseDepString(lines[i]);
    if (!dep.ok()) return dep.error();
    if (i == 0 || treeLineDepth(lines[i]) <= 1) {
      provider::DepDAGItem item;
      item.Dep = std::move(dep).value();
      groups.push_back(std::move(item));
      base.reset();
      continue;
    }
    if (!base) {
      const provider::Dep& direct = groups.back().Dep;
      auto made = std::make_shared<provider::Dep>();
      made->Name = direct.Name;
      made->Version = direct.Version;
      made->Extras = direct.Extras;
      made->Maven = direct.Maven;
      made->BaseDep = direct.BaseDep;
      base = std::move(made);
    }
    provider::DepDAGItem child;
    child.Dep = std::move(dep).value();
    child.Dep.Indirect = true;
    child.Dep.BaseDep = base;
    groups.back().AddedDeps.push_back(std::move(child));
  }
  std::reverse(groups.begin(), groups.end());
  return groups;
}

core::Result<provider::Dep> mavenDepParser::parseDepString(std::string_view line) {
  std::string_view trimmed = trimDepLine(line);
  auto fields = splitColon(cutRemark(trimmed));
  if (fields.count < 3) {
    return core::Error::New("unable to split dependency string " + std::string(trimmed));
  }
  provider::Dep d;
  if (fields.count == 6) {
    d.Classifier = fields.at[3];
    d.Version = fields.at[4];
    d.Type = fields.at[5];
  } else if (fields.count == 5) {
    d.Version = fields.at[3];
    d.Type = fields.at[4];
  } else {
    log_.info("Cannot derive version from dependency string", "dependency", line);
    d.Version = "Unknown";
  }
  std::string_view group = fields.at[0];
  std::string_view artifact = fields.at[1];
  d.Name.reserve(group.size() + artifact.size() + 1);
  d.Name.append(group).append(".").append(artifact);

  const checksumLookup& found = resolveChecksum(d, group, artifact);
  d.FileURIPrefix = found.prefix;
  d.Maven = found.extras;
  auto labels = labels_.find(d.Name);
  if (labels == labels_.end())
    labels = labels_.emplace(d.Name, labeler_->AddLabels(d.Name, false)).first;
  d.Labels = labels->second;
  return d;
}

std::string mavenDepParser::resolveDepFilepath(provider::Dep& dep, std::string_view groupId,
                                               std::string_view artifactId) {
  return resolveChecksum(dep, groupId, artifactId).path;
}

const mavenDepParser::checksumLookup& mavenDepParser::resolveChecksum(provider::Dep& dep,
                                                                      std::string_view groupId,
                                                                      std::string_view artifactId) {
  // Large builds name the same artifacts in many modules: look each up once. The key is built
  // in a buffer kept between calls, so a hit allocates nothing.
  std::string& key = keyScratch_;
  key.clear();
  key.append(groupId).append(1, '\0').append(artifactId).append(1, '\0');
  key.append(dep.Version).append(1, '\0').append(dep.Classifier);
  auto it = checksums_.find(key);
  if (it == checksums_.end()) {
    checksumLookup found = lookUp(dep, groupId, artifactId);
    found.extras = std::make_shared<const provider::MavenExtras>(
        provider::MavenExtras{std::string(groupId), std::string(artifactId), pomPath_});
    it = checksums_.emplace(key, std::move(found)).first;
  }
  const checksumLookup& found = it->second;
  if (!found.sum.ok()) {
    log_.error(found.sum.error(), "error reading SHA hash file for dependency", "d", dep.Name);
  } else {
    dep.ResolvedIdentifier = found.sum.value();
  }
  return found;
}

mavenDepParser::checksumLookup mavenDepParser::lookUp(const provider::Dep& dep,
                                                      std::string_view groupId,
                                                      std::string_view artifactId) const {
  std::string groupDir(groupId);
  std::replace(groupDir.begin(), groupDir.end(), '.', '/');
  auto fileName = [&](std::string_view ext) {
    std::string name(artifactId);
    name += '-';
    name += dep.Version;
    if (!dep.Classifier.empty()) {
      name += '-';
      name += dep.Classifier;
    }
    name += '.';
    name += ext;
    name += ".sha1";
    return name;
  };
  checksumLookup out{core::JoinPath({localRepo_, groupDir, artifactId, dep.Version, fileName("pom")}),
                     std::string(), "", nullptr};
  out.sum = checksumFiles::instance().firstWord(out.path);
  if (!out.sum.ok()) {
    out.path = core::JoinPath({localRepo_, groupDir, artifactId, dep.Version, fileName("jar")});
    out.sum = checksumFiles::instance().firstWord(out.path);
  }
  std::string path = out.path;
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  out.prefix = "file://" + core::DirName(path);
  std::replace(out.prefix.begin(), out.prefix.end(), '\\', '/');
  return out;
}

}  // namespace jprov::bldtool
