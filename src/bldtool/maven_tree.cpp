#include "bldtool/maven_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/fs.h"
#include "dependency/labels/labeler.h"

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

std::vector<std::string_view> splitColon(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(':', start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

core::Result<std::string> readFileFirstWord(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::PathError("open", path, errno);
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = core::PathError("read", path, errno);  // a directory, an unreadable file
      ::close(fd);
      return err;
    }
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The digest is the first word: Maven writes the digest alone, other tools follow it with
  // blanks and the file name or with a line feed.
  size_t end = 0;
  while (end < content.size() && !isSpace(content[end])) ++end;
  content.resize(end);
  return content;
}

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
  provider::Value baseDep;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto dep = parseDepString(lines[i]);
    if (!dep.ok()) return dep.error();
    if (i == 0 || treeLineDepth(lines[i]) <= 1) {
      provider::DepDAGItem item;
      item.Dep = std::move(dep).value();
      baseDep = provider::Value::object();
      baseDep["name"] = item.Dep.Name;
      baseDep["version"] = item.Dep.Version;
      baseDep["extras"] = provider::Value(item.Dep.Extras);
      groups.push_back(std::move(item));
      continue;
    }
    provider::DepDAGItem child;
    child.Dep = std::move(dep).value();
    child.Dep.Indirect = true;
    child.Dep.Extras["baseDep"] = baseDep;
    groups.back().AddedDeps.push_back(std::move(child));
  }
  std::reverse(groups.begin(), groups.end());
  return groups;
}

core::Result<provider::Dep> mavenDepParser::parseDepString(std::string_view line) {
  std::string_view trimmed = trimDepLine(line);
  auto fields = splitColon(cutRemark(trimmed));
  if (fields.size() < 3) {
    return core::Error::New("unable to split dependency string " + std::string(trimmed));
  }
  provider::Dep d;
  if (fields.size() == 6) {
    d.Classifier = fields[3];
    d.Version = fields[4];
    d.Type = fields[5];
  } else if (fields.size() == 5) {
    d.Version = fields[3];
    d.Type = fields[4];
  } else {
    log_.info("Cannot derive version from dependency string", "dependency", line);
    d.Version = "Unknown";
  }
  std::string_view group = fields[0];
  std::string_view artifact = fields[1];
  d.Name.reserve(group.size() + artifact.size() + 1);
  d.Name.append(group).append(".").append(artifact);
  d.Extras["groupId"] = std::string(group);
  d.Extras["artifactId"] = std::string(artifact);
  d.Extras["pomPath"] = pomPath_;

  d.FileURIPrefix = resolveChecksum(d, group, artifact).prefix;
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
  // Large builds name the same artifacts in many modules: look each up once.
  std::string key;
  key.reserve(groupId.size() + artifactId.size() + dep.Version.size() + dep.Classifier.size() + 3);
  key.append(groupId).append(1, '\0').append(artifactId).append(1, '\0');
  key.append(dep.Version).append(1, '\0').append(dep.Classifier);
  auto it = checksums_.find(key);
  if (it == checksums_.end())
    it = checksums_.emplace(std::move(key), lookUp(dep, groupId, artifactId)).first;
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
                     std::string(), ""};
  out.sum = readFileFirstWord(out.path);
  if (!out.sum.ok()) {
    out.path = core::JoinPath({localRepo_, groupDir, artifactId, dep.Version, fileName("jar")});
    out.sum = readFileFirstWord(out.path);
  }
  std::string path = out.path;
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  out.prefix = "file://" + core::DirName(path);
  std::replace(out.prefix.begin(), out.prefix.end(), '\\', '/');
  return out;
}

}  // namespace jprov::bldtool
