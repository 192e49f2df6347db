// Directories named after their owner process: below a tree (a local repository) only the
// scratch of ended owners goes; live owners', unowned and deeper-than-asked ones stay.
#include "core/owned_dirs.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/test_util.h"

namespace jprov::core {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempTree;

int EndedPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(OwnedDirs, PatternNamesThisProcess) {
  const std::string self = std::to_string(::getpid());
  EXPECT_EQ(OwnedDirPattern("explode-", "app-"), "explode-" + self + "-app-*");
  EXPECT_EQ(OwnedDirPattern("decompile-"), "decompile-" + self + "-*");
  EXPECT_EQ(OwnedDirOwner("explode-42-app-x1", "explode-"), 42);
  EXPECT_EQ(OwnedDirOwner("explode-app-x1", "explode-"), -1);  // older name: owner unknown
  EXPECT_EQ(OwnedDirOwner("decompile-42-x", "explode-"), -1);
}

TEST(OwnedDirs, StaleScratchBelowATreeOnly) {
  TempTree t;
  const std::string dead = std::to_string(EndedPid());
  const std::string self = std::to_string(::getpid());
  auto dir = [&](const std::string& rel) {
    fs::create_directories(t / rel);
    t.Write(rel + "/x-sources.jar", "partial");
    return t / rel;
  };
  const std::string stale = dir("org/acme/lib/1.0/decompile-" + dead + "-aaa");
  const std::string stale_shallow = dir("decompile-" + dead + "-top");
  const std::string live = dir("org/acme/lib/1.0/decompile-" + self + "-bbb");
  const std::string unowned = dir("org/acme/lib/1.0/decompile-ccc");
  const std::string too_deep = dir("a/b/c/d/e/f/decompile-" + dead + "-deep");
  // A link to a stale-looking directory elsewhere is neither followed nor removed.
  TempTree other;
  fs::create_directories(other / ("decompile-" + dead + "-linked"));
  fs::create_directory_symlink(other.Path(), t / "org/link");

  LogCapture log;
  auto removed = RemoveStaleOwnedDirsBelow(t.Path(), "decompile-", "decompiler scratch directory",
                                           5, log.Logger());
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> want{stale, stale_shallow};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  for (const auto& kept : {live, unowned, too_deep}) EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_TRUE(fs::exists(other / ("decompile-" + dead + "-linked")));
  EXPECT_TRUE(fs::exists(t / "org/acme/lib/1.0"));
  EXPECT_TRUE(
      log.Has("msg=\"removed the decompiler scratch directory of a provider that has ended\""));

  // A missing root is nothing to clean.
  EXPECT_TRUE(RemoveStaleOwnedDirsBelow(t / "missing", "decompile-", "x", 5, log.Logger()).empty());
}

}  // namespace
}  // namespace jprov::core
