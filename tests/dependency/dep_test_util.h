// Helpers of the dependency tests: temporary trees, zip archives written with libzip (for the
// malformed and generated archives the fixtures cannot hold), Maven index files, and the paths
// of the built fixtures and decompiler doubles.
#pragma once

#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/fs.h"
#include "core/test_util.h"
#include "dependency/artifact.h"
#include "dependency/jar_artifact.h"

namespace jprov::dependency {
// Readable artifacts in test failures.
inline void PrintTo(const JavaArtifact& a, std::ostream* os) { *os << a.DebugString(); }
}  // namespace jprov::dependency

namespace jprov::dependency::testing {

namespace fs = std::filesystem;

// An identified artifact, and the placeholder an unidentified jar gets.
inline const JavaArtifact kDemo{false, "", "org.example", "demo", "1.2.3", ""};
inline JavaArtifact Placeholder(const std::string& name) {
  return JavaArtifact{false, "", kPlaceholderGroupId, name, kPlaceholderVersion, ""};
}

// A fresh directory removed with everything in it at the end of the test.
class TempTree {
 public:
  TempTree() {
    auto d = core::MkdirTemp("", "jprov-dep-test-*");
    if (d.Ok()) path_ = fs::canonical(d.Value()).string();
  }
  ~TempTree() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  std::string Write(const std::string& rel, const std::string& content) const {
    std::string p = *this / rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool Exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Every file below root, relative to it, sorted.
inline std::vector<std::string> ListFiles(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Entries by name, written in insertion order; a name ending in "/" is a directory entry.
class ZipBuilder {
 public:
  ZipBuilder& Add(std::string name, std::string content = "") {
    entries_.emplace_back(std::move(name), std::move(content));
    return *this;
  }
  ZipBuilder& AddFile(std::string name, const std::string& path) {
    return Add(std::move(name), ReadFile(path));
  }
  // Writes the archive; false on a libzip failure.
  bool Write(const std::string& path) const {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) return false;
    for (const auto& [name, content] : entries_) {
      if (!name.empty() && name.back() == '/') {
        if (zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8) < 0) return zip_discard(za), false;
        continue;
      }
      // libzip does not free an empty buffer it was given to free.
      void* copy = content.empty() ? nullptr : std::malloc(content.size());
      if (copy) std::memcpy(copy, content.data(), content.size());
      zip_source_t* src = zip_source_buffer(za, copy, content.size(), copy ? 1 : 0);
      if (!src || zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
        if (src) zip_source_free(src);
        zip_discard(za);
        return false;
      }
    }
    return zip_close(za) == 0;
  }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// A Maven index: a header line, then "sha value" lines sorted by key.
inline void WriteIndex(
    const std::string& path, std::map<std::string, std::string> entries,
    const std::string& header = "# maven index: sha1 group:artifact:type:classifier:version") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << header << "\n";
  for (const auto& [k, v] : entries) out << k << " " << v << "\n";
}

// Built fixtures (tests/dependency/fixtures/build-fixtures.sh).
inline std::string Fixture(const std::string& name) {
  return std::string(DEP_FIXTURES) + "/" + name;
}
// The no-op launcher that stands in for `java -jar <decompiler>`.
inline std::string NoopJava() { return std::string(NOOP_JAVA_HOME) + "/bin/java"; }
// The decompiler double backed by procyon; empty when it was not built.
inline std::string DecompilerDouble() {
  std::string p = DECOMPILER_DOUBLE_JAR;
  return !p.empty() && Exists(p) ? p : "";
}

using core::testing::ScopedEnv;

// Largest number of runs of the no-op launcher alive at once, from its start/end log.
inline int PeakRunning(const std::string& log_path) {
  std::istringstream in(ReadFile(log_path));
  std::string word, rest;
  int running = 0, peak = 0;
  while (in >> word) {
    std::getline(in, rest);
    if (word == "start") peak = std::max(peak, ++running);
    if (word == "end") --running;
  }
  return peak;
}

// Sources the no-op launcher was run on, in order.
inline std::vector<std::string> LauncherSources(const std::string& log_path) {
  std::istringstream in(ReadFile(log_path));
  std::string word, pid, rest;
  std::vector<std::string> out;
  while (in >> word) {
    if (word == "start") {
      in >> pid;
      std::getline(in, rest);
      out.push_back(rest.empty() ? rest : rest.substr(1));
    } else {
      std::getline(in, rest);
    }
  }
  return out;
}

}  // namespace jprov::dependency::testing
