// Following the language server's log: a file that appears late, grows, is replaced or
// truncated; which lines reach our log at which level; one follower per process.
#include "java/log_follower.h"

#include <cstdio>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "java/ls_test_util.h"
#include "java/provider.h"

namespace jprov::java {
namespace {

using testing::Eventually;
using testing::LogCapture;
using testing::TempTree;

// Collects delivered lines.
struct Lines {
  std::mutex m;
  std::vector<std::string> got;
  FileFollower::LineFunc Func() {
    return [this](std::string_view l) {
      std::lock_guard<std::mutex> lk(m);
      got.emplace_back(l);
    };
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard<std::mutex> lk(m);
    return got;
  }
  bool WaitFor(const std::vector<std::string>& want) {
    return Eventually([&] { return Snapshot() == want; });
  }
};

void Append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

TEST(FileFollower, WaitsForDirectoryAndFileThenFollowsGrowth) {
  TempTree tmp;
  const std::string path = tmp / "ws/.metadata/.log";
  Lines lines;
  auto f = FileFollower::Start(path, lines.Func());
  ASSERT_TRUE(f.Ok()) << f.Error().Message();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::filesystem::create_directories(tmp / "ws/.metadata");
  Append(path, "first\nsecond\npart");
  ASSERT_TRUE(lines.WaitFor({"first", "second"})) << lines.Snapshot().size();
  Append(path, "ial line\r\n\n" + std::string(200000, 'x') + "\n");
  EXPECT_TRUE(lines.WaitFor({"first", "second", "partial line\r", "", std::string(200000, 'x')}));
}

TEST(FileFollower, StartsOverWhenReplacedOrTruncated) {
  TempTree tmp;
  const std::string path = tmp.Write("log/.log", "old 1\n");
  Lines lines;
  auto f = FileFollower::Start(path, lines.Func());
  ASSERT_TRUE(f.Ok());
  ASSERT_TRUE(lines.WaitFor({"old 1"}));

  // Replaced by a new file moved over it.
  tmp.Write("log/.log.new", "new 1\n");
  ASSERT_EQ(std::rename((tmp / "log/.log.new").c_str(), path.c_str()), 0);
  ASSERT_TRUE(lines.WaitFor({"old 1", "new 1"}));

  // Removed and written again.
  std::filesystem::remove(path);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Append(path, "again 1\n");
  ASSERT_TRUE(lines.WaitFor({"old 1", "new 1", "again 1"}));

  // Truncated and written from the top.
  std::ofstream(path, std::ios::trunc | std::ios::binary) << "t\n";
  EXPECT_TRUE(lines.WaitFor({"old 1", "new 1", "again 1", "t"}));
}

TEST(FileFollower, WholeDirectoryRemovedAndRecreated) {
  TempTree tmp;
  const std::string path = tmp.Write("ws/.metadata/.log", "a\n");
  Lines lines;
  auto f = FileFollower::Start(path, lines.Func());
  ASSERT_TRUE(f.Ok());
  ASSERT_TRUE(lines.WaitFor({"a"}));
  std::filesystem::remove_all(tmp / "ws");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  tmp.Write("ws/.metadata/.log", "b\n");
  EXPECT_TRUE(lines.WaitFor({"a", "b"}));
}

TEST(FollowLanguageServerLog, MarkerLinesAtLevel5EveryLineAt7) {
  const std::string content =
      "!ENTRY org.eclipse.jdt.ls.core 1 0 2024-01-01\n"
      "!MESSAGE TRELVANE_LOG rule entry loaded\n"
      "plain line\n";
  struct Case {
    int level;
    std::vector<std::string> copied, not_copied;
    bool announced;
  } cases[] = {
      {5, {"TRELVANE_LOG rule entry loaded"}, {"plain line", "!ENTRY"}, false},
      {7, {"TRELVANE_LOG rule entry loaded", "plain line", "!ENTRY"}, {}, true},
  };
  for (const auto& c : cases) {
    TempTree tmp;
    tmp.Write("ws/.metadata/.log", content);
    LogCapture log(c.level);
    auto f = FollowLanguageServerLog(tmp / "ws", log.Logger(), c.level);
    ASSERT_NE(f, nullptr);
    for (const auto& l : c.copied) {
      EXPECT_TRUE(Eventually([&] { return log.Has(l); })) << c.level << ": " << l;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const auto& l : c.not_copied) EXPECT_FALSE(log.Has(l)) << c.level << ": " << l;
    EXPECT_EQ(log.Has("following full JDTLS log"), c.announced) << c.level;
    EXPECT_TRUE(log.Has("msg=\"language server log\""));
  }
}

TEST(FollowLanguageServerLog, StartedOncePerProvider) {
  TempTree tmp;
  LogCapture log(5);
  JavaProvider p(log.Logger(), "java", 10, 5, provider::Config{}, false);
  p.StartLogFollower(tmp / "first", log.Logger());
  p.StartLogFollower(tmp / "second", log.Logger());
  tmp.Write("second/.metadata/.log", "TRELVANE_LOG from second\n");
  tmp.Write("first/.metadata/.log", "TRELVANE_LOG from first\n");
  EXPECT_TRUE(Eventually([&] { return log.Has("from first"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(log.Has("from second"));
}

}  // namespace
}  // namespace jprov::java
