// Helpers shared by the core tests.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/fs.h"
#include "core/log.h"

namespace jprov::core::testing {

// A fresh directory removed with everything in it at the end of the test.
class TempTree {
 public:
  TempTree() {
    auto d = MkdirTemp("", "jprov-core-test-*");
    if (d.Ok()) path_ = std::filesystem::canonical(d.Value()).string();
  }
  ~TempTree() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes a file (creating parents) and sets its mode.
  std::string Write(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
    std::string p = *this / rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline mode_t ModeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Changes entries of the provider-wide environment table for one test (children inherit them),
// and puts back what was there before, in reverse order.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets each entry: ScopedEnv env{{"HOME", home}, {"PATH", path}}.
  ScopedEnv(std::initializer_list<std::pair<std::string, std::string>> entries) {
    for (const auto& [k, v] : entries) Set(k, v);
  }
  // Sets one entry: ScopedEnv env("HOME", home).
  ScopedEnv(const std::string& key, const std::string& value) { Set(key, value); }
  // Only remembers the entries, which the test then changes as it likes:
  // ScopedEnv env{"PATH", "HOME"}.
  ScopedEnv(std::initializer_list<const char*> keys) {
    for (const char* k : keys) saved_.emplace_back(k, core::LookupEnv(k));
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        core::Setenv(it->first, *it->second);
      } else {
        core::Unsetenv(it->first);
      }
    }
  }
  void Set(const std::string& key, const std::string& value) {
    saved_.emplace_back(key, core::LookupEnv(key));
    core::Setenv(key, value);
  }
  void Unset(const std::string& key) {
    saved_.emplace_back(key, core::LookupEnv(key));
    core::Unsetenv(key);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A logger at a given level whose lines are kept in a temporary file.
class LogCapture {
 public:
  explicit LogCapture(int level = 9) : file_(std::tmpfile()) {
    sink_ = std::make_shared<core::LogSink>(file_, level);
  }
  ~LogCapture() { std::fclose(file_); }
  core::Logger Logger() const { return core::Logger(sink_); }
  std::string Text() const {
    std::fflush(file_);
    std::string out;
    std::FILE* f = std::fopen(("/proc/self/fd/" + std::to_string(fileno(file_))).c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
  }
  bool Has(const std::string& needle) const { return Text().find(needle) != std::string::npos; }
  size_t Count(const std::string& needle) const {
    std::string t = Text();
    size_t n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  std::FILE* file_;
  std::shared_ptr<core::LogSink> sink_;
};

}  // namespace jprov::core::testing
