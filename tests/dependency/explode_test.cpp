// Explosion of jar, war and ear archives into a project, with the no-op launcher for java.
#include "dependency/explode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "pool_fixture.h"

namespace jprov::dependency {
namespace {

using testing::Exists;
using testing::ListFiles;
using testing::PoolTest;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::ZipBuilder;

using Files = std::vector<std::string>;

using testing::kDemo;
using testing::Placeholder;

// The project made from the fixture war (the manifest is skipped).
const Files kWarProject{
    "pom.xml",
    "src/main/java/com/example/web/HelloPage.java",
    "src/main/webapp/WEB-INF/web.xml",
    "src/main/webapp/css/site.css",
    "src/main/webapp/index.html",
};

class ExplodeTest : public PoolTest {
 protected:
  DecompileResult Into(const std::string& archive, const std::string& project, int workers = 10) {
    return Pool(workers)->DecompileIntoProject(core::Context::Background(), archive, project);
  }
};

TEST_F(ExplodeTest, WarLayout) {
  std::string war = CopyFixture("app.war", "apps/app.war");
  std::string project = t_ / "apps/java-project";
  auto r = Into(war, project);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.artifacts, (std::vector<JavaArtifact>{Placeholder("util"), kDemo}));
  EXPECT_EQ(ListFiles(project), kWarProject);
  EXPECT_EQ(ReadFile(project + "/pom.xml"),
            ReadFile(std::string(DEP_FIXTURE_SOURCES) +
                     "/webroot/META-INF/maven/com.example/web/pom.xml"));
  EXPECT_EQ(ReadFile(project + "/src/main/java/com/example/web/HelloPage.java"),
            "// decompiled from com/example/web/HelloPage.class\n");
  // One class-directory run and one run per library jar; the libraries are in the repository.
  auto runs = Launched();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_TRUE(Exists(M2() + "/org/example/demo/1.2.3/demo-1.2.3-sources.jar"));
  EXPECT_TRUE(Exists(M2() + "/io/trelvane/embededdep/util/0.0.0-SNAPSHOT/util-0.0.0-SNAPSHOT.jar"));
  // The explosion directory is gone once the request is over.
  EXPECT_EQ(TmpLeft(), Files{});
}

// Where the project lives does not change the rules: they look below the project directory.
TEST_F(ExplodeTest, RulesIgnoreTheProjectsOwnPath) {
  for (std::string parent :
       {"var/lib/apps", "library", "classes", "WEB-INF", "src/main/java/x", "css-js-images"}) {
    std::string war = CopyFixture("app.war", parent + "/shop.war");
    std::string project = t_ / (parent + "/java-project");
    auto r = Into(war, project);
    ASSERT_FALSE(r.err) << parent << ": " << r.err.Message();
    EXPECT_EQ(ListFiles(project), kWarProject) << parent;
    EXPECT_EQ(r.artifacts.size(), 2u) << parent;
  }
}

TEST_F(ExplodeTest, EarLayoutWithModuleAndLibrary) {
  std::string ear = CopyFixture("app.ear", "apps/app.ear");
  std::string project = t_ / "apps/java-project";
  auto r = Into(ear, project);
  ASSERT_FALSE(r.err) << r.err.Message();
  // util.jar twice (the war's and the ear's); both jobs answer, the second finds the sources.
  EXPECT_EQ(r.artifacts,
            (std::vector<JavaArtifact>{Placeholder("util"), Placeholder("util"), kDemo}));
  Files want = kWarProject;
  want.insert(want.begin(), "META-INF/application.xml");
  EXPECT_EQ(ListFiles(project), want);
  EXPECT_EQ(Launched().size(), 3u);  // classes, demo-lib.jar, util.jar once
  EXPECT_EQ(TmpLeft(), Files{});
}

TEST_F(ExplodeTest, JarLayoutDecompilesEachTopDirectoryOnce) {
  std::string jar = t_ / "apps/tool.jar";
  std::filesystem::create_directories(t_ / "apps");
  ZipBuilder()
      .Add("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n")
      .Add("META-INF/maven/g/tool/pom.xml", "<project/>")
      .Add("com/example/A.class", "a")
      .Add("com/example/B.class", "b")
      .Add("com/example/messages.properties", "k=v")
      .Add("org/other/C.class", "c")
      .Write(jar);
  std::string project = t_ / "apps/java-project";
  auto r = Into(jar, project);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.artifacts.empty());
  EXPECT_EQ(ListFiles(project),
            (Files{"META-INF/MANIFEST.MF", "com/example/messages.properties", "pom.xml",
                   "src/main/java/com/example/A.java", "src/main/java/com/example/B.java",
                   "src/main/java/org/other/C.java"}));
  auto runs = Launched();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[0].ends_with("/com") && runs[1].ends_with("/org")) << runs[0] << " " << runs[1];
}

TEST_F(ExplodeTest, WarEntriesByRule) {
  std::string war = t_ / "apps/site.war";
  std::filesystem::create_directories(t_ / "apps");
  ZipBuilder()
      .Add("index.jsp", "<%= 1 %>")
      .Add("images/logo.png", "png")
      .Add("about.xhtml", "<html/>")
      .Add("WEB-INF/lib/json.jar", ReadFile(testing::Fixture("util.jar")))
      .Add("META-INF/context.xml", "<Context/>")
      .Add("notes/readme.txt", "hello")
      .Write(war);
  std::string project = t_ / "apps/java-project";
  auto r = Into(war, project);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.artifacts, std::vector<JavaArtifact>{Placeholder("json")});
  EXPECT_EQ(ListFiles(project),
            (Files{"notes/readme.txt", "src/main/webapp/about.xhtml",
                   "src/main/webapp/images/logo.png", "src/main/webapp/index.jsp"}));
}

TEST_F(ExplodeTest, TwoFailingLibraryJarsAreJoined) {
  ScopedEnv fail("NOOP_JAVA_FAIL", "bad");
  std::string util = ReadFile(testing::Fixture("util.jar"));
  std::string war = t_ / "apps/app.war";
  std::filesystem::create_directories(t_ / "apps");
  ZipBuilder()
      .Add("WEB-INF/lib/bad1.jar", util)
      .Add("WEB-INF/lib/bad2.jar", util)
      .Add("WEB-INF/lib/good.jar", util)
      .Add("index.html", "<html/>")
      .Write(war);
  auto r = Into(war, t_ / "apps/java-project");
  ASSERT_TRUE(r.err);
  auto errs = r.err.Joined();
  ASSERT_EQ(errs.size(), 2u) << r.err.Message();
  std::vector<std::string> msgs{errs[0].Message(), errs[1].Message()};
  std::sort(msgs.begin(), msgs.end());
  for (const char* bad : {"bad1", "bad2"}) {
    const std::string tail = std::string("/WEB-INF/lib/") + bad + ".jar";
    const std::string& m = bad[3] == '1' ? msgs[0] : msgs[1];
    EXPECT_NE(m.find(tail + ": exit status 1 - decompiler output: failing on "), std::string::npos)
        << m;
    EXPECT_TRUE(m.ends_with(tail)) << m;
  }
  EXPECT_EQ(r.err.Message(), errs[0].Message() + "\n" + errs[1].Message());
  // Every job's artifact comes back, unsorted.
  std::vector<std::string> ids;
  for (const auto& a : r.artifacts) ids.push_back(a.artifact_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"bad1", "bad2", "good"}));
}

TEST_F(ExplodeTest, EarWithAWarBelowTheTopLevel) {
  std::string ear = t_ / "apps/app.ear";
  std::filesystem::create_directories(t_ / "apps");
  ZipBuilder()
      .Add("web.war", ReadFile(testing::Fixture("app.war")))
      .Add("lib/other.war", ReadFile(testing::Fixture("app.war")))
      .Add("lib/util.jar", ReadFile(testing::Fixture("util.jar")))
      .Write(ear);
  std::string project = t_ / "apps/java-project";
  auto p = Pool();
  auto r = p->DecompileIntoProject(core::Context::Background(), ear, project);
  // The ear job is the request's first job: its error ends the request at once.
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Message().starts_with("unable to treat ")) << r.err.Message();
  EXPECT_TRUE(r.err.Message().ends_with("/lib/other.war as a dependency")) << r.err.Message();
  // The jobs it did queue (web.war, lib/util.jar) carry on.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((ListFiles(project) != kWarProject || Launched().size() < 3) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ListFiles(project), kWarProject);
  EXPECT_EQ(Launched().size(), 3u);
}

// Only a .jar directly inside a "lib" directory is a library; "lib" anywhere else in a path is
// an ordinary name, and its entry is laid out like any other.
TEST_F(ExplodeTest, OnlyJarsInALibDirectoryAreLibraries) {
  std::filesystem::create_directories(t_ / "apps");
  const std::string util = ReadFile(testing::Fixture("util.jar"));
  struct Case {
    std::string archive;
    ZipBuilder zip;
    Files want;  // the project's files
    std::vector<JavaArtifact> artifacts;
  };
  std::vector<Case> cases;
  cases.push_back({"tags.war",
                   ZipBuilder()
                       .Add("WEB-INF/tags/library.tld", "<taglib/>")
                       .Add("WEB-INF/lib/readme.txt", "not a jar")
                       .Add("WEB-INF/lib/json.jar", util)
                       .Add("index.html", "<html/>"),
                   {"src/main/webapp/WEB-INF/lib/readme.txt",
                    "src/main/webapp/WEB-INF/tags/library.tld", "src/main/webapp/index.html"},
                   {Placeholder("json")}});
  cases.push_back({"static.war",
                   ZipBuilder().Add("static/lib/jquery.js", "$").Add("libs/notes.txt", "n"),
                   {"libs/notes.txt", "src/main/webapp/static/lib/jquery.js"},
                   {}});
  cases.push_back({"app.jar",
                   ZipBuilder()
                       .Add("static/lib/jquery.js", "$")
                       .Add("com/acme/lib/Util.class", "x")
                       .Add("BOOT-INF/lib/json.jar", util),
                   {"src/main/java/com/acme/lib/Util.java", "static/lib/jquery.js"},
                   {Placeholder("json")}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.archive);
    std::string archive = t_ / ("apps/" + c.archive);
    ASSERT_TRUE(c.zip.Write(archive));
    std::string project = t_ / ("apps/project-" + c.archive);
    auto r = Into(archive, project);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.artifacts, c.artifacts);
    Files got;
    for (const auto& f : ListFiles(project))
      if (f != "pom.xml") got.push_back(f);
    EXPECT_EQ(got, c.want);
  }
}

// Entries that would leave the explosion directory fail the job before anything is written;
// archives that are not zips fail it with the reader's error.
TEST_F(ExplodeTest, HostileAndCorruptArchives) {
  std::filesystem::create_directories(t_ / "apps/deep");
  struct Case {
    std::string name;
    ZipBuilder zip;
    std::string raw, err;
  } cases[] = {
      {"dotdot.war", ZipBuilder().Add("index.html", "x").Add("../../escape.txt", "x"), "",
       "unsafe entry name \"../../escape.txt\""},
      {"abs.ear", ZipBuilder().Add("a.txt", "x").Add("/tmp/jprov-escape.txt", "x"), "",
       "unsafe entry name \"/tmp/jprov-escape.txt\""},
      {"inner.jar", ZipBuilder().Add("com/A.class", "x").Add("com/../../../escape.txt", "x"), "",
       "unsafe entry name"},
      {"corrupt.war", ZipBuilder(), "PK\x03\x04 garbage that is not an archive",
       "unable to open archive"},
  };
  for (auto& c : cases) {
    std::string archive = t_ / ("apps/deep/" + c.name);
    if (c.raw.empty()) {
      ASSERT_TRUE(c.zip.Write(archive));
    } else {
      t_.Write("apps/deep/" + c.name, c.raw);
    }
    std::string project = t_ / "apps/deep/java-project";
    auto r = Into(archive, project);
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_NE(r.err.Message().find(c.err), std::string::npos) << c.name << ": " << r.err.Message();
    EXPECT_FALSE(Exists(project + "/index.html")) << c.name;
    EXPECT_FALSE(Exists(t_ / "apps/escape.txt")) << c.name;
    EXPECT_FALSE(Exists(t_ / "escape.txt")) << c.name;
    EXPECT_FALSE(Exists("/tmp/jprov-escape.txt")) << c.name;
    EXPECT_EQ(TmpLeft(), Files{}) << c.name;
  }
}

// A nested library whose own pom.properties tries to leave the repository stays inside it.
TEST_F(ExplodeTest, LibraryCoordinatesCannotLeaveTheRepository) {
  std::string evil = t_ / "evil.jar";
  ZipBuilder()
      .Add("META-INF/maven/x/y/pom.properties",
           "groupId=..\nartifactId=../../../../escape\nversion=1\n")
      .Write(evil);
  std::string war = t_ / "apps/app.war";
  std::filesystem::create_directories(t_ / "apps");
  ZipBuilder().AddFile("WEB-INF/lib/evil.jar", evil).Write(war);
  auto r = Into(war, t_ / "apps/java-project");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.artifacts, std::vector<JavaArtifact>{Placeholder("evil")});
  for (const auto& f : ListFiles(t_.Path())) {
    EXPECT_TRUE(f.starts_with("m2/io/trelvane/embededdep/evil/") || f.starts_with("apps/") ||
                f == "evil.jar" || f == "launcher.log")
        << f;
  }
}

TEST_F(ExplodeTest, ExplosionDirectoriesAreUniqueAndRemoved) {
  std::string a = CopyFixture("app.war", "one/app.war");
  std::string b = CopyFixture("app.war", "two/app.war");
  auto p = Pool();
  ASSERT_FALSE(
      p->DecompileIntoProject(core::Context::Background(), a, t_ / "one/java-project").err);
  EXPECT_EQ(TmpLeft(), Files{});
  ASSERT_FALSE(
      p->DecompileIntoProject(core::Context::Background(), b, t_ / "two/java-project").err);
  EXPECT_EQ(TmpLeft(), Files{});
  std::vector<std::string> class_dirs;
  for (const auto& src : Launched()) {
    if (src.ends_with("/WEB-INF/classes")) class_dirs.push_back(src);
  }
  ASSERT_EQ(class_dirs.size(), 2u);
  EXPECT_NE(class_dirs[0], class_dirs[1]);
  for (const auto& d : class_dirs) {
    // Named after this process, so that a later provider can tell whether it still runs.
    EXPECT_TRUE(d.starts_with(t_ / ("tmp/explode-" + std::to_string(::getpid()) + "-app-"))) << d;
  }
}

// Explosions honour the process bound too.
TEST_F(ExplodeTest, LibraryJobsStayWithinTheProcessBound) {
  ScopedEnv slow("NOOP_JAVA_SLEEP", "0.2");
  ZipBuilder war;
  std::string util = ReadFile(testing::Fixture("util.jar"));
  for (int i = 0; i < 6; ++i) war.Add("WEB-INF/lib/l" + std::to_string(i) + ".jar", util);
  war.Add("WEB-INF/classes/a/A.class", "x");
  std::filesystem::create_directories(t_ / "apps");
  ASSERT_TRUE(war.Write(t_ / "apps/app.war"));
  auto r = Pool(10, std::make_shared<ProcessLimiter>(2))
               ->DecompileIntoProject(core::Context::Background(), t_ / "apps/app.war",
                                      t_ / "apps/java-project");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.artifacts.size(), 6u);
  EXPECT_EQ(Launched().size(), 7u);
  EXPECT_EQ(testing::PeakRunning(LauncherLog()), 2);
}

// One worker and far more jobs than the queue holds, added by jobs running on that worker: the
// adding tasks run what does not fit, so the request completes.
TEST_F(ExplodeTest, FullQueueNeverStopsProgress) {
  std::string util = ReadFile(testing::Fixture("util.jar"));
  ZipBuilder ear;
  constexpr int kModules = 32, kLibs = 2;
  for (int m = 0; m < kModules; ++m) {
    ZipBuilder war;
    for (int l = 0; l < kLibs; ++l) {
      war.Add("WEB-INF/lib/m" + std::to_string(m) + "-l" + std::to_string(l) + ".jar", util);
    }
    war.Add("WEB-INF/classes/p" + std::to_string(m) + "/A.class", "x");
    std::string w = t_ / ("mods/m" + std::to_string(m) + ".war");
    std::filesystem::create_directories(t_ / "mods");
    ASSERT_TRUE(war.Write(w));
    ear.AddFile("m" + std::to_string(m) + ".war", w);
  }
  std::filesystem::create_directories(t_ / "apps");
  ASSERT_TRUE(ear.Write(t_ / "apps/big.ear"));

  auto p = Pool(1);
  auto done = std::async(std::launch::async, [&] {
    return p->DecompileIntoProject(core::Context::Background(), t_ / "apps/big.ear",
                                   t_ / "apps/java-project");
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.artifacts.size(), static_cast<size_t>(kModules * kLibs));
  EXPECT_EQ(ListFiles(t_ / "apps/java-project/src/main/java").size(),
            static_cast<size_t>(kModules));
}

// A request that gave up early leaves jobs whose answers nobody reads; they must not hold the
// pool's only worker.
TEST_F(ExplodeTest, AnswersOfAFinishedRequestDoNotBlockWorkers) {
  ScopedEnv slow("NOOP_JAVA_SLEEP", "0.5");
  std::string util = ReadFile(testing::Fixture("util.jar"));
  std::filesystem::create_directories(t_ / "apps");
  ZipBuilder()
      .Add("WEB-INF/lib/a.jar", util)
      .Add("a.html", "x")
      // Its directory is where a.html was copied: stops the walk after a.jar was queued.
      .Add("src/main/webapp/a.html/stop.txt", "x")
      .Write(t_ / "apps/first.war");
  ZipBuilder().Add("WEB-INF/lib/b.jar", util).Write(t_ / "apps/second.war");

  auto p = Pool(1);
  auto first =
      p->DecompileIntoProject(core::Context::Background(), t_ / "apps/first.war", t_ / "apps/p1");
  ASSERT_TRUE(first.err);  // returned while a.jar is still queued or running
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(30));
  auto second = p->DecompileIntoProject(ctx, t_ / "apps/second.war", t_ / "apps/p2");
  ASSERT_FALSE(second.err) << second.err.Message();
  EXPECT_EQ(second.artifacts, std::vector<JavaArtifact>{Placeholder("b")});
  p->Close();
  // a.jar's job ran after its request was over, and its explosion directory went with it.
  EXPECT_EQ(Launched().size(), 2u);
  EXPECT_EQ(TmpLeft(), Files{});
}

// Closing the pool (the resolution is over) stops the workers and the decompilers they run,
// and a request still waiting gives up.
TEST_F(ExplodeTest, CloseStopsWorkersAndRunningDecompilers) {
  ScopedEnv slow("NOOP_JAVA_SLEEP", "60");
  std::filesystem::create_directories(t_ / "apps");
  ZipBuilder().Add("WEB-INF/classes/a/A.class", "x").Write(t_ / "apps/app.war");
  auto p = Pool(2);
  auto start = std::chrono::steady_clock::now();
  auto done = std::async(std::launch::async, [&] {
    return p->DecompileIntoProject(core::Context::Background(), t_ / "apps/app.war",
                                   t_ / "apps/java-project");
  });
  // Wait until the class-directory job runs its decompiler.
  while (Launched().empty() &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(Launched().size(), 1u);
  p->Close();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = done.get();
  EXPECT_TRUE(r.err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace jprov::dependency
