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
using testing::exists;
using testing::PoolTest;
using testing::readFile;
using testing::ScopedEnv;
using testing::ZipBuilder;

using testing::kDemo;
using testing::placeholder;

TEST_F(PoolTest, RefusesWhatIsNotItsKindOfArchive) {
  auto p = pool();
  struct Case {
    std::string path;
    bool intoProject;
  } cases[] = {{"lib/a.war", false},
               {"dir.d/jarfile", false},
               {"Lib.JAR", false},
               {"app.tar", true},
               {"dir.war/app", true}};
  for (const auto& c : cases) {
    auto r = c.intoProject ? p->DecompileIntoProject(core::Context::Background(), c.path, t_ / "p")
                           : p->Decompile(core::Context::Background(), c.path);
    EXPECT_EQ(r.err.message(), "unable to treat " + c.path + " as a dependency");
    EXPECT_TRUE(r.artifacts.empty());
  }
  EXPECT_TRUE(launched().empty());
}

TEST_F(PoolTest, IndexHitCopiesTheJarWithoutDecompiling) {
  std::string jar = copyFixture("util.jar", "libs/util.jar");
  std::string sha = *fileSha1(jar);
  testing::writeIndex(t_ / "maven-index.txt", {{std::string(40, '0'), "a:b:jar::1"},
                                               {sha, "com.acme:util:jar::4.1"},
                                               {std::string(40, 'f'), "y:z:jar::1"}});
  auto r = pool()->Decompile(core::Context::Background(), jar);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.artifacts, (std::vector<JavaArtifact>{{true, "", "com.acme", "util", "4.1", sha}}));
  const std::string dir = m2() + "/com/acme/util/4.1";
  EXPECT_EQ(readFile(dir + "/util-4.1.jar"), readFile(jar));
  EXPECT_FALSE(exists(dir + "/util-4.1-sources.jar"));
  EXPECT_TRUE(launched().empty());
}

TEST_F(PoolTest, PomPropertiesHitDecompilesIntoTheRepositoryLayout) {
  std::string jar = copyFixture("demo-lib.jar", "libs/demo-lib.jar");
  auto r = pool()->Decompile(core::Context::Background(), jar);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.artifacts, std::vector<JavaArtifact>{kDemo});
  const std::string dir = m2() + "/org/example/demo/1.2.3";
  EXPECT_EQ(testing::listFiles(dir),
            (std::vector<std::string>{"demo-1.2.3-sources.jar", "demo-1.2.3.jar"}));
  // The job's scratch directory is gone: nothing but the two jars is left.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 2u);
  EXPECT_EQ(launched(), std::vector<std::string>{jar});
}

TEST_F(PoolTest, PlaceholderCoordinatesAndASecondRunDoingNothing) {
  std::string jar = copyFixture("util.jar", "libs/util.jar");
  auto p = pool();
  auto first = p->Decompile(core::Context::Background(), jar);
  ASSERT_FALSE(first.err) << first.err.message();
  EXPECT_EQ(first.artifacts, std::vector<JavaArtifact>{placeholder("util")});
  const std::string dir = m2() + "/io/trelvane/embededdep/util/0.0.0-SNAPSHOT";
  EXPECT_EQ(testing::listFiles(dir), (std::vector<std::string>{"util-0.0.0-SNAPSHOT-sources.jar",
                                                               "util-0.0.0-SNAPSHOT.jar"}));

  // The sources jar is there: no decompiler run and no copy of the jar.
  std::filesystem::remove(dir + "/util-0.0.0-SNAPSHOT.jar");
  auto second = p->Decompile(core::Context::Background(), jar);
  ASSERT_FALSE(second.err) << second.err.message();
  EXPECT_EQ(second.artifacts, first.artifacts);
  EXPECT_EQ(launched().size(), 1u);
  EXPECT_FALSE(exists(dir + "/util-0.0.0-SNAPSHOT.jar"));
}

TEST_F(PoolTest, IncompleteOrEscapingCoordinatesGetThePlaceholder) {
  struct Case {
    std::string name, props;
    JavaArtifact want;
  } cases[] = {
      {"noversion", "groupId=org.example\nartifactId=demo\n", placeholder("noversion")},
      {"artifact", "groupId=org\nartifactId=../../../escape\nversion=1\n", placeholder("artifact")},
      {"version", "groupId=org\nartifactId=x\nversion=..\n", placeholder("version")},
      {"group", "groupId=../../escape\nartifactId=x\nversion=1\n", placeholder("group")},
      {"backslash", "groupId=org\nartifactId=a\\b\nversion=1\n", placeholder("backslash")},
      // Coordinates Maven would refuse in the generated pom.xml.
      {"latin1", "groupId=org.caf\xe9\nartifactId=x\nversion=1\n", placeholder("latin1")},
      {"blank", "groupId=org example\nartifactId=x\nversion=1\n", placeholder("blank")},
      {"colon", "groupId=org\nartifactId=x:y\nversion=1\n", placeholder("colon")},
      {"dollar", "groupId=org\nartifactId=${name}\nversion=1\n", placeholder("dollar")},
      {"markup", "groupId=org\nartifactId=x\nversion=1<2\n", placeholder("markup")},
      {"ampersand", "groupId=org\nartifactId=x\nversion=1&2\n", placeholder("ampersand")},
      {"valid",
       "groupId=org.ex_1\nartifactId=my-lib.core\nversion=2.0.0+build-7\n",
       {false, "", "org.ex_1", "my-lib.core", "2.0.0+build-7", ""}},
      // Dots only make empty directory names: still inside the repository.
      {"dots", "groupId=org...x\nartifactId=y\nversion=1\n", {false, "", "org...x", "y", "1", ""}},
  };
  auto p = pool();
  std::filesystem::create_directories(t_ / "libs");
  for (const auto& c : cases) {
    std::string jar = t_ / ("libs/" + c.name + ".jar");
    ZipBuilder().add("META-INF/maven/g/a/pom.properties", c.props).write(jar);
    auto r = p->Decompile(core::Context::Background(), jar);
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.message();
    EXPECT_EQ(r.artifacts, std::vector<JavaArtifact>{c.want}) << c.name;
  }
  for (const auto& f : testing::listFiles(t_.path())) {
    EXPECT_TRUE(f.starts_with("m2/") || f.starts_with("libs/") || f == "launcher.log") << f;
  }
  const std::string outside = std::filesystem::path(t_.path()).parent_path().string();
  EXPECT_FALSE(exists(outside + "/escape"));
  EXPECT_TRUE(exists(m2() + "/org/x/y/1/y-1.jar"));
}

// Debian's repository holds its jars as links into /usr/share/java: placing a jar (or its
// decompiled sources) there replaces the link, never the system's file behind it.
TEST_F(PoolTest, LinksInTheRepositoryAreReplacedNotWrittenThrough) {
  std::string jar = copyFixture("util.jar", "libs/util.jar");
  const std::string dir = m2() + "/io/trelvane/embededdep/util/0.0.0-SNAPSHOT";
  std::filesystem::create_directories(dir);
  const std::string system = t_.write("usr-share-java/util.jar", "the system's jar");
  std::filesystem::create_symlink(system, dir + "/util-0.0.0-SNAPSHOT.jar");
  auto r = pool()->Decompile(core::Context::Background(), jar);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(readFile(system), "the system's jar");
  EXPECT_FALSE(std::filesystem::is_symlink(dir + "/util-0.0.0-SNAPSHOT.jar"));
  EXPECT_EQ(readFile(dir + "/util-0.0.0-SNAPSHOT.jar"), readFile(jar));
}

TEST_F(PoolTest, JarInsideTheRepositoryIsNotCopied) {
  // The Gradle resolver's shape: the jar already lies below the repository root.
  std::string jar = copyFixture("util.jar", "m2/files/abc/util.jar");
  auto r = pool()->Decompile(core::Context::Background(), jar);
  ASSERT_FALSE(r.err) << r.err.message();
  const std::string dir = m2() + "/io/trelvane/embededdep/util/0.0.0-SNAPSHOT";
  EXPECT_TRUE(exists(dir + "/util-0.0.0-SNAPSHOT-sources.jar"));
  EXPECT_FALSE(exists(dir + "/util-0.0.0-SNAPSHOT.jar"));
}

// With no local repository (no HOME, and Maven could not tell) nothing is placed anywhere: the
// paths would otherwise start at the file-system root.
TEST_F(PoolTest, UnknownRepositoryIsRefused) {
  std::string jar = copyFixture("util.jar", "libs/util.jar");
  DecompilerOpts o;
  o.DecompileTool = t_ / "decompiler.jar";
  o.workers = 1;
  o.m2Repo = "";
  o.mavenIndexPath = t_ / "maven-index.txt";
  o.java = java_;
  o.limiter = std::make_shared<ProcessLimiter>(1);
  auto p = getDecompiler(std::move(o));
  ASSERT_TRUE(p.ok());
  auto r = (*p)->Decompile(core::Context::Background(), jar);
  EXPECT_EQ(r.err.message(),
            "unable to place " + jar + " in the local Maven repository: the repository is unknown");
  EXPECT_FALSE(exists("/io/trelvane"));
  EXPECT_TRUE(launched().empty());
  (*p)->Close();
}

TEST(BaseArtifactTest, FileNamesAndRepositoryPaths) {
  auto s = std::make_shared<jobSettings>();
  s->m2Repo = "/repo";
  baseArtifact b{"/x/Lib.JAR", s, nullptr, nullptr};
  EXPECT_EQ(b.getFileName(), "Lib.JAR");
  b.artifactPath = "/x/util.jar";
  EXPECT_EQ(b.getFileName(), "util");
  // Unidentified jars get an artifact id Maven accepts, whatever their file name.
  const std::pair<const char*, const char*> ids[] = {
      {"/x/util-1.2_final.jar", "util-1.2_final"},
      {"/x/my lib (1).jar", "my_lib__1_"},
      {"/x/caf\xe9.jar", "caf_"},
      {"/x/a:b<c>.jar", "a_b_c_"},
      {"/x/...jar", "__"},
      {"/x/.jar", "_"},
  };
  for (const auto& [path, id] : ids) {
    b.artifactPath = path;
    EXPECT_EQ(b.placeholderArtifactId(), id) << path;
    JavaArtifact placeholder{false, "", PlaceholderGroupId, b.placeholderArtifactId(),
                             PlaceholderVersion, ""};
    EXPECT_TRUE(safeCoordinates(placeholder)) << path;
  }
  JavaArtifact a{false, "", "org.example", "demo", "1.0", ""};
  EXPECT_EQ(b.getM2Path(a), "/repo/org/example/demo/1.0");
  // Gradle's file cache: the directory of the jar itself.
  s->m2Repo = "/home/u/.gradle/caches/modules-2/files-2.1";
  b.artifactPath = "/home/u/.gradle/caches/modules-2/files-2.1/g/a/1/abc/a-1.jar";
  EXPECT_EQ(b.getM2Path(a), "/home/u/.gradle/caches/modules-2/files-2.1/g/a/1/abc");
}

TEST_F(PoolTest, FailingDecompilerFailsTheRequestWithItsArtifactUnreported) {
  ScopedEnv fail("NOOP_JAVA_FAIL", "util");
  std::string jar = copyFixture("util.jar", "libs/util.jar");
  auto r = pool()->Decompile(core::Context::Background(), jar);
  // The decompiler's own words come with the status.
  EXPECT_EQ(r.err.message(), "failed to decompile file " + jar +
                                 ": exit status 1 - decompiler output: failing on " + jar);
  EXPECT_TRUE(r.artifacts.empty());
}

// A decompiler that fails loudly: the error carries its last lines only, as plain valid text.
TEST_F(PoolTest, FailureQuotesTheDecompilersLastLinesCleaned) {
  java_ =
      t_.write("loud-java",
               "#!/bin/sh\n"
               "i=1; while [ $i -le 40 ]; do echo \"\033[31mframe $i\033[0m\"; i=$((i+1)); done\n"
               "printf 'Exception: bad \\377 byte\\n' >&2\n"
               "exit 3\n");
  std::filesystem::permissions(java_, std::filesystem::perms::owner_all);
  std::string jar = copyFixture("util.jar", "libs/util.jar");
  auto r = pool()->Decompile(core::Context::Background(), jar);
  ASSERT_TRUE(r.err);
  const std::string msg = r.err.message();
  const std::string head =
      "failed to decompile file " + jar + ": exit status 3 - decompiler output: ";
  ASSERT_EQ(msg.rfind(head, 0), 0u) << msg;
  std::string want;
  for (int i = 32; i <= 40; ++i) want += "frame " + std::to_string(i) + "\n";
  want += "Exception: bad \xEF\xBF\xBD byte";
  EXPECT_EQ(msg.substr(head.size()), want);
}

// The pool's counts: jobs answered of jobs added, library jars identified of those found; each
// step ends complete and never counts past its total.
TEST_F(PoolTest, ProgressCountsEndComplete) {
  std::string war = t_ / "apps/app.war";
  std::filesystem::create_directories(t_ / "apps");
  std::string util = readFile(testing::fixture("util.jar"));
  testing::ZipBuilder()
      .add("WEB-INF/lib/a.jar", util)
      .add("WEB-INF/lib/b.jar", util)
      .add("WEB-INF/classes/com/x/A.class", "not a class")
      .add("index.html", "<html/>")
      .write(war);
  std::mutex mu;
  std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> seen;
  DecompilerOpts o;
  o.DecompileTool = t_ / "decompiler.jar";
  o.m2Repo = m2();
  o.java = java_;
  o.limiter = std::make_shared<ProcessLimiter>(2);
  o.progress = [&](const std::string& step, int64_t current, int64_t total) {
    std::lock_guard<std::mutex> lk(mu);
    seen[step].push_back({current, total});
  };
  auto p = getDecompiler(std::move(o));
  ASSERT_TRUE(p.ok());
  auto r = (*p)->DecompileIntoProject(core::Context::Background(), war, t_ / "apps/java-project");
  ASSERT_FALSE(r.err) << r.err.message();
  std::lock_guard<std::mutex> lk(mu);
  // The explosion, the class directory, two library jars.
  ASSERT_FALSE(seen["decompile"].empty());
  EXPECT_EQ(seen["decompile"].back(), std::make_pair(int64_t{4}, int64_t{4}));
  ASSERT_FALSE(seen["identify"].empty());
  EXPECT_EQ(seen["identify"].back(), std::make_pair(int64_t{2}, int64_t{2}));
  for (const auto& [step, counts] : seen) {
    for (size_t i = 0; i < counts.size(); ++i) {
      EXPECT_LE(counts[i].first, counts[i].second) << step;
      if (i) EXPECT_GE(counts[i].first, counts[i - 1].first) << step;
    }
  }
}

// Many resolver tasks decompiling at once share the bound; each still gets its one result.
TEST_F(PoolTest, ConcurrentDecompilesStayWithinTheProcessBound) {
  ScopedEnv slow("NOOP_JAVA_SLEEP", "0.3");
  auto p = pool(10, std::make_shared<ProcessLimiter>(2));
  constexpr int kJars = 7;
  std::vector<DecompileResult> results(kJars);
  std::vector<std::thread> tasks;
  for (int i = 0; i < kJars; ++i) {
    std::string jar = copyFixture("util.jar", "libs/u" + std::to_string(i) + ".jar");
    tasks.emplace_back(
        [&, i, jar] { results[i] = p->Decompile(core::Context::Background(), jar); });
  }
  for (auto& t : tasks) t.join();
  for (int i = 0; i < kJars; ++i) {
    ASSERT_FALSE(results[i].err) << results[i].err.message();
    EXPECT_EQ(results[i].artifacts,
              std::vector<JavaArtifact>{placeholder("u" + std::to_string(i))});
  }
  EXPECT_EQ(launched().size(), static_cast<size_t>(kJars));
  EXPECT_EQ(testing::peakRunning(launcherLog()), 2);
}

TEST_F(PoolTest, WaitingForAProcessSlotFollowsTheCallersContext) {
  auto limiter = std::make_shared<ProcessLimiter>(1);
  auto held = limiter->acquire(core::Context::Background());
  ASSERT_TRUE(held.ok());
  auto p = pool(10, limiter);
  auto [ctx, cancel] =
      core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(200));
  auto r = p->Decompile(ctx, copyFixture("util.jar", "libs/util.jar"));
  EXPECT_TRUE(core::is(r.err, core::DeadlineExceeded())) << r.err.message();
  EXPECT_TRUE(launched().empty());
}

TEST(DecompilerBoundTest, SetByTheEnvironmentWithinLimits) {
  const int byCpus = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4);
  struct Case {
    std::optional<std::string> value;
    int want;
  } cases[] = {{"3", 3},
               {"1", 1},
               {"64", 64},
               {"064", 64},
               {"65", byCpus},
               {"0", byCpus},
               {"-2", byCpus},
               {"two", byCpus},
               {" 2", byCpus},
               {"2 ", byCpus},
               {"", byCpus},
               {"99999999999", byCpus},
               {std::nullopt, byCpus}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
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
  auto onPath = core::LookPath("java");
  struct Case {
    std::optional<std::string> javaHome, path;
    std::string want;
  } cases[] = {
      {"/opt/jdk", std::nullopt, "/opt/jdk/bin/java"},
      {"", std::nullopt, onPath ? *onPath : "java"},
      {std::nullopt, std::nullopt, onPath ? *onPath : "java"},
      {std::nullopt, t.path(), "java"},  // no java on the path: the bare name
  };
  for (const auto& c : cases) {
    ScopedEnv home("JAVA_HOME", "");
    if (c.javaHome) {
      core::Setenv("JAVA_HOME", *c.javaHome);
    } else {
      core::Unsetenv("JAVA_HOME");
    }
    std::optional<ScopedEnv> path;
    if (c.path) path.emplace("PATH", *c.path);
    EXPECT_EQ(javaLauncher(), c.want);
  }
}

TEST_F(PoolTest, ZeroWorkersMeansTen) {
  CapturedLog log;
  auto p = pool(0, {}, log.log());
  p->Close();
  EXPECT_EQ(log.count("shutting down worker"), 10);
  auto r = p->Decompile(core::Context::Background(), copyFixture("util.jar", "libs/util.jar"));
  EXPECT_EQ(r.err.message(), "decompiler pool is closed");
  p->Close();  // again: nothing
}

}  // namespace
}  // namespace jprov::dependency
