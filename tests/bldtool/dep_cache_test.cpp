/*
 * Checks a cache that keeps a dependency map for a build file and answers from it while the file's
 * digest stays the same. A round starts with UseCache: true fills the hit map, false hands the
 * caller a MissLock, which goes to SetCachedDeps with the result or is released. A held lock makes
 * other callers wait, so a later UseCache call serves as the probe for whether it was let go. The
 * build files are real files in a temporary tree, so editing, removing or replacing them drives
 * the digest changes and errors.
 */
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

DepMap MapWith(const std::string& name) {
  auto m = std::make_shared<provider::DAGByFile>();
  provider::DepDAGItem item;
  item.dep.name = name;
  (*m)["file:///p/pom.xml"].push_back(item);
  return m;
}

TEST(GetHash, DigestsAndErrors) {
  TempTree t;
  auto pom = t.Write("pom.xml", "abc");
  auto h = GetHash(pom);
  ASSERT_TRUE(h.Ok());
  // SHA-256("abc"), raw bytes.
  const unsigned char want[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  // The length is passed explicitly because the digest contains a zero byte (after 0xf2), where a
  // plain C string would end.
  EXPECT_EQ(h.Value(), std::string(reinterpret_cast<const char*>(want), sizeof want));

  // A missing file is no error but has the empty digest, unlike a path that cannot be opened for
  // another reason.
  auto missing = GetHash(t / "nothing.xml");
  ASSERT_TRUE(missing.Ok());
  EXPECT_EQ(missing.Value(), "");

  // pom is a regular file, so using it as a directory fails with "not a directory" rather than "no
  // such file".
  auto not_dir = GetHash(pom + "/pom.xml");
  ASSERT_FALSE(not_dir.Ok());
  EXPECT_EQ(not_dir.Error().Message(), "unable to open the pom file " + pom + "/pom.xml - open " +
                                          pom + "/pom.xml: not a directory");

  // A directory can be opened but not read, which gives the copy error instead of the open error.
  auto dir = GetHash(t.Path());
  ASSERT_FALSE(dir.Ok());
  EXPECT_THAT(dir.Error().Message(),
              HasSubstr("unable to copy file to hash " + t.Path() + " - read " + t.Path()));
}

TEST(DepCache, HitMissAndEdit) {
  TempTree t;
  auto pom = t.Write("pom.xml", "<project/>");
  DepCache cache(pom, core::Logger());
  auto ctx = core::Context::Background();
  DepMap hit;
  DepCache::MissLock miss;

  auto first = cache.UseCache(ctx, &hit, &miss);
  ASSERT_TRUE(first.Ok());
  EXPECT_FALSE(first.Value());
  auto stored = MapWith("a.b");
  // The empty core::Error reports a successful computation. Moving miss in gives the lock up;
  // otherwise the next UseCache, whose context has no deadline, would wait for ever.
  ASSERT_FALSE(cache.SetCachedDeps(std::move(miss), stored, core::Error()));

  auto second = cache.UseCache(ctx, &hit, &miss);
  ASSERT_TRUE(second.Ok());
  EXPECT_TRUE(second.Value());
  EXPECT_EQ(hit.get(), stored.get());  // the same map, not a copy

  t.Write("pom.xml", "<project><!-- edited --></project>");
  auto third = cache.UseCache(ctx, &hit, &miss);
  ASSERT_TRUE(third.Ok());
  EXPECT_FALSE(third.Value());
  miss.Release();
}

TEST(DepCache, FailedComputationIsForgotten) {
  TempTree t;
  auto pom = t.Write("pom.xml", "<project/>");
  DepCache cache(pom, core::Logger());
  auto ctx = core::Context::Background();
  DepMap hit;
  DepCache::MissLock miss;
  ASSERT_FALSE(cache.UseCache(ctx, &hit, &miss).Value());
  // The computation's own error comes back to the caller, and the null map that goes with it is
  // not stored.
  auto err = cache.SetCachedDeps(std::move(miss), nullptr, core::Error::New("mvn failed"));
  EXPECT_EQ(err.Message(), "mvn failed");
  // Not blocked, and not answered from the cache.
  auto again = cache.UseCache(ctx, &hit, &miss);
  ASSERT_TRUE(again.Ok());
  EXPECT_FALSE(again.Value());
  miss.Release();
}

TEST(DepCache, MissingBuildFileHasEmptyDigest) {
  TempTree t;
  DepCache cache(t / "pom.xml", core::Logger());
  auto ctx = core::Context::Background();
  DepMap hit;
  DepCache::MissLock miss;
  ASSERT_FALSE(cache.UseCache(ctx, &hit, &miss).Value());
  ASSERT_FALSE(cache.SetCachedDeps(std::move(miss), MapWith("x"), core::Error()));
  // The digest is empty at lookup and at store, so the two match and a project without a build
  // file still gets hits.
  EXPECT_TRUE(cache.UseCache(ctx, &hit, &miss).Value());
}

TEST(DepCache, DigestErrorsAreLoggedAndReturnedWithoutLocking) {
  TempTree t;
  auto file = t.Write("file", "x");
  LogCapture logs;
  DepCache cache(file + "/pom.xml", logs.Logger());
  auto ctx = core::Context::Background();
  DepMap hit;
  DepCache::MissLock miss;
  for (int i = 0; i < 2; ++i) {  // a held lock would block the second round
    auto r = cache.UseCache(ctx, &hit, &miss);
    ASSERT_FALSE(r.Ok());
    EXPECT_THAT(r.Error().Message(), HasSubstr("unable to open the pom file"));
  }
  EXPECT_THAT(logs.Text(), HasSubstr("unable to generate hash from pom file"));
}

TEST(DepCache, StoreDigestErrorReleasesTheLock) {
  TempTree t;
  auto pom = t.Write("pom.xml", "<project/>");
  LogCapture logs;
  DepCache cache(pom, logs.Logger());
  auto ctx = core::Context::Background();
  DepMap hit;
  DepCache::MissLock miss;
  ASSERT_FALSE(cache.UseCache(ctx, &hit, &miss).Value());
  // The build file turns into something that cannot be read during the computation.
  std::filesystem::remove(pom);
  // SetCachedDeps takes the digest again when storing; a directory in the file's place makes that
  // second digest fail.
  std::filesystem::create_directory(pom);
  auto err = cache.SetCachedDeps(std::move(miss), MapWith("x"), core::Error());
  EXPECT_THAT(err.Message(), HasSubstr("unable to copy file to hash"));
  EXPECT_THAT(logs.Text(), HasSubstr("unable to generate hash from pom file"));
  std::filesystem::remove(pom);
  // The content is the same as at the start, so a map stored under the earlier digest would show
  // up here as a hit.
  t.Write("pom.xml", "<project/>");
  auto r = cache.UseCache(ctx, &hit, &miss);  // not blocked, nothing stored
  ASSERT_TRUE(r.Ok());
  EXPECT_FALSE(r.Value());
  miss.Release();
}

TEST(DepCache, ConcurrentMissComputesOnce) {
  TempTree t;
  auto pom = t.Write("pom.xml", "<project/>");
  DepCache cache(pom, core::Logger());
  auto ctx = core::Context::Background();
  std::atomic<int> computed{0};
  auto stored = MapWith("a.b");
  std::vector<DepMap> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      DepMap hit;
      DepCache::MissLock miss;
      auto r = cache.UseCache(ctx, &hit, &miss);
      if (!r.Ok()) return;
      if (r.Value()) {
        got[i] = hit;
        return;
      }
      ++computed;
      // Holds the lock long enough for the other threads to reach UseCache while the computation
      // is still running.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      (void)cache.SetCachedDeps(std::move(miss), stored, core::Error());
      got[i] = stored;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(computed.load(), 1);
  // Three threads waited and got the hit, one computed; all four must end with the same map
  // object.
  for (const auto& g : got) EXPECT_EQ(g.get(), stored.get());
}

TEST(DepCache, WaitingForTheLockEndsWithTheContext) {
  TempTree t;
  auto pom = t.Write("pom.xml", "<project/>");
  DepCache cache(pom, core::Logger());
  DepMap hit;
  DepCache::MissLock miss;
  ASSERT_FALSE(cache.UseCache(core::Context::Background(), &hit, &miss).Value());  // held
  auto [ctx, cancel] =
      core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(50));
  DepCache::MissLock second;
  auto r = cache.UseCache(ctx, &hit, &second);
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(core::Is(r.Error(), core::DeadlineExceeded()));
  // A wait that ends by deadline hands out no lock, so second has nothing to release while miss
  // still owns it.
  EXPECT_FALSE(second.Held());
  miss.Release();
}

// The lock is a token: a computation that throws, or a caller that returns early, still lets the
// next caller in instead of leaving it blocked for ever.
TEST(DepCache, LockIsReleasedOnEveryPath) {
  TempTree t;
  auto pom = t.Write("pom.xml", "<project/>");
  DepCache cache(pom, core::Logger());
  auto ctx = core::Context::Background();
  DepMap hit;
  auto compute = [&] {
    DepCache::MissLock miss;
    ASSERT_FALSE(cache.UseCache(ctx, &hit, &miss).Value());
    ASSERT_TRUE(miss.Held());
    // Unwinding destroys the local miss, and that alone has to free the lock.
    throw std::runtime_error("boom");
  };
  EXPECT_THROW(compute(), std::runtime_error);
  // The time limit turns a lock that was left held into a failed check instead of a test that
  // hangs.
  auto [limited, cancel] = core::WithTimeout(ctx, std::chrono::seconds(5));
  DepCache::MissLock miss;
  auto r = cache.UseCache(limited, &hit, &miss);
  ASSERT_TRUE(r.Ok()) << r.Error().Message();
  EXPECT_FALSE(r.Value());
  DepCache::MissLock moved = std::move(miss);
  // Moving transfers ownership, so the lock has one holder and is released once.
  EXPECT_FALSE(miss.Held());
  EXPECT_TRUE(moved.Held());
}

}  // namespace
}  // namespace jprov::bldtool
