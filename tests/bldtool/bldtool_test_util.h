// Helpers shared by the build-tool tests: captured log lines and fixture paths.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/log.h"
#include "core/test_util.h"

namespace jprov::bldtool::testing {

using core::testing::ReadFile;
using core::testing::TempTree;

using core::testing::ScopedEnv;

// A logger whose lines can be read back.
class LogCapture {
 public:
  explicit LogCapture(int level = 5) : file_(std::tmpfile()) {
    sink_ = std::make_shared<core::LogSink>(file_, level);
  }
  ~LogCapture() {
    if (file_) std::fclose(file_);
  }
  core::Logger Logger() const { return core::Logger(sink_); }
  std::string Text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  FILE* file_;
  std::shared_ptr<core::LogSink> sink_;
};

// <source>/tests/fixtures/maven/<rel> of the source tree this test was built from.
inline std::string MavenFixture(const std::string& rel) {
  return std::string(JPROV_TEST_SOURCE_DIR) + "/tests/fixtures/maven/" + rel;
}

}  // namespace jprov::bldtool::testing
