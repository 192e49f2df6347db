// The decompiler pool and the jar artifact job, with the no-op launcher standing in for java.
#include "dependency/decompiler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/process.h"
#include "dependency/jar_artifact.h"
#include "pool_fixture.h"

namespace jprov::dependency {
namespace {

using testing::CapturedLog;
using testing::Exists;
using testing::PoolTest;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::ZipBuilder;

using testing::kDemo;
using testing::Placeholder;

TEST_F(PoolTest, RefusesWhatIsNotItsKindOfArchive) {
  auto p = Pool();
  struct Case {
    std::string path;
    bool into_project;
  } cases[] = {{"lib/a.war", false},
               {"dir.d/jarfile", false},
               {"Lib.JAR", false},
               {"app.tar", true},
               {"dir.war/app", true}};
  for (const auto& c : cases) {
    auto r = c.into_project ? p->DecompileIntoProject(core::Context::Background(), c.path, t_ / "p")
                           : p->Decompile(core::Context::Background(), c.path);
    EXPECT_EQ(r.err.Message(), "unable to treat " + c.path + " as a dependency");
    EXPECT_TRUE(r.artifacts.empty());
  }
  EXPECT_TRUE(Launched().empty());
}

TEST_F(PoolTest, IndexHitCopiesTheJarWithoutDecompiling) {
  std::string jar = CopyFixture("util.jar", "libs/util.jar");
  std::string sha = *FileSha1(jar);
  testing::WriteIndex(t_ / "maven-index.txt", {{std::string(40, '0'), "a:b:jar::1"},
                                               {sha, "com.acme:util:jar::4.1"},
                                               {std::string(40, 'f'), "y:z:jar::1"}});
  auto r = Pool()->Decompile(core::Context::Background(), jar);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.artifacts, (std::vector<JavaArtifact>{{true, "", "com.acme", "util", "4.1", sha}}));
  const std::string dir = M2() + "/com/acme/util/4.1";
  EXPECT_EQ(ReadFile(dir + "/util-4.1.jar"), ReadFile(jar));
  EXPECT_FALSE(Exists(dir + "/util-4.1-sources.jar"));
  EXPECT_TRUE(Launched().empty());
}

TEST_F(PoolTest, PomPropertiesHitDecompilesIntoTheRepositoryLayout) {
  std::string jar = CopyFixture("demo-lib.jar", "libs/demo-lib.jar");
  auto r = Pool()->Decompile(core::Context::Background(), jar);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.artifacts, std::vector<JavaArtifact>{kDemo});
  const std::string dir = M2() + "/org/example/demo/1.2.3";
  EXPECT_EQ(testing::ListFiles(dir),
            (std::vector<std::string>{"demo-1.2.3-sources.jar", "demo-1.2.3.jar"}));
  // The job's scratch directory is gone: nothing but the two jars is left.
  size_t entries = 0;
  // The iterator yields directories as well as files, so even an empty leftover directory would
  // raise the count above two.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 2u);
  EXPECT_EQ(Launched(), std::vector<std::string>{jar});
}

TEST_F(PoolTest, PlaceholderCoordinatesAndASecondRunDoingNothing) {
  std::string jar = CopyFixture("util.jar", "libs/util.jar");
  auto p = Pool();
  auto first = p->Decompile(core::Context::Background(), jar);
  ASSERT_FALSE(first.err) << first.err.Message();
  // Nothing identifies this jar, so it gets the placeholder group and version, and its artifact id
  // comes from the file name.
  EXPECT_EQ(first.artifacts, std::vector<JavaArtifact>{Placeholder("util")});
  const std::string dir = M2() + "/io/trelvane/embededdep/util/0.0.0-SNAPSHOT";
  EXPECT_EQ(testing::ListFiles(dir), (std::vector<std::string>{"util-0.0.0-SNAPSHOT-sources.jar",
                                                               "util-0.0.0-SNAPSHOT.jar"}));

  // The sources jar is there: no decompiler run and no copy of the jar.
  std::filesystem::remove(dir + "/util-0.0.0-SNAPSHOT.jar");
  // An existing sources jar marks the work as done. The plain jar was deleted just before, so its
  // absence afterwards shows that the second run stopped before copying, while it still reports
  // the same artifact.
  auto second = p->Decompile(core::Context::Background(), jar);
  ASSERT_FALSE(second.err) << second.err.Message();
  EXPECT_EQ(second.artifacts, first.artifacts);
  EXPECT_EQ(Launched().size(), 1u);
  EXPECT_FALSE(Exists(dir + "/util-0.0.0-SNAPSHOT.jar"));
}

// Coordinates from a jar become directory names and parts of a pom.xml, so ones that are
// incomplete, leave the repository or hold characters Maven refuses are replaced as a whole: a bad
// version also discards a good group. The request itself still succeeds. The "valid" row shows
// what stays allowed: letters, digits, dot, underscore, hyphen and plus.
TEST_F(PoolTest, IncompleteOrEscapingCoordinatesGetThePlaceholder) {
  struct Case {
    std::string name, props;
    JavaArtifact want;
  } cases[] = {
      {"noversion", "groupId=org.example\nartifactId=demo\n", Placeholder("noversion")},
      {"artifact", "groupId=org\nartifactId=../../../escape\nversion=1\n", Placeholder("artifact")},
      {"version", "groupId=org\nartifactId=x\nversion=..\n", Placeholder("version")},
      {"group", "groupId=../../escape\nartifactId=x\nversion=1\n", Placeholder("group")},
      {"backslash", "groupId=org\nartifactId=a\\b\nversion=1\n", Placeholder("backslash")},
      // Coordinates Maven would refuse in the generated pom.xml.
      {"latin1", "groupId=org.caf\xe9\nartifactId=x\nversion=1\n", Placeholder("latin1")},
      {"blank", "groupId=org example\nartifactId=x\nversion=1\n", Placeholder("blank")},
      {"colon", "groupId=org\nartifactId=x:y\nversion=1\n", Placeholder("colon")},
      {"dollar", "groupId=org\nartifactId=${name}\nversion=1\n", Placeholder("dollar")},
      {"markup", "groupId=org\nartifactId=x\nversion=1<2\n", Placeholder("markup")},
      {"ampersand", "groupId=org\nartifactId=x\nversion=1&2\n", Placeholder("ampersand")},
      {"valid",
       "groupId=org.ex_1\nartifactId=my-lib.core\nversion=2.0.0+build-7\n",
       {false, "", "org.ex_1", "my-lib.core", "2.0.0+build-7", ""}},
      // Dots only make empty directory names: still inside the repository.
      {"dots", "groupId=org...x\nartifactId=y\nversion=1\n", {false, "", "org...x", "y", "1", ""}},
  };
  // One pool serves the whole table, so a jar with bad coordinates must not disturb the ones after
  // it.
  auto p = Pool();
  std::filesystem::create_directories(t_ / "libs");
  for (const auto& c : cases) {
    std::string jar = t_ / ("libs/" + c.name + ".jar");
    // The directories g and a in the entry name just satisfy the search pattern; the coordinates
    // come from the file's contents.
    ZipBuilder().Add("META-INF/maven/g/a/pom.properties", c.props).Write(jar);
    auto r = p->Decompile(core::Context::Background(), jar);
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.Message();
    EXPECT_EQ(r.artifacts, std::vector<JavaArtifact>{c.want}) << c.name;
  }
  // Whatever the coordinates were, files may lie only in the repository, among the input jars or
  // in the launcher's log.
  for (const auto& f : testing::ListFiles(t_.Path())) {
    EXPECT_TRUE(f.starts_with("m2/") || f.starts_with("libs/") || f == "launcher.log") << f;
  }
  // Unchecked, the "artifact" row would lead from m2/org three levels up: to m2, to the temporary
  // tree and then to its parent. That is where "escape" would appear.
  const std::string outside = std::filesystem::path(t_.Path()).parent_path().string();
  EXPECT_FALSE(Exists(outside + "/escape"));
  // "org...x" turns into org///x, which the file system treats as org/x.
  EXPECT_TRUE(Exists(M2() + "/org/x/y/1/y-1.jar"));
}

// Debian's repository holds its jars as links into /usr/share/java: placing a jar (or its
// decompiled sources) there replaces the link, never the system's file behind it.
TEST_F(PoolTest, LinksInTheRepositoryAreReplacedNotWrittenThrough) {
  std::string jar = CopyFixture("util.jar", "libs/util.jar");
  const std::string dir = M2() + "/io/trelvane/embededdep/util/0.0.0-SNAPSHOT";
  std::filesystem::create_directories(dir);
  const std::string system = t_.Write("usr-share-java/util.jar", "the system's jar");
  // The link sits at the very path the jar will be copied to. Opening that path for writing would
  // follow it and overwrite the target, so the target holds a text of its own that would show the
  // change.
  std::filesystem::create_symlink(system, dir + "/util-0.0.0-SNAPSHOT.jar");
  auto r = Pool()->Decompile(core::Context::Background(), jar);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(ReadFile(system), "the system's jar");
  EXPECT_FALSE(std::filesystem::is_symlink(dir + "/util-0.0.0-SNAPSHOT.jar"));
  EXPECT_EQ(ReadFile(dir + "/util-0.0.0-SNAPSHOT.jar"), ReadFile(jar));
}

TEST_F(PoolTest, JarInsideTheRepositoryIsNotCopied) {
  // The Gradle resolver's shape: the jar already lies below the repository root.
  std::string jar = CopyFixture("util.jar", "m2/files/abc/util.jar");
  auto r = Pool()->Decompile(core::Context::Background(), jar);
  ASSERT_FALSE(r.err) << r.err.Message();
  // Being below the repository root is enough to skip the copy, although the jar does not lie in
  // the layout directory. The sources jar is still placed there, apart from the jar.
  const std::string dir = M2() + "/io/trelvane/embededdep/util/0.0.0-SNAPSHOT";
  EXPECT_TRUE(Exists(dir + "/util-0.0.0-SNAPSHOT-sources.jar"));
  EXPECT_FALSE(Exists(dir + "/util-0.0.0-SNAPSHOT.jar"));
}

// With no local repository (no HOME, and Maven could not tell) nothing is placed anywhere: the
// paths would otherwise start at the file-system root.
TEST_F(PoolTest, UnknownRepositoryIsRefused) {
  std::string jar = CopyFixture("util.jar", "libs/util.jar");
  // The options are filled in by hand because this case needs an empty m2_repo. The index file
  // does not exist either, so the jar would get placeholder coordinates.
  DecompilerOpts o;
  o.decompile_tool = t_ / "decompiler.jar";
  o.workers = 1;
  o.m2_repo = "";
  o.maven_index_path = t_ / "maven-index.txt";
  o.java = java_;
  o.limiter = std::make_shared<ProcessLimiter>(1);
  auto p = GetDecompiler(std::move(o));
  ASSERT_TRUE(p.Ok());
  auto r = (*p)->Decompile(core::Context::Background(), jar);
  EXPECT_EQ(r.err.Message(),
            "unable to place " + jar + " in the local Maven repository: the repository is unknown");
  EXPECT_FALSE(Exists("/io/trelvane"));
  EXPECT_TRUE(Launched().empty());
  (*p)->Close();
}

TEST(BaseArtifactTest, FileNamesAndRepositoryPaths) {
  // The settings are shared, not copied into b. Changing s->m2_repo further down therefore changes
  // what b.GetM2Path returns.
  auto s = std::make_shared<JobSettings>();
  s->m2_repo = "/repo";
  BaseArtifact b{"/x/Lib.JAR", s, nullptr, nullptr};
  // Only the exact suffix ".jar" is removed, so "Lib.JAR" keeps its ending.
  EXPECT_EQ(b.GetFileName(), "Lib.JAR");
  b.artifact_path = "/x/util.jar";
  EXPECT_EQ(b.GetFileName(), "util");
  // Unidentified jars get an artifact id Maven accepts, whatever their file name.
  const std::pair<const char*, const char*> ids[] = {
      {"/x/util-1.2_final.jar", "util-1.2_final"},
      {"/x/my lib (1).jar", "my_lib__1_"},
      {"/x/caf\xe9.jar", "caf_"},
      {"/x/a:b<c>.jar", "a_b_c_"},
      {"/x/...jar", "__"},
      {"/x/.jar", "_"},
  };
  // Characters outside the accepted set become one underscore per byte, so "my lib (1)" gives
  // "my_lib__1_". Dots stay inside a name, but "...jar" leaves just "..", which would be a path
  // step and becomes "__". The name ".jar" leaves nothing and gives "_", since an id must not be
  // empty.
  for (const auto& [path, id] : ids) {
    b.artifact_path = path;
    EXPECT_EQ(b.PlaceholderArtifactId(), id) << path;
    JavaArtifact placeholder{false, "", kPlaceholderGroupId, b.PlaceholderArtifactId(),
                             kPlaceholderVersion, ""};
    // The fallback has to pass the coordinate check itself; otherwise a jar with an odd file name
    // would have no usable place.
    EXPECT_TRUE(SafeCoordinates(placeholder)) << path;
  }
  JavaArtifact a{false, "", "org.example", "demo", "1.0", ""};
  EXPECT_EQ(b.GetM2Path(a), "/repo/org/example/demo/1.0");
  // Gradle's file cache: the directory of the jar itself.
  s->m2_repo = "/home/u/.gradle/caches/modules-2/files-2.1";
  b.artifact_path = "/home/u/.gradle/caches/modules-2/files-2.1/g/a/1/abc/a-1.jar";
  // When the root is Gradle's cache, the coordinates play no part in the path: the result is the
  // jar's path without its file name.
  EXPECT_EQ(b.GetM2Path(a), "/home/u/.gradle/caches/modules-2/files-2.1/g/a/1/abc");
}

TEST_F(PoolTest, FailingDecompilerFailsTheRequestWithItsArtifactUnreported) {
  ScopedEnv fail("NOOP_JAVA_FAIL", "util");
  std::string jar = CopyFixture("util.jar", "libs/util.jar");
  auto r = Pool()->Decompile(core::Context::Background(), jar);
  // The decompiler's own words come with the status.
  EXPECT_EQ(r.err.Message(), "failed to decompile file " + jar +
                                 ": exit status 1 - decompiler output: failing on " + jar);
  EXPECT_TRUE(r.artifacts.empty());
}

// A decompiler that fails loudly: the error carries its last lines only, as plain valid text.
TEST_F(PoolTest, FailureQuotesTheDecompilersLastLinesCleaned) {
  // Replaces the launcher before the pool is created. The script writes 40 coloured lines to
  // standard output and one line with the byte 0xFF to standard error, then exits with status 3,
  // so the message has to gather both streams.
  java_ =
      t_.Write("loud-java",
               "#!/bin/sh\n"
               "i=1; while [ $i -le 40 ]; do echo \"\033[31mframe $i\033[0m\"; i=$((i+1)); done\n"
               "printf 'Exception: bad \\377 byte\\n' >&2\n"
               "exit 3\n");
  // The file is run directly through its "#!" line, so its owner needs the execute permission.
  std::filesystem::permissions(java_, std::filesystem::perms::owner_all);
  std::string jar = CopyFixture("util.jar", "libs/util.jar");
  auto r = Pool()->Decompile(core::Context::Background(), jar);
  ASSERT_TRUE(r.err);
  const std::string msg = r.err.Message();
  const std::string head =
      "failed to decompile file " + jar + ": exit status 3 - decompiler output: ";
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // message begins with head. It is an ASSERT because the substr below relies on that length.
  ASSERT_EQ(msg.rfind(head, 0), 0u) << msg;
  std::string want;
  // Ten lines are kept: frames 32 to 40 make nine, and the exception is the tenth. The colour
  // codes are gone, the invalid byte has become U+FFFD, written as EF BF BD, and the final line
  // feed is trimmed.
  for (int i = 32; i <= 40; ++i) want += "frame " + std::to_string(i) + "\n";
  want += "Exception: bad \xEF\xBF\xBD byte";
  EXPECT_EQ(msg.substr(head.size()), want);
}

// The pool's counts: jobs answered of jobs added, library jars identified of those found; each
// step ends complete and never counts past its total.
TEST_F(PoolTest, ProgressCountsEndComplete) {
  std::string war = t_ / "apps/app.war";
  std::filesystem::create_directories(t_ / "apps");
  // The bytes of a real jar go into the war twice under different names, giving two library jars
  // to find and identify.
  std::string util = ReadFile(testing::Fixture("util.jar"));
  testing::ZipBuilder()
      .Add("WEB-INF/lib/a.jar", util)
      .Add("WEB-INF/lib/b.jar", util)
      .Add("WEB-INF/classes/com/x/A.class", "not a class")
      .Add("index.html", "<html/>")
      .Write(war);
  // Progress may be reported from several worker threads, so the mutex guards the map. Both are
  // captured by reference and declared before the pool, so they outlive it.
  std::mutex mu;
  std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> seen;
  DecompilerOpts o;
  o.decompile_tool = t_ / "decompiler.jar";
  o.m2_repo = M2();
  o.java = java_;
  o.limiter = std::make_shared<ProcessLimiter>(2);
  o.progress = [&](const std::string& step, int64_t current, int64_t total) {
    std::lock_guard<std::mutex> lk(mu);
    seen[step].push_back({current, total});
  };
  auto p = GetDecompiler(std::move(o));
  ASSERT_TRUE(p.Ok());
  auto r = (*p)->DecompileIntoProject(core::Context::Background(), war, t_ / "apps/java-project");
  ASSERT_FALSE(r.err) << r.err.Message();
  // Declared after p, so at the end of the test the lock is released before the pool is destroyed.
  // The other order could block a worker that still reports progress.
  std::lock_guard<std::mutex> lk(mu);
  // The explosion, the class directory, two library jars.
  ASSERT_FALSE(seen["decompile"].empty());
  // Looking up a step creates an empty list if it was not reported, so the check for emptiness has
  // to come before back().
  EXPECT_EQ(seen["decompile"].back(), std::make_pair(int64_t{4}, int64_t{4}));
  ASSERT_FALSE(seen["identify"].empty());
  EXPECT_EQ(seen["identify"].back(), std::make_pair(int64_t{2}, int64_t{2}));
  // The total may grow while jobs are being added, so it is not compared between reports. The
  // current count must stay within its own total and must not go back.
  for (const auto& [step, counts] : seen) {
    for (size_t i = 0; i < counts.size(); ++i) {
      EXPECT_LE(counts[i].first, counts[i].second) << step;
      if (i) EXPECT_GE(counts[i].first, counts[i - 1].first) << step;
    }
  }
}

// Many resolver tasks decompiling at once share the bound; each still gets its one result.
TEST_F(PoolTest, ConcurrentDecompilesStayWithinTheProcessBound) {
  // Each launcher run is slowed down so that runs overlap. Seven runs of 0.3 seconds, two at a
  // time, need four rounds, which is at least about 1.2 seconds.
  ScopedEnv slow("NOOP_JAVA_SLEEP", "0.3");
  // Ten workers but two process slots, so the limiter, not the number of workers, has to hold the
  // runs back.
  auto p = Pool(10, std::make_shared<ProcessLimiter>(2));
  constexpr int kJars = 7;
  // Sized before the threads start: each thread writes its own element and the vector does not
  // move, so no lock is needed.
  std::vector<DecompileResult> results(kJars);
  std::vector<std::thread> tasks;
  for (int i = 0; i < kJars; ++i) {
    // The names differ because the placeholder artifact id comes from the file name. With equal
    // names the jars would share one sources jar, and later runs would be skipped.
    std::string jar = CopyFixture("util.jar", "libs/u" + std::to_string(i) + ".jar");
    tasks.emplace_back(
        [&, i, jar] { results[i] = p->Decompile(core::Context::Background(), jar); });
  }
  for (auto& t : tasks) t.join();
  for (int i = 0; i < kJars; ++i) {
    ASSERT_FALSE(results[i].err) << results[i].err.Message();
    EXPECT_EQ(results[i].artifacts,
              std::vector<JavaArtifact>{Placeholder("u" + std::to_string(i))});
  }
  EXPECT_EQ(Launched().size(), static_cast<size_t>(kJars));
  // Equality checks both directions: more than two would break the bound, and fewer would mean
  // that the runs did not overlap at all.
  EXPECT_EQ(testing::PeakRunning(LauncherLog()), 2);
}

TEST_F(PoolTest, WaitingForAProcessSlotFollowsTheCallersContext) {
  auto limiter = std::make_shared<ProcessLimiter>(1);
  auto held = limiter->Acquire(core::Context::Background());
  ASSERT_TRUE(held.Ok());
  auto p = Pool(10, limiter);
  auto [ctx, cancel] =
      core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(200));
  auto r = p->Decompile(ctx, CopyFixture("util.jar", "libs/util.jar"));
  // Tested with core::Is and not by the message, so the error may be wrapped on its way to the
  // caller.
  EXPECT_TRUE(core::Is(r.err, core::DeadlineExceeded())) << r.err.Message();
  EXPECT_TRUE(Launched().empty());
}

TEST(DecompilerBoundTest, SetByTheEnvironmentWithinLimits) {
  // hardware_concurrency may return 0 when the count is unknown, and the clamp turns that into 1.
  // A machine with 16 hardware threads gives 4.
  const int by_cpus = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4);
  struct Case {
    std::optional<std::string> value;
    // Whole decimal numbers from 1 to 64 are taken, and "064" is still 64, not octal. A number
    // outside that range, a sign, a blank, other text or a value too large for an int falls back
    // to the processor count and is not cut to the nearest limit.
    int want;
  } cases[] = {{"3", 3},
               {"1", 1},
               {"64", 64},
               {"064", 64},
               {"65", by_cpus},
               {"0", by_cpus},
               {"-2", by_cpus},
               {"two", by_cpus},
               {" 2", by_cpus},
               {"2 ", by_cpus},
               {"", by_cpus},
               {"99999999999", by_cpus},
               {std::nullopt, by_cpus}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // ScopedEnv can only set a value, so the unset case needs Unsetenv after it. The guard comes
    // first so that its scope covers both branches.
    ScopedEnv env(kDecompilerProcessesEnv, "");
    if (c.value) {
      core::Setenv(kDecompilerProcessesEnv, *c.value);
    } else {
      core::Unsetenv(kDecompilerProcessesEnv);
    }
    EXPECT_EQ(DefaultMaxDecompilerProcesses(), c.want);
  }
}

TEST(JavaLauncherTest, JavaHomeElseThePath) {
  testing::TempTree t;
  // Looked up before the loop changes PATH. The machine may have no java, so the expected value
  // falls back to the bare name, just as the launcher does.
  auto on_path = core::LookPath("java");
  struct Case {
    std::optional<std::string> java_home, path;
    std::string want;
  } cases[] = {
      {"/opt/jdk", std::nullopt, "/opt/jdk/bin/java"},
      {"", std::nullopt, on_path ? *on_path : "java"},
      {std::nullopt, std::nullopt, on_path ? *on_path : "java"},
      {std::nullopt, t.Path(), "java"},  // no java on the path: the bare name
  };
  for (const auto& c : cases) {
    ScopedEnv home("JAVA_HOME", "");
    if (c.java_home) {
      core::Setenv("JAVA_HOME", *c.java_home);
    } else {
      core::Unsetenv("JAVA_HOME");
    }
    // The optional keeps the guard alive past the if statement, so the changed PATH still holds
    // when JavaLauncher is called and ends with this pass of the loop.
    std::optional<ScopedEnv> path;
    if (c.path) path.emplace("PATH", *c.path);
    EXPECT_EQ(JavaLauncher(), c.want);
  }
}

TEST_F(PoolTest, ZeroWorkersMeansTen) {
  // Declared before the pool, so the log is still there when the pool is destroyed.
  CapturedLog log;
  auto p = Pool(0, {}, log.Log());
  p->Close();
  // Each worker logs one line as it stops, so the number of lines gives the number of workers.
  // Counting right after Close works because Close waits for them.
  EXPECT_EQ(log.Count("shutting down worker"), 10);
  // A closed pool answers with an error at once. Without that the caller would wait for a worker
  // that no longer exists.
  auto r = p->Decompile(core::Context::Background(), CopyFixture("util.jar", "libs/util.jar"));
  EXPECT_EQ(r.err.Message(), "decompiler pool is closed");
  p->Close();  // again: nothing
}

}  // namespace
}  // namespace jprov::dependency
