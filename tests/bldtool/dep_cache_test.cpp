#include "bldtool/dep_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "bldtool_test_util.h"

namespace jprov::bldtool {
namespace {

using ::testing::HasSubstr;
using testing::LogCapture;
using testing::TempTree;

DepMap mapWith(const std::string& name) {
  auto m = std::make_shared<provider::DAGByFile>();
  provider::DepDAGItem item;
  item.Dep.Name = name;
  (*m)["file:///p/pom.xml"].push_back(item);
  return m;
}

TEST(GetHash, DigestsAndErrors) {
  TempTree t;
  auto pom = t.write("pom.xml", "abc");
  auto h = getHash(pom);
  ASSERT_TRUE(h.ok());
  // SHA-256("abc"), raw bytes.
  const unsigned char want[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(h.value(), std::string(reinterpret_cast<const char*>(want), sizeof want));

  auto missing = getHash(t / "nothing.xml");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.value(), "");

  auto notDir = getHash(pom + "/pom.xml");
  ASSERT_FALSE(notDir.ok());
  EXPECT_EQ(notDir.error().message(), "unable to open the pom file " + pom + "/pom.xml - open " +
                                          pom + "/pom.xml: not a directory");

  auto dir = getHash(t.path());
  ASSERT_FALSE(dir.ok());
  EXPECT_THAT(dir.error().message(),
              HasSubstr("unable to copy file to hash " + t.path() + " - read " + t.path()));
}

TEST(DepCache, HitMissAndEdit) {
  TempTree t;
  auto pom = t.write("pom.xml", "<project/>");
  depCache cache(pom, core::Logger());
  auto ctx = core::Context::Background();
  DepMap hit;
  depCache::MissLock miss;

  auto first = cache.useCache(ctx, &hit, &miss);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first.value());
  auto stored = mapWith("a.b");
  ASSERT_FALSE(cache.setCachedDeps(std::move(miss), stored, core::Error()));

  auto second = cache.useCache(ctx, &hit, &miss);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second.value());
  EXPECT_EQ(hit.get(), stored.get());  // the same map, not a copy

  t.write("pom.xml", "<project><!-- edited --></project>");
  auto third = cache.useCache(ctx, &hit, &miss);
  ASSERT_TRUE(third.ok());
  EXPECT_FALSE(third.value());
  miss.release();
}

TEST(DepCache, FailedComputationIsForgotten) {
  TempTree t;
  auto pom = t.write("pom.xml", "<project/>");
  depCache cache(pom, core::Logger());
  auto ctx = core::Context::Background();
  DepMap hit;
  depCache::MissLock miss;
  ASSERT_FALSE(cache.useCache(ctx, &hit, &miss).value());
  auto err = cache.setCachedDeps(std::move(miss), nullptr, core::Error::New("mvn failed"));
  EXPECT_EQ(err.message(), "mvn failed");
  // Not blocked, and not answered from the cache.
  auto again = cache.useCache(ctx, &hit, &miss);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.value());
  miss.release();
}

TEST(DepCache, MissingBuildFileHasEmptyDigest) {
  TempTree t;
  depCache cache(t / "pom.xml", core::Logger());
  auto ctx = core::Context::Background();
  DepMap hit;
  depCache::MissLock miss;
  ASSERT_FALSE(cache.useCache(ctx, &hit, &miss).value());
  ASSERT_FALSE(cache.setCachedDeps(std::move(miss), mapWith("x"), core::Error()));
  EXPECT_TRUE(cache.useCache(ctx, &hit, &miss).value());
}

TEST(DepCache, DigestErrorsAreLoggedAndReturnedWithoutLocking) {
  TempTree t;
  auto file = t.write("file", "x");
  LogCapture logs;
  depCache cache(file + "/pom.xml", logs.logger());
  auto ctx = core::Context::Background();
  DepMap hit;
  depCache::MissLock miss;
  for (int i = 0; i < 2; ++i) {  // a held lock would block the second round
    auto r = cache.useCache(ctx, &hit, &miss);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr("unable to open the pom file"));
  }
  EXPECT_THAT(logs.text(), HasSubstr("unable to generate hash from pom file"));
}

TEST(DepCache, StoreDigestErrorReleasesTheLock) {
  TempTree t;
  auto pom = t.write("pom.xml", "<project/>");
  LogCapture logs;
  depCache cache(pom, logs.logger());
  auto ctx = core::Context::Background();
  DepMap hit;
  depCache::MissLock miss;
  ASSERT_FALSE(cache.useCache(ctx, &hit, &miss).value());
  // The build file turns into something that cannot be read during the computation.
  std::filesystem::remove(pom);
  std::filesystem::create_directory(pom);
  auto err = cache.setCachedDeps(std::move(miss), mapWith("x"), core::Error());
  EXPECT_THAT(err.message(), HasSubstr("unable to copy file to hash"));
  EXPECT_THAT(logs.text(), HasSubstr("unable to generate hash from pom file"));
  std::filesystem::remove(pom);
  t.write("pom.xml", "<project/>");
  auto r = cache.useCache(ctx, &hit, &miss);  // not blocked, nothing stored
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value());
  miss.release();
}

TEST(DepCache, ConcurrentMissComputesOnce) {
  TempTree t;
  auto pom = t.write("pom.xml", "<project/>");
  depCache cache(pom, core::Logger());
  auto ctx = core::Context::Background();
  std::atomic<int> computed{0};
  auto stored = mapWith("a.b");
  std::vector<DepMap> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      DepMap hit;
      depCache::MissLock miss;
      auto r = cache.useCache(ctx, &hit, &miss);
      if (!r.ok()) return;
      if (r.value()) {
        got[i] = hit;
        return;
      }
      ++computed;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      (void)cache.setCachedDeps(std::move(miss), stored, core::Error());
      got[i] = stored;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(computed.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g.get(), stored.get());
}

TEST(DepCache, WaitingForTheLockEndsWithTheContext) {
  TempTree t;
  auto pom = t.write("pom.xml", "<project/>");
  depCache cache(pom, core::Logger());
  DepMap hit;
  depCache::MissLock miss;
  ASSERT_FALSE(cache.useCache(core::Context::Background(), &hit, &miss).value());  // held
  auto [ctx, cancel] =
      core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(50));
  depCache::MissLock second;
  auto r = cache.useCache(ctx, &hit, &second);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::is(r.error(), core::DeadlineExceeded()));
  EXPECT_FALSE(second.held());
  miss.release();
}

// The lock is a token: a computation that throws, or a caller that returns early, still lets the
// next caller in instead of leaving it blocked for ever.
TEST(DepCache, LockIsReleasedOnEveryPath) {
  TempTree t;
  auto pom = t.write("pom.xml", "<project/>");
  depCache cache(pom, core::Logger());
  auto ctx = core::Context::Background();
  DepMap hit;
  auto compute = [&] {
    depCache::MissLock miss;
    ASSERT_FALSE(cache.useCache(ctx, &hit, &miss).value());
    ASSERT_TRUE(miss.held());
    throw std::runtime_error("boom");
  };
  EXPECT_THROW(compute(), std::runtime_error);
  auto [limited, cancel] = core::WithTimeout(ctx, std::chrono::seconds(5));
  depCache::MissLock miss;
  auto r = cache.useCache(limited, &hit, &miss);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r.value());
  depCache::MissLock moved = std::move(miss);
  EXPECT_FALSE(miss.held());
  EXPECT_TRUE(moved.held());
}

}  // namespace
}  // namespace jprov::bldtool
