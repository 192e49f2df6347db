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

const core::Error& errInvalidLine() {
  static const core::Error e = core::Error::New("invalid line in the index file");
  return e;
}
const core::Error& errNotFound() {
  static const core::Error e = core::Error::New("not found");
  return e;
}

std::vector<std::string> split(std::string_view s, char sep) {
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
class bufferedReader {
 public:
  bufferedReader(const IndexFile& f, int64_t offset) : f_(f), pos_(offset) {}

  // Consumes bytes up to and including the next line feed; keeps them in line (at most max
  // bytes) unless line is null. ErrEOF() when the file ends first.
  core::Error readLine(std::string* line, size_t max, bool* tooLong) {
    for (;;) {
      if (r_ == w_) {
        if (auto err = fill()) return err;
      }
      const char* start = buf_ + r_;
      const void* nl = std::memchr(start, '\n', w_ - r_);
      size_t n = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : w_ - r_;
      if (line) {
        if (line->size() + n > max) {
          *tooLong = true;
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
  core::Error fill() {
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
bool matchStar(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool JavaArtifact::IsValid() const {
  return !ArtifactId.empty() && !GroupId.empty() && !Version.empty();
}

bool JavaArtifact::EqualsPomDep(const PomDependency& dep) const {
  if (!dep.GroupId || !dep.ArtifactId || !dep.Version) return false;
  return *dep.GroupId == GroupId && *dep.ArtifactId == ArtifactId && *dep.Version == Version;
}

PomDependency JavaArtifact::ToPomDep() const {
  PomDependency d;
  d.GroupId = GroupId;
  d.ArtifactId = ArtifactId;
  d.Version = Version;
  return d;
}

std::string JavaArtifact::debugString() const {
  return std::string("{FoundOnline:") + (FoundOnline ? "true" : "false") +
         " Packaging:" + Packaging + " GroupId:" + GroupId + " ArtifactId:" + ArtifactId +
         " Version:" + Version + " Sha1:" + Sha1 + "}";
}

size_t JavaArtifactHash::operator()(const JavaArtifact& a) const {
  std::hash<std::string_view> h;
  size_t seed = a.FoundOnline ? 1 : 0;
  for (std::string_view f :
       {std::string_view(a.Packaging), std::string_view(a.GroupId), std::string_view(a.ArtifactId),
        std::string_view(a.Version), std::string_view(a.Sha1)})
    seed ^= h(f) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

bool artifactLess(const JavaArtifact& a, const JavaArtifact& b) {
  return std::tie(a.GroupId, a.ArtifactId, a.Version) <
         std::tie(b.GroupId, b.ArtifactId, b.Version);
}

const core::Error& ErrEOF() {
  static const core::Error e = core::Error::New("EOF");
  return e;
}

core::Result<std::string> fileSha1(const std::string& path) {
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
                                        const std::string& jarFile,
                                        const std::string& mavenIndexPath) {
  auto bySha = constructArtifactFromSHA(log, jarFile, mavenIndexPath);
  if (bySha) return bySha;
  log.error(bySha.error(),
            "unable to look up dependency by SHA, falling back to get maven cordinates", "jar",
            jarFile);
  auto byPom = constructArtifactFromPom(log, jarFile);
  if (!byPom) {
    log.error(byPom.error(), "unable to construct artifact from pom file", "jar", jarFile);
    return byPom.error();
  }
  return byPom;
}

core::Result<JavaArtifact> constructArtifactFromSHA(const core::Logger& log,
                                                    const std::string& jarFile,
                                                    const std::string& mavenIndexPath) {
  auto sha = fileSha1(jarFile);
  if (!sha) return sha.error();
  struct stat st {};
  if (::stat(mavenIndexPath.c_str(), &st) != 0) {
    auto err = core::PathError("stat", mavenIndexPath, errno);
    log.error(err, "error while reading mavenIndexPath", "path", mavenIndexPath);
    return err;
  }
  std::string dataFile = mavenIndexPath;
  if (S_ISDIR(st.st_mode)) dataFile += "/maven-index.txt";
  return search(log, *sha, dataFile);
}

core::Result<JavaArtifact> search(const core::Logger& log, const std::string& key,
                                  const std::string& dataFile) {
  core::UniqueFd file(::open(dataFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return core::PathError("open", dataFile, errno);
  int fd = file.Get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::PathError("stat", dataFile, errno);
  IndexFile f{fd, static_cast<int64_t>(st.st_size)};
  auto val = searchIndex(log, f, key);
  log.info("return of searching index", "val", val ? *val : std::string(), "err", val.error());
  if (val && !val->empty()) {
    // An entry without the five fields cannot give a version: no better than no entry.
    if (split(*val, ':').size() >= 5) return buildJavaArtifact(key, *val);
    return core::Error::Wrap(errNotFound(), "search failed");
  }
  return core::Error::Wrap(val ? errNotFound() : val.error(), "search failed");
}

core::Result<std::string> searchIndex(const core::Logger&, const IndexFile& file,
                                      std::string_view key, int* probes) {
  int64_t low = 0, high = file.size;
  std::optional<std::string> found;
  core::Error searchErr;
  int n = 0;
  while (low < high) {
    int64_t mid = low + (high - low) / 2;
    bool atOrAfter = true;
    if (searchErr.ok()) {
      ++n;
      auto entry = readKeyAt(file, mid);
      if (!entry) {
        // No line starts after mid: the probe lies past every entry. Taking that for an error
        // would make the entries near the end of the index unreachable.
        if (!entry.error().same(ErrEOF())) searchErr = entry.error();
      } else {
        if (entry->first == key) found = entry->second;
        atOrAfter = entry->first >= key;
      }
    }
    if (atOrAfter) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  if (probes) *probes = n;
  if (searchErr) return searchErr;
  if (low >= file.size || !found) return errNotFound();
  return *found;
}

core::Result<std::pair<std::string, std::string>> readKeyAt(const IndexFile& file, int64_t offset) {
  if (offset < 0) return core::Error::New("invalid offset");
  bufferedReader r(file, offset);
  bool tooLong = false;
  if (auto err = r.readLine(nullptr, 0, &tooLong)) return err;
  std::string line;
  if (auto err = r.readLine(&line, kMaxLine, &tooLong)) return err;
  if (tooLong) return errInvalidLine();
  auto parts = split(core::TrimSpace(line), ' ');
  if (parts.size() != 2) return errInvalidLine();
  return std::make_pair(std::move(parts[0]), std::move(parts[1]));
}

JavaArtifact buildJavaArtifact(const std::string& sha, const std::string& value) {
  auto parts = split(value, ':');
  JavaArtifact a;
  if (parts.size() > 0) a.GroupId = parts[0];
  if (parts.size() > 1) a.ArtifactId = parts[1];
  if (parts.size() > 4) a.Version = parts[4];
  a.FoundOnline = true;
  a.Sha1 = sha;
  return a;
}

core::Result<JavaArtifact> constructArtifactFromPom(const core::Logger& log,
                                                    const std::string& jarFile) {
  log.v(5).info("trying to find pom within jar", "jarFile", jarFile);
  auto zr = ZipReader::Open(jarFile);
  if (!zr) return zr.error();
  int64_t index = -1;
  std::string matched;
  for (int64_t i = 0, n = (*zr)->size(); i < n; ++i) {
    std::string name = (*zr)->name(i);
    if (matchStar(kPomPropertiesGlob, name)) {
      index = i;
      matched = std::move(name);
      break;
    }
  }
  if (index < 0) return core::Error::New("failed to construct artifact from pom properties");

  JavaArtifact a;
  auto onLine = [&a](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto value = [&](size_t prefix) { return std::string(core::TrimSpace(line.substr(prefix))); };
    if (line.starts_with("version=")) {
      a.Version = value(8);
    } else if (line.starts_with("artifactId=")) {
      a.ArtifactId = value(11);
    } else if (line.starts_with("groupId=")) {
      a.GroupId = value(8);
    }
  };
  std::string pending;
  size_t total = 0;
  auto err = (*zr)->read(index, [&](const char* data, size_t n) {
    // A real pom.properties is a few lines; a huge one is an archive bomb, not coordinates.
    if ((total += n) > kMaxPomProperties) {
      return core::Error::New("reading " + matched + " in " + jarFile + ": file too large");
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
      onLine(pending);
      pending.clear();
      chunk.remove_prefix(nl + 1);
    }
    if (pending.size() > kMaxLine) {
      return core::Error::New("reading " + matched + " in " + jarFile + ": line too long");
    }
    return core::Error();
  });
  if (err) return err;
  if (!pending.empty()) onLine(pending);
  log.info("got dep for file", "dep", a.debugString(), "jar", jarFile, "matched file", matched);
  return a;
}

}  // namespace jprov::dependency
