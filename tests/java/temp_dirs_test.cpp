// Trust-store directories named after their provider, and the removal of those whose provider
// has ended.
#include "java/temp_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/fs.h"
#include "core/test_util.h"

namespace jprov::java {
namespace {

namespace fs = std::filesystem;
using core::testing::LogCapture;
using core::testing::TempTree;

// The id of a process that has ended (and been reaped).
int EndedPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(TrustStoreDirs, NamesCarryTheOwner) {
  EXPECT_EQ(TrustStoreDirPattern(), "trelvane-truststore-" + std::to_string(::getpid()) + "-*");
  struct Case {
    std::string name;
    int want;
  } cases[] = {
      {"trelvane-truststore-1234-5678", 1234},
      {"trelvane-truststore-1-x", 1},
      {"trelvane-truststore-123456", -1},     // an older provider's name: owner unknown
      {"trelvane-truststore--12-x", -1},
      {"trelvane-truststore-12a-x", -1},
      {"trelvane-truststore-0-x", -1},
      {"trelvane-truststore-12345678901-x", -1},
      {"explode-app-1234-x", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(TrustStoreDirOwner(c.name), c.want) << c.name;
}

TEST(TrustStoreDirs, OnlyThoseOfEndedProvidersAreRemoved) {
  TempTree tmp;
  int dead = EndedPid();
  const std::string self = std::to_string(::getpid());
  auto mk = [&](const std::string& name) {
    fs::create_directories(fs::path(tmp.Path()) / name);
    std::ofstream(fs::path(tmp.Path()) / name / "truststore.jks") << "store";
    return tmp / name;
  };
  std::string stale = mk("trelvane-truststore-" + std::to_string(dead) + "-aaaa");
  std::string own = mk("trelvane-truststore-" + self + "-bbbb");
  std::string live = mk("trelvane-truststore-1-cccc");  // init: runs, started long before
  std::string legacy = mk("trelvane-truststore-dddd");  // no owner in the name: kept
  // The id of this process, but the directory is older than the process: the id was reused.
  std::string reused = mk("trelvane-truststore-" + std::to_string(::getppid()) + "-eeee");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};  // changed in 1970
  ASSERT_EQ(::utimensat(AT_FDCWD, reused.c_str(), times, 0), 0);
  std::ofstream(tmp / ("trelvane-truststore-" + std::to_string(dead) + "-file")) << "not a dir";

  LogCapture log;
  auto removed = RemoveStaleTrustStores(tmp.Path(), log.Logger());
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> want = {stale, reused};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  for (const auto& p : {own, live, legacy}) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(log.Has("msg=\"removed the trust store directory of a provider that has ended\""));
  EXPECT_TRUE(log.Has("pid=" + std::to_string(dead)));

  RemoveOwnTrustStores(tmp.Path());
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(legacy));
}

}  // namespace
}  // namespace jprov::java
