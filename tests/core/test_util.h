// Helpers shared by the core tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/fs.h"

namespace jprov::core::testing {

// A fresh directory removed with everything in it at the end of the test.
class TempTree {
 public:
  TempTree() {
    auto d = MkdirTemp("", "jprov-core-test-*");
    if (d.ok()) path_ = std::filesystem::canonical(d.value()).string();
  }
  ~TempTree() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes a file (creating parents) and sets its mode.
  std::string write(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
    std::string p = *this / rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace jprov::core::testing
