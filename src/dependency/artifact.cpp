#include "dependency/artifact.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/format.h"
#include "core/unique_fd.h"
#include "dependency/zip_archive.h"

namespace jprov::dependency {

namespace {

constexpr size_t kIndexBuffer = 500;    // read size of one index probe
constexpr size_t kMaxLine = 64 * 1024;  // longest index or pom.properties line
constexpr size_t kMaxPomProperties = 1 << 20;
constexpr const char* kPomPropertiesGlob = "META-INF/maven/*/*/pom.properties";

const core::Error& ErrInvalidLine() {
  static const core::Error kE = core::Error::New("invalid line in the index file");
  return kE;
}
const core::Error& ErrNotFound() {
  static const core::Error kE = core::Error::New("not found");
  return kE;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, i - start));
    start = i + 1;
  }
}

// Sequential reads from an offset through a small buffer, with pread (no shared position).
class BufferedReader {
 public:
  BufferedReader(const IndexFile& f, int64_t offset) : f_(f), pos_(offset) {}

  // Consumes bytes up to and including the next line feed; keeps them in line (at most max
  // bytes) unless line is null. ErrEOF() when the file ends first.
  core::Error ReadLine(std::string* line, size_t max, bool* too_long) {
    for (;;) {
      if (r_ == w_) {
        if (auto err = Fill()) return err;
      }
      const char* start = buf_ + r_;
      const void* nl = std::memchr(start, '\n', w_ - r_);
      size_t n = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : w_ - r_;
      if (line) {
        if (line->size() + n > max) {
          *too_long = true;
          line = nullptr;  // keep scanning for the line's end, storing nothing
        } else {
          line->append(start, n);
        }
      }
      r_ += n;
      if (nl) return core::Error();
    }
  }

 private:
  core::Error Fill() {
    for (;;) {
      ssize_t n = ::pread(f_.fd, buf_, sizeof buf_, pos_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::Error::New("read: " + core::ErrnoText(errno));
      }
      if (n == 0) return ErrEOF();
      pos_ += n;
      r_ = 0;
      w_ = static_cast<size_t>(n);
      return core::Error();
    }
  }

  const IndexFile& f_;
  int64_t pos_;
  char buf_[kIndexBuffer];
  size_t r_ = 0, w_ = 0;
};

// Glob match where "*" matches any run of characters, slashes included (the only wildcard the
// pom.properties pattern uses).
bool MatchStar(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, star_p = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = p++;
      star_n = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star_p != std::string_view::npos) {
      p = star_p + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool JavaArtifact::IsValid() const {
  return !artifact_id.empty() && !group_id.empty() && !version.empty();
}

bool JavaArtifact::EqualsPomDep(const PomDependency& dep) const {
  if (!dep.group_id || !dep.artifact_id || !dep.version) return false;
  return *dep.group_id == group_id && *dep.artifact_id == artifact_id && *dep.version == version;
}

PomDependency JavaArtifact::ToPomDep() const {
  PomDependency d;
  d.group_id = group_id;
  d.artifact_id = artifact_id;
  d.version = version;
  return d;
}

std::string JavaArtifact::DebugString() const {
  return std::string("{FoundOnline:") + (found_online ? "true" : "false") +
         " Packaging:" + packaging + " GroupId:" + group_id + " ArtifactId:" + artifact_id +
         " Version:" + version + " Sha1:" + sha1 + "}";
}

size_t JavaArtifactHash::operator()(const JavaArtifact& a) const {
  std::hash<std::string_view> h;
  size_t seed = a.found_online ? 1 : 0;
  for (std::string_view f :
       {std::string_view(a.packaging), std::string_view(a.group_id), std::string_view(a.artifact_id),
        std::string_view(a.version), std::string_view(a.sha1)})
    seed ^= h(f) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

bool ArtifactLess(const JavaArtifact& a, const JavaArtifact& b) {
  return std::tie(a.group_id, a.artifact_id, a.version) <
         std::tie(b.group_id, b.artifact_id, b.version);
}

const core::Error& ErrEOF() {
  static const core::Error kE = core::Error::New("EOF");
  return kE;
}

core::Result<std::string> FileSha1(const std::string& path) {
  core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return core::PathError("open", path, errno);
  int fd = file.Get();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha1(), nullptr) != 1) {
    return core::Error::New("unable to compute SHA-1");
  }
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::PathError("read", path, errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

core::Result<JavaArtifact> ToDependency(const core::Context&, const core::Logger& log,
                                        const std::shared_ptr<const labels::Labeler>&,
                                        const std::string& jar_file,
                                        const std::string& maven_index_path) {
  auto by_sha = ConstructArtifactFromSha(log, jar_file, maven_index_path);
  if (by_sha) return by_sha;
  log.Error(by_sha.Error(),
            "unable to look up dependency by SHA, falling back to get maven cordinates", "jar",
            jar_file);
  auto by_pom = ConstructArtifactFromPom(log, jar_file);
  if (!by_pom) {
    log.Error(by_pom.Error(), "unable to construct artifact from pom file", "jar", jar_file);
    return by_pom.Error();
  }
  return by_pom;
}

core::Result<JavaArtifact> ConstructArtifactFromSha(const core::Logger& log,
                                                    const std::string& jar_file,
                                                    const std::string& maven_index_path) {
  auto sha = FileSha1(jar_file);
  if (!sha) return sha.Error();
  struct stat st {};
  if (::stat(maven_index_path.c_str(), &st) != 0) {
    auto err = core::PathError("stat", maven_index_path, errno);
    log.Error(err, "error while reading mavenIndexPath", "path", maven_index_path);
    return err;
  }
  std::string data_file = maven_index_path;
  if (S_ISDIR(st.st_mode)) data_file += "/maven-index.txt";
  return Search(log, *sha, data_file);
}

core::Result<JavaArtifact> Search(const core::Logger& log, const std::string& key,
                                  const std::string& data_file) {
  core::UniqueFd file(::open(data_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return core::PathError("open", data_file, errno);
  int fd = file.Get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::PathError("stat", data_file, errno);
  IndexFile f{fd, static_cast<int64_t>(st.st_size)};
  auto val = SearchIndex(log, f, key);
  log.Info("return of searching index", "val", val ? *val : std::string(), "err", val.Error());
  if (val && !val->empty()) {
    // An entry without the five fields cannot give a version: no better than no entry.
    if (Split(*val, ':').size() >= 5) return BuildJavaArtifact(key, *val);
    return core::Error::Wrap(ErrNotFound(), "search failed");
  }
  return core::Error::Wrap(val ? ErrNotFound() : val.Error(), "search failed");
}

core::Result<std::string> SearchIndex(const core::Logger&, const IndexFile& file,
                                      std::string_view key, int* probes) {
  int64_t low = 0, high = file.size;
  std::optional<std::string> found;
  core::Error search_err;
  int n = 0;
  while (low < high) {
    int64_t mid = low + (high - low) / 2;
    bool at_or_after = true;
    if (search_err.Ok()) {
      ++n;
      auto entry = ReadKeyAt(file, mid);
      if (!entry) {
        // No line starts after mid: the probe lies past every entry. Taking that for an error
        // would make the entries near the end of the index unreachable.
        if (!entry.Error().Same(ErrEOF())) search_err = entry.Error();
      } else {
        if (entry->first == key) found = entry->second;
        at_or_after = entry->first >= key;
      }
    }
    if (at_or_after) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  if (probes) *probes = n;
  if (search_err) return search_err;
  if (low >= file.size || !found) return ErrNotFound();
  return *found;
}

core::Result<std::pair<std::string, std::string>> ReadKeyAt(const IndexFile& file, int64_t offset) {
  if (offset < 0) return core::Error::New("invalid offset");
  BufferedReader r(file, offset);
  bool too_long = false;
  if (auto err = r.ReadLine(nullptr, 0, &too_long)) return err;
  std::string line;
  if (auto err = r.ReadLine(&line, kMaxLine, &too_long)) return err;
  if (too_long) return ErrInvalidLine();
  auto parts = Split(core::TrimSpace(line), ' ');
  if (parts.size() != 2) return ErrInvalidLine();
  return std::make_pair(std::move(parts[0]), std::move(parts[1]));
}

JavaArtifact BuildJavaArtifact(const std::string& sha, const std::string& value) {
  auto parts = Split(value, ':');
  JavaArtifact a;
  if (parts.size() > 0) a.group_id = parts[0];
  if (parts.size() > 1) a.artifact_id = parts[1];
  if (parts.size() > 4) a.version = parts[4];
  a.found_online = true;
  a.sha1 = sha;
  return a;
}

core::Result<JavaArtifact> ConstructArtifactFromPom(const core::Logger& log,
                                                    const std::string& jar_file) {
  log.V(5).Info("trying to find pom within jar", "jarFile", jar_file);
  auto zr = ZipReader::Open(jar_file);
  if (!zr) return zr.Error();
  int64_t index = -1;
  std::string matched;
  for (int64_t i = 0, n = (*zr)->size(); i < n; ++i) {
    std::string name = (*zr)->Name(i);
    if (MatchStar(kPomPropertiesGlob, name)) {
      index = i;
      matched = std::move(name);
      break;
    }
  }
  if (index < 0) return core::Error::New("failed to construct artifact from pom properties");

  JavaArtifact a;
  auto on_line = [&a](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto value = [&](size_t prefix) { return std::string(core::TrimSpace(line.substr(prefix))); };
    if (line.starts_with("version=")) {
      a.version = value(8);
    } else if (line.starts_with("artifactId=")) {
      a.artifact_id = value(11);
    } else if (line.starts_with("groupId=")) {
      a.group_id = value(8);
    }
  };
  std::string pending;
  size_t total = 0;
  auto err = (*zr)->Read(index, [&](const char* data, size_t n) {
    // A real pom.properties is a few lines; a huge one is an archive bomb, not coordinates.
    if ((total += n) > kMaxPomProperties) {
      return core::Error::New("reading " + matched + " in " + jar_file + ": file too large");
    }
    std::string_view chunk(data, n);
    for (;;) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      pending.append(chunk.substr(0, nl));
      if (pending.size() > kMaxLine) break;
      on_line(pending);
      pending.clear();
      chunk.remove_prefix(nl + 1);
    }
    if (pending.size() > kMaxLine) {
      return core::Error::New("reading " + matched + " in " + jar_file + ": line too long");
    }
    return core::Error();
  });
  if (err) return err;
  if (!pending.empty()) on_line(pending);
  log.Info("got dep for file", "dep", a.DebugString(), "jar", jar_file, "matched file", matched);
  return a;
}

}  // namespace jprov::dependency
