// A decompiler pool over a temporary repository, run with the no-op launcher in place of java.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>

#include "core/log.h"
#include "dep_test_util.h"
#include "dependency/decompiler.h"

namespace jprov::dependency::testing {

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(t_.Path().empty());
    std::filesystem::create_directories(t_ / "tmp");
    std::filesystem::create_directories(t_ / "m2");
  }

  std::shared_ptr<Decompiler> Pool(int workers = 10, std::shared_ptr<ProcessLimiter> limiter = {},
                                   const core::Logger& log = core::Logger()) {
    DecompilerOpts o;
    o.decompile_tool = t_ / "decompiler.jar";
    o.log = log;
    o.workers = workers;
    o.m2_repo = M2();
    o.maven_index_path = t_ / "maven-index.txt";
    o.java = java_;
    o.limiter = limiter ? limiter : std::make_shared<ProcessLimiter>(4);
    auto p = GetDecompiler(std::move(o));
    EXPECT_TRUE(p.Ok());
    return *p;
  }

  std::string M2() const { return t_ / "m2"; }
  std::string LauncherLog() const { return t_ / "launcher.log"; }
  std::vector<std::string> Launched() const { return LauncherSources(LauncherLog()); }
  // Files left in the explosion directory's parent (TMPDIR).
  std::vector<std::string> TmpLeft() const { return ListFiles(t_ / "tmp"); }

  // A copy of a built fixture under a new name.
  std::string CopyFixture(const std::string& name, const std::string& rel) {
    std::string p = t_ / rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::filesystem::copy_file(Fixture(name), p, std::filesystem::copy_options::overwrite_existing);
    return p;
  }

  TempTree t_;
  std::string java_ = NoopJava();
  ScopedEnv launcher_log_{"NOOP_JAVA_LOG", t_ / "launcher.log"};
  ScopedEnv tmp_dir_{"TMPDIR", t_ / "tmp"};
};

// A logger writing into a temporary file, for tests that look at log lines.
class CapturedLog {
 public:
  CapturedLog() : f_(std::tmpfile()), log_(std::make_shared<core::LogSink>(f_, 6)) {}
  ~CapturedLog() { std::fclose(f_); }
  const core::Logger& Log() const { return log_; }
  std::string Text() const {
    std::fflush(f_);
    std::rewind(f_);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) s.append(buf, n);
    return s;
  }
  int Count(const std::string& needle) const {
    std::string s = Text();
    int n = 0;
    for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  FILE* f_;
  core::Logger log_;
};

}  // namespace jprov::dependency::testing
