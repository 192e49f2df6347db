// The archive build tool, the Maven downloader and the source resolvers with real programs: the
// real mvn offline (a settings file whose mirror for everything is Debian's repository, with a
// repository of the test's own), stand-in `mvn` scripts where the real one cannot print what is
// needed, the real java with the decompiler double, and the no-op launcher where only the
// number and bound of decompiler runs matter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "bldtool/binary_resolver.h"
#include "bldtool/build_tool.h"
#include "bldtool/downloader.h"
#include "bldtool/maven.h"
#include "bldtool/maven_binary.h"
#include "bldtool/maven_resolver.h"
#include "bldtool_test_util.h"
#include "core/env.h"
#include "core/process.h"
#include "core/uri.h"
#include "dependency/decompiler.h"

namespace jprov::bldtool {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::readFile;
using ::testing::StartsWith;
using testing::TempTree;

std::string depFixture(const std::string& name) { return std::string(DEP_FIXTURES) + "/" + name; }
std::string decompilerDouble() {
  std::string p = DECOMPILER_DOUBLE_JAR;
  return !p.empty() && fs::exists(p) ? p : "";
}

class BinaryRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto mvn = core::LookPath("mvn");
    ASSERT_TRUE(mvn.ok()) << mvn.error().message();
    realMvn_ = mvn.value();
    fs::create_directories(t_ / "bin");
    fs::create_directories(t_ / "home");
    core::Setenv("PATH", t_ / "bin" + ":" + core::Getenv("PATH"));
    core::Setenv("HOME", t_ / "home");
    core::Setenv("MAVEN_OPTS", "-Duser.home=" + t_ / "home");
    settings_ =
        t_.write("settings.xml",
                 "<settings>\n  <localRepository>" + repo() +
                     "</localRepository>\n  <mirrors>\n    <mirror>\n      <id>debian</id>\n"
                     "      <mirrorOf>*</mirrorOf>\n      <url>file:///usr/share/maven-repo</url>\n"
                     "    </mirror>\n  </mirrors>\n</settings>\n");
  }

  std::string repo() const { return t_ / "repo"; }

  // mvn on the path: records its working directory and arguments, then runs body (by default
  // the real mvn).
  void mvnScript(const std::string& body = "") {
    t_.write("bin/mvn",
             "#!/bin/sh\necho \"$(pwd) $*\" >> '" + t_ / "mvn-runs" + "'\n" +
                 (body.empty() ? "exec '" + realMvn_ + "' \"$@\"\n" : body),
             0755);
  }
  // The recorded runs whose line contains word.
  std::vector<std::string> runs(const std::string& word) {
    std::vector<std::string> out;
    std::istringstream in(readFile(t_ / "mvn-runs"));
    for (std::string l; std::getline(in, l);)
      if (l.find(word) != std::string::npos) out.push_back(l);
    return out;
  }

  testing::ScopedEnv env_{"PATH",           "HOME",
                          "MAVEN_OPTS",     "JAVA_HOME",
                          "NOOP_JAVA_LOG",  "NOOP_JAVA_SLEEP",
                          "NOOP_JAVA_FAIL", dependency::kDecompilerProcessesEnv};
  TempTree t_;
  std::string realMvn_;
  std::string settings_;
};

// ---- the downloader -----------------------------------------------------------------------

TEST_F(BinaryRun, DownloadCopiesFromTheRepository) {
  mvnScript();
  fs::create_directories(t_ / "out");
  LogCapture logs;
  mavenDownloader d("mvn://commons-io:commons-io:2.11.0@" + t_ / "out", settings_, false, "",
                    logs.logger());
  auto r = d.Download(core::Context::Background());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), t_ / "out/commons-io-2.11.0.jar");
  EXPECT_EQ(readFile(r.value()),
            readFile("/usr/share/maven-repo/commons-io/commons-io/2.11.0/commons-io-2.11.0.jar"));
  EXPECT_THAT(runs("dependency:copy"),
              ElementsAre(t_ / "out" +
                          " dependency:copy -Dartifact=commons-io:commons-io:2.11.0 "
                          "-DoutputDirectory=" +
                          t_ / "out" + " -s " + settings_));
  EXPECT_THAT(logs.text(), HasSubstr("downloading maven artifact"));

  // An artifact the repository does not have.
  mavenDownloader missing("mvn://org.none:none:9.9@" + t_ / "out", settings_, false, "",
                          core::Logger());
  auto m = missing.Download(core::Context::Background());
  ASSERT_FALSE(m.ok());
  EXPECT_THAT(m.error().message(), StartsWith("error downloading java artifact org.none:none:9.9@" +
                                              t_ / "out" + " - maven output: "));
  EXPECT_THAT(m.error().message(), HasSubstr("Could not find artifact org.none:none:jar:9.9"));
  EXPECT_THAT(m.error().message(), ::testing::EndsWith(" - with error exit status 1"));
}

TEST_F(BinaryRun, DownloadedFileIsNamedByTheLastCopyingLine) {
  fs::create_directories(t_ / "out");
  fs::create_directories(t_ / "elsewhere");
  t_.write("elsewhere/b.jar", "b");
  mvnScript("echo '[INFO] Copying a.jar to " + t_ / "elsewhere/a.jar" +
            "'\necho '[INFO] Copying b.jar to " + t_ / "elsewhere/b.jar" + "'\n");
  mavenDownloader d("mvn://org.x:lib:1.2@" + t_ / "out", "", true, "", core::Logger());
  auto r = d.Download(core::Context::Background());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), t_ / "elsewhere/b.jar");
  EXPECT_THAT(
      runs("dependency:copy"),
      ElementsAre(t_ / "out" +
                  " dependency:copy -Dartifact=org.x:lib:1.2 "
                  "-DoutputDirectory=" +
                  t_ / "out" +
                  " -Dmaven.resolver.transport=wagon -Dmaven.wagon.http.ssl.insecure=true"));
}

TEST_F(BinaryRun, DownloadedFileByItsCoordinates) {
  fs::create_directories(t_ / "out");
  // The stand-in copies nothing and says nothing: the file is where the coordinates put it.
  mvnScript("for a in app-1.0.war lib-1.2.jar; do : > \"$a\"; done\n");
  struct Case {
    std::string location, want;
  } cases[] = {
      {"mvn://org.x:app:1.0:WAR@" + t_ / "out", t_ / "out/app-1.0.war"},
      {"mvn://org.x:lib:1.2@" + t_ / "out", t_ / "out/lib-1.2.jar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    mavenDownloader d(c.location, "", false, "", core::Logger());
    auto r = d.Download(core::Context::Background());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), c.want);
  }

  // Maven succeeded but left no file there.
  mavenDownloader none("mvn://org.x:other:1.0@" + t_ / "out", "", false, "", core::Logger());
  auto r = none.Download(core::Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to download maven artifact to path " + t_ / "out" +
                                     "/other-1.0.jar - stat " + t_ / "out" +
                                     "/other-1.0.jar: no such file or directory");

  // Without "@": the current directory.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(t_.path().c_str()), 0);
  mavenDownloader here("mvn://org.x:lib:1.2", "", false, "", core::Logger());
  auto h = here.Download(core::Context::Background());
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h.value(), "lib-1.2.jar");
  EXPECT_TRUE(fs::exists(t_ / "lib-1.2.jar"));
  EXPECT_EQ(runs("-Dartifact=org.x:lib:1.2 ").back(),
            t_.path() + " dependency:copy -Dartifact=org.x:lib:1.2 -DoutputDirectory=.");
}

// ---- the archive build tool ---------------------------------------------------------------

// A dependency query that comes while the war is being turned into a project waits, then gets
// the generated project's dependencies from Maven, which ran once.
TEST_F(BinaryRun, WarBecomesAMavenProjectAndWaitingQueriesGetItsDependencies) {
  if (decompilerDouble().empty()) GTEST_SKIP() << "the decompiler double is not built";
  mvnScript();
  fs::create_directories(t_ / "apps");
  fs::copy_file(depFixture("app.war"), t_ / "apps/shop.war");
  LogCapture logs;
  BuildToolConfig cfg;
  cfg.Config.Location = t_ / "apps/shop.war";
  cfg.MavenSettingsFile = settings_;
  auto tool = GetBuildTool(logs.logger(), cfg);
  ASSERT_NE(tool, nullptr);
  ASSERT_NE(dynamic_cast<mavenBinaryBuildTool*>(tool.get()), nullptr);
  EXPECT_EQ(tool->GetLocalRepoPath(), repo());
  EXPECT_THAT(logs.text(), HasSubstr("found m2 local repo: " + repo()));

  std::atomic<bool> answered{false};
  core::Result<DepMap> early = core::Error::New("not run");
  std::thread query([&] {
    early = tool->GetDependencies(core::Context::Background());
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(answered);

  auto resolver = tool->GetResolver(decompilerDouble());
  ASSERT_TRUE(resolver.ok());
  auto resolved = resolver.value()->ResolveSources(core::Context::Background());
  query.join();
  ASSERT_TRUE(resolved.ok()) << resolved.error().message();
  const std::string project = t_ / "apps/java-project";
  EXPECT_EQ(resolved->sourcesLocation, project);
  EXPECT_EQ(resolved->dependencyLocation, repo());

  // The war's own pom.xml, with the library it did not list appended.
  std::string pom = readFile(project + "/pom.xml");
  EXPECT_THAT(pom, HasSubstr("<artifactId>web</artifactId>"));
  EXPECT_THAT(pom, HasSubstr("<groupId>io.trelvane.embededdep</groupId>"));
  EXPECT_EQ(pom.find("<artifactId>demo</artifactId>"), pom.rfind("<artifactId>demo</artifactId>"));
  EXPECT_THAT(readFile(project + "/src/main/java/com/example/web/HelloPage.java"),
              HasSubstr("public class HelloPage"));

  ASSERT_TRUE(early.ok()) << early.error().message();
  const auto& items = early.value()->at(core::FileURI(project + "/pom.xml"));
  std::vector<std::string> names;
  for (const auto& i : items) names.push_back(i.Dep.Name + ":" + i.Dep.Version);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("org.example.demo:1.2.3",
                                                     "io.trelvane.embededdep.util:0.0.0-SNAPSHOT"));
  EXPECT_EQ(runs("dependency:tree").size(), 1u);
  auto later = tool->GetDependencies(core::Context::Background());
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later.value().get(), early.value().get());

  auto src = tool->GetSourceFileLocation("org/example/demo/Greeter",
                                         repo() + "/org/example/demo/1.2.3/demo-1.2.3-sources.jar",
                                         "Greeter.java");
  ASSERT_TRUE(src.ok()) << src.error().message();
  EXPECT_THAT(readFile(src.value()), HasSubstr("class Greeter"));
}

// Every failing library jar is reported, and no pom.xml is written.
TEST_F(BinaryRun, LibraryJarsThatCannotBeDecompiledStayAsBinaryDependencies) {
  core::Setenv("JAVA_HOME", NOOP_JAVA_HOME);
  core::Setenv("NOOP_JAVA_FAIL", "WEB-INF/lib/");
  fs::create_directories(t_ / "apps");
  fs::copy_file(depFixture("app.war"), t_ / "apps/shop.war");
  LogCapture logs;
  ResolverOptions o;
  o.Log = logs.logger();
  o.Location = t_ / "apps/shop.war";
  o.DecompileTool = t_ / "decompiler.jar";
  o.LocalRepo = repo();
  auto r = GetBinaryResolver(o)->ResolveSources(core::Context::Background());
  // The rest of the project is made; both failures are told in one log line.
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->sourcesLocation, t_ / "apps/java-project");
  std::string text = logs.text();
  EXPECT_THAT(text, HasSubstr("msg=\"parts of the archive could not be decompiled; analysing the rest\""));
  EXPECT_THAT(text, ::testing::ContainsRegex("failed to decompile file [^ ]*/WEB-INF/lib/demo-lib.jar: exit status 1"));
  EXPECT_THAT(text, ::testing::ContainsRegex("failed to decompile file [^ ]*/WEB-INF/lib/util.jar: exit status 1"));
  // Each jar is in the repository without sources, and the project lists it.
  const std::string util = repo() + "/io/trelvane/embededdep/util/0.0.0-SNAPSHOT/";
  EXPECT_TRUE(fs::exists(util + "util-0.0.0-SNAPSHOT.jar"));
  EXPECT_FALSE(fs::exists(util + "util-0.0.0-SNAPSHOT-sources.jar"));
  EXPECT_TRUE(fs::exists(repo() + "/org/example/demo/1.2.3/demo-1.2.3.jar"));
  EXPECT_THAT(readFile(t_ / "apps/java-project/pom.xml"), HasSubstr("<artifactId>util</artifactId>"));
}

// An archive whose own pom.xml Maven cannot read offline: the generated one takes its place (the
// archive's kept beside it), and the dependency answer lists what the archive holds.
TEST_F(BinaryRun, ArchivePomThatMavenCannotReadGivesWayToTheGeneratedOne) {
  core::Setenv("JAVA_HOME", NOOP_JAVA_HOME);
  core::Setenv("NOOP_JAVA_FAIL", "WEB-INF/lib/");
  // The no-op launcher decompiles; Maven runs on the real java.
  mvnScript("unset JAVA_HOME; exec '" + realMvn_ + "' \"$@\"\n");
  const std::string archivePom =
      "<project xmlns=\"http://maven.apache.org/POM/4.0.0\">\n"
      "  <modelVersion>4.0.0</modelVersion>\n"
      "  <groupId>org.acme</groupId><artifactId>shop</artifactId><version>1.0</version>\n"
      "  <packaging>bundle</packaging>\n"
      "</project>\n";
  t_.write("war/META-INF/maven/org.acme/shop/pom.xml", archivePom);
  t_.write("war/WEB-INF/web.xml", "<web-app/>\n");
  fs::create_directories(t_ / "war/WEB-INF/lib");
  fs::copy_file("/usr/share/java/jsr305.jar", t_ / "war/WEB-INF/lib/jsr305.jar");
  fs::create_directories(t_ / "apps");
  core::Command jar("jar", {"cf", t_ / "apps/shop.war", "-C", t_ / "war", "."});
  auto made = jar.combinedOutput();
  ASSERT_TRUE(made.ok()) << made.output;

  LogCapture logs;
  BuildToolConfig cfg;
  cfg.Config.Location = t_ / "apps/shop.war";
  cfg.MavenSettingsFile = settings_;
  auto tool = GetBuildTool(logs.logger(), cfg);
  ASSERT_NE(tool, nullptr);
  auto resolver = tool->GetResolver(t_ / "decompiler.jar");
  ASSERT_TRUE(resolver.ok());
  auto resolved = resolver.value()->ResolveSources(core::Context::Background());
  ASSERT_TRUE(resolved.ok()) << resolved.error().message();
  const std::string project = t_ / "apps/java-project";

  EXPECT_THAT(readFile(project + "/archive-pom.xml"), HasSubstr("<packaging>bundle</packaging>"));
  const std::string pom = readFile(project + "/pom.xml");
  EXPECT_THAT(pom, HasSubstr("<artifactId>java-project</artifactId>"));
  EXPECT_THAT(pom, HasSubstr("<artifactId>jsr305</artifactId>"));
  EXPECT_THAT(logs.text(), HasSubstr("the archive's pom.xml cannot be used; generating one"));
  // Maven's complaint about the archive's pom is told.
  EXPECT_THAT(logs.text(), HasSubstr("Unknown packaging: bundle"));

  auto deps = tool->GetDependencies(core::Context::Background());
  ASSERT_TRUE(deps.ok()) << deps.error().message();
  std::vector<std::string> names;
  for (const auto& i : deps.value()->at(core::FileURI(project + "/pom.xml")))
    names.push_back(i.Dep.Name);
  EXPECT_THAT(names, ::testing::Contains(HasSubstr("jsr305")));
  EXPECT_EQ(runs("dependency:tree").size(), 2u);
}

// ---- the Maven resolver -------------------------------------------------------------------

// A jar with Maven metadata, in the repository layout.
void repoJar(const TempTree& t, const std::string& repo, const std::string& g, const std::string& a,
             const std::string& v) {
  std::string src = t / ("jarsrc/" + g + "-" + a);
  t.write("jarsrc/" + g + "-" + a + "/META-INF/maven/" + g + "/" + a + "/pom.properties",
          "groupId=" + g + "\nartifactId=" + a + "\nversion=" + v + "\n");
  std::string groupDir = g;
  std::replace(groupDir.begin(), groupDir.end(), '.', '/');
  std::string dir = repo + "/" + groupDir + "/" + a + "/" + v;
  fs::create_directories(dir);
  core::Command jar("jar", {"cf", dir + "/" + a + "-" + v + ".jar", "-C", src, "."});
  auto res = jar.combinedOutput();
  ASSERT_TRUE(res.ok()) << res.output;
}

TEST_F(BinaryRun, MavenResolverDecompilesWhatHasNoSourcesWithinTheBound) {
  core::Setenv(dependency::kDecompilerProcessesEnv, "2");
  core::Setenv("JAVA_HOME", NOOP_JAVA_HOME);
  core::Setenv("NOOP_JAVA_LOG", t_ / "launcher.log");
  core::Setenv("NOOP_JAVA_SLEEP", "0.3");
  const std::vector<std::vector<std::string>> coords = {{"commons-io", "commons-io", "2.11.0"},
                                                        {"com.google.guava", "guava", "31.1-jre"},
                                                        {"org.x", "a", "1.0"},
                                                        {"org.x", "b", "1.0"},
                                                        {"org.x", "c", "1.0"}};
  std::string listed;
  for (const auto& c : coords) {
    repoJar(t_, repo(), c[0], c[1], c[2]);
    listed += c[0] + ":" + c[1] + ":jar:sources:" + c[2] + " (absent), ";
  }
  // The go-offline plug-in is not in Debian's repository: a stand-in prints its warning.
  mvnScript(
      "echo '[INFO] Scanning for projects...'\necho '[WARNING] The following artifacts "
      "could not be resolved: " +
      listed +
      "org.x:nojar:jar:sources:1.0 (absent): Could not find artifact'\n"
      "echo '[INFO] BUILD SUCCESS'\n");
  fs::create_directories(t_ / "project");
  t_.write("project/pom.xml", "<project/>");
  LogCapture logs;
  mavenBaseTool base;
  base.mvnSettingsFile = settings_;
  base.mvnLocalRepo = repo();
  base.log = logs.logger();
  mavenBuildTool tool(base, t_ / "project/pom.xml");
  auto resolver = tool.GetResolver(t_ / "decompiler.jar");
  ASSERT_TRUE(resolver.ok());
  auto r = resolver.value()->ResolveSources(core::Context::Background());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->sourcesLocation, t_ / "project");
  EXPECT_EQ(r->dependencyLocation, repo());
  EXPECT_THAT(runs("go-offline"),
              ElementsAre(t_ / "project" +
                          " -B de.qaware.maven:go-offline-maven-plugin:resolve-dependencies "
                          "-DdownloadSources -Djava.net.useSystemProxies=true -s " +
                          settings_));

  for (const auto& c : coords) {
    std::string groupDir = c[0];
    std::replace(groupDir.begin(), groupDir.end(), '.', '/');
    EXPECT_TRUE(fs::exists(repo() + "/" + groupDir + "/" + c[1] + "/" + c[2] + "/" + c[1] + "-" +
                           c[2] + "-sources.jar"))
        << c[1];
  }
  std::istringstream launches(readFile(t_ / "launcher.log"));
  int starts = 0, running = 0, peak = 0;
  for (std::string word, rest; launches >> word && std::getline(launches, rest);) {
    if (word == "start") peak = std::max(peak, ++running), ++starts;
    if (word == "end") --running;
  }
  EXPECT_EQ(starts, 6);  // the jar that is not there too
  EXPECT_EQ(peak, dependency::DefaultDecompilerLimiter()->capacity());
  EXPECT_EQ(peak, 2);
  // The artifact without a jar is reported and does not fail the resolution.
  std::string text = logs.text();
  size_t failures = 0;
  for (size_t at = text.find("unable to get java artifact"); at != std::string::npos;
       at = text.find("unable to get java artifact", at + 1))
    ++failures;
  EXPECT_EQ(failures, 1u);
  EXPECT_THAT(text, HasSubstr("nojar-1.0.jar"));
}

TEST_F(BinaryRun, MavenResolverReportsAFailingRun) {
  mvnScript("echo '[ERROR] plugin not found'\nexit 1\n");
  mavenBaseTool base;
  base.mvnLocalRepo = repo();
  fs::create_directories(t_ / "project");
  mavenBuildTool tool(base, t_ / "project/pom.xml");
  auto r = tool.GetResolver("/ff.jar").value()->ResolveSources(core::Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "maven downloadSources command failed with error exit status 1, maven output: "
            "[ERROR] plugin not found\n");
}

}  // namespace
}  // namespace jprov::bldtool
