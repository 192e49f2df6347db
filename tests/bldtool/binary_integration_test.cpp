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
using testing::ReadFile;
using ::testing::StartsWith;
using testing::TempTree;

std::string DepFixture(const std::string& name) { return std::string(DEP_FIXTURES) + "/" + name; }
// Empty when no jar is configured or the configured one does not exist; a test that needs the
// double skips itself on that.
std::string DecompilerDouble() {
  std::string p = DECOMPILER_DOUBLE_JAR;
  return !p.empty() && fs::exists(p) ? p : "";
}

// Gives each test a temporary tree with its own bin, home and repository paths, and a Maven
// settings file that points at them. A test calls MvnScript to put a recording mvn first on the
// path, runs the code under test, then reads the recorded command lines back through Runs.
class BinaryRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The real mvn has to be looked up before PATH changes: afterwards the name could lead to the
    // script in bin, which would then run itself.
    auto mvn = core::LookPath("mvn");
    ASSERT_TRUE(mvn.Ok()) << mvn.Error().Message();
    real_mvn_ = mvn.Value();
    fs::create_directories(t_ / "bin");
    fs::create_directories(t_ / "home");
    // The "/" binds tighter than the "+", so this is the bin directory, a colon and the old PATH.
    // The old part stays because the scripts and the jar command still need the system's programs.
    core::Setenv("PATH", t_ / "bin" + ":" + core::Getenv("PATH"));
    core::Setenv("HOME", t_ / "home");
    // Java does not take user.home from HOME, so Maven is told separately; otherwise it could read
    // the settings of the user who runs the tests.
    core::Setenv("MAVEN_OPTS", "-Duser.home=" + t_ / "home");
    // The mirror stands for every repository ("*") and has a file URL, so artifacts come from the
    // local disk. Downloads land in Repo(), where the tests look for them.
    settings_ =
        t_.Write("settings.xml",
                 "<settings>\n  <localRepository>" + Repo() +
                     "</localRepository>\n  <mirrors>\n    <mirror>\n      <id>debian</id>\n"
                     "      <mirrorOf>*</mirrorOf>\n      <url>file:///usr/share/maven-repo</url>\n"
                     "    </mirror>\n  </mirrors>\n</settings>\n");
  }

  // Only names the path; a test that puts files there creates the directories itself.
  std::string Repo() const { return t_ / "repo"; }

  // mvn on the path: records its working directory and arguments, then runs body (by default
  // the real mvn).
  void MvnScript(const std::string& body = "") {
    // Lines are appended, so runs add up over a test in the order they were made. Each line is the
    // working directory, a space and the arguments joined by spaces, which is why expected lines
    // begin with a directory. The default body passes "$@" on, so arguments with spaces stay
    // whole, and exec hands Maven's exit status to the caller.
    t_.Write("bin/mvn",
             "#!/bin/sh\necho \"$(pwd) $*\" >> '" + t_ / "mvn-runs" + "'\n" +
                 (body.empty() ? "exec '" + real_mvn_ + "' \"$@\"\n" : body),
             0755);
  }
  // The recorded runs whose line contains word.
  std::vector<std::string> Runs(const std::string& word) {
    // A plain substring search over the whole line, directory included, so the word should be one
    // that no path in the tree contains.
    std::vector<std::string> out;
    std::istringstream in(ReadFile(t_ / "mvn-runs"));
    for (std::string l; std::getline(in, l);)
      if (l.find(word) != std::string::npos) out.push_back(l);
    return out;
  }

  // These are the variables that SetUp and the tests below change; a test that sets another one
  // needs its name here as well.
  testing::ScopedEnv env_{"PATH",           "HOME",
                          "MAVEN_OPTS",     "JAVA_HOME",
                          "NOOP_JAVA_LOG",  "NOOP_JAVA_SLEEP",
                          "NOOP_JAVA_FAIL", dependency::kDecompilerProcessesEnv};
  TempTree t_;
  std::string real_mvn_;
  std::string settings_;
};

// ---- the downloader -----------------------------------------------------------------------

TEST_F(BinaryRun, DownloadCopiesFromTheRepository) {
  MvnScript();
  fs::create_directories(t_ / "out");
  LogCapture logs;
  MavenDownloader d("mvn://commons-io:commons-io:2.11.0@" + t_ / "out", settings_, false, "",
                    logs.Logger());
  auto r = d.Download(core::Context::Background());
  ASSERT_TRUE(r.Ok()) << r.Error().Message();
  EXPECT_EQ(r.Value(), t_ / "out/commons-io-2.11.0.jar");
  EXPECT_EQ(ReadFile(r.Value()),
            ReadFile("/usr/share/maven-repo/commons-io/commons-io/2.11.0/commons-io-2.11.0.jar"));
  // ElementsAre also demands exactly one run, so this check has to come before the second
  // downloader below, which adds another dependency:copy line.
  EXPECT_THAT(Runs("dependency:copy"),
              ElementsAre(t_ / "out" +
                          " dependency:copy -Dartifact=commons-io:commons-io:2.11.0 "
                          "-DoutputDirectory=" +
                          t_ / "out" + " -s " + settings_));
  EXPECT_THAT(logs.Text(), HasSubstr("downloading maven artifact"));

  // An artifact the repository does not have.
  MavenDownloader missing("mvn://org.none:none:9.9@" + t_ / "out", settings_, false, "",
                          core::Logger());
  auto m = missing.Download(core::Context::Background());
  ASSERT_FALSE(m.Ok());
  // The message carries the artifact with its target directory, then Maven's own output, then the
  // exit status. The parts are checked separately because the output in the middle varies.
  EXPECT_THAT(m.Error().Message(), StartsWith("error downloading java artifact org.none:none:9.9@" +
                                              t_ / "out" + " - maven output: "));
  EXPECT_THAT(m.Error().Message(), HasSubstr("Could not find artifact org.none:none:jar:9.9"));
  EXPECT_THAT(m.Error().Message(), ::testing::EndsWith(" - with error exit status 1"));
}

TEST_F(BinaryRun, DownloadedFileIsNamedByTheLastCopyingLine) {
  fs::create_directories(t_ / "out");
  fs::create_directories(t_ / "elsewhere");
  // Only b.jar exists. The answer must therefore come from the second printed line, and from the
  // path in it rather than from the output directory that was asked for.
  t_.Write("elsewhere/b.jar", "b");
  MvnScript("echo '[INFO] Copying a.jar to " + t_ / "elsewhere/a.jar" +
            "'\necho '[INFO] Copying b.jar to " + t_ / "elsewhere/b.jar" + "'\n");
  // The empty settings path leaves out "-s", and the true adds the two wagon options at the end of
  // the expected command line.
  MavenDownloader d("mvn://org.x:lib:1.2@" + t_ / "out", "", true, "", core::Logger());
  auto r = d.Download(core::Context::Background());
  ASSERT_TRUE(r.Ok()) << r.Error().Message();
  EXPECT_EQ(r.Value(), t_ / "elsewhere/b.jar");
  EXPECT_THAT(
      Runs("dependency:copy"),
      ElementsAre(t_ / "out" +
                  " dependency:copy -Dartifact=org.x:lib:1.2 "
                  "-DoutputDirectory=" +
                  t_ / "out" +
                  " -Dmaven.resolver.transport=wagon -Dmaven.wagon.http.ssl.insecure=true"));
}

TEST_F(BinaryRun, DownloadedFileByItsCoordinates) {
  fs::create_directories(t_ / "out");
  // The stand-in copies nothing and says nothing: the file is where the coordinates put it.
  MvnScript("for a in app-1.0.war lib-1.2.jar; do : > \"$a\"; done\n");
  struct Case {
    std::string location, want;
  } cases[] = {
      {"mvn://org.x:app:1.0:WAR@" + t_ / "out", t_ / "out/app-1.0.war"},
      {"mvn://org.x:lib:1.2@" + t_ / "out", t_ / "out/lib-1.2.jar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    MavenDownloader d(c.location, "", false, "", core::Logger());
    auto r = d.Download(core::Context::Background());
    ASSERT_TRUE(r.Ok()) << r.Error().Message();
    EXPECT_EQ(r.Value(), c.want);
  }

  // Maven succeeded but left no file there.
  MavenDownloader none("mvn://org.x:other:1.0@" + t_ / "out", "", false, "", core::Logger());
  // The script still creates its two files and exits with 0, so the error comes from looking for
  // other-1.0.jar and not from Maven.
  auto r = none.Download(core::Context::Background());
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Error().Message(), "failed to download maven artifact to path " + t_ / "out" +
                                     "/other-1.0.jar - stat " + t_ / "out" +
                                     "/other-1.0.jar: no such file or directory");

  // Without "@": the current directory.
  char cwd[4096];
  // The working directory belongs to the whole process, so it is saved here and put back before
  // the result is asserted; a failed download then does not leave later tests in the temporary
  // tree.
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(t_.Path().c_str()), 0);
  MavenDownloader here("mvn://org.x:lib:1.2", "", false, "", core::Logger());
  auto h = here.Download(core::Context::Background());
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(h.Ok()) << h.Error().Message();
  EXPECT_EQ(h.Value(), "lib-1.2.jar");
  EXPECT_TRUE(fs::exists(t_ / "lib-1.2.jar"));
  // An earlier case asked for the same artifact, so two recorded lines match and back() takes the
  // newer one. The directory is the tree itself and the output directory is a plain dot.
  EXPECT_EQ(Runs("-Dartifact=org.x:lib:1.2 ").back(),
            t_.Path() + " dependency:copy -Dartifact=org.x:lib:1.2 -DoutputDirectory=.");
}

// ---- the archive build tool ---------------------------------------------------------------

// A dependency query that comes while the war is being turned into a project waits, then gets
// the generated project's dependencies from Maven, which ran once.
TEST_F(BinaryRun, WarBecomesAMavenProjectAndWaitingQueriesGetItsDependencies) {
  if (DecompilerDouble().empty()) GTEST_SKIP() << "the decompiler double is not built";
  MvnScript();
  fs::create_directories(t_ / "apps");
  // The project is generated next to the archive, so the war is copied into the tree and the
  // fixture directory stays as it is.
  fs::copy_file(DepFixture("app.war"), t_ / "apps/shop.war");
  LogCapture logs;
  BuildToolConfig cfg;
  cfg.config.location = t_ / "apps/shop.war";
  cfg.maven_settings_file = settings_;
  auto tool = GetBuildTool(logs.Logger(), cfg);
  ASSERT_NE(tool, nullptr);
  ASSERT_NE(dynamic_cast<MavenBinaryBuildTool*>(tool.get()), nullptr);
  // The tool finds the repository through the settings file, so this equals the localRepository
  // that SetUp wrote.
  EXPECT_EQ(tool->GetLocalRepoPath(), Repo());
  EXPECT_THAT(logs.Text(), HasSubstr("found m2 local repo: " + Repo()));

  // The flag is atomic because it is read while the thread runs. The result itself is not guarded,
  // so it may be read only after the join.
  std::atomic<bool> answered{false};
  core::Result<DepMap> early = core::Error::New("not run");
  std::thread query([&] {
    early = tool->GetDependencies(core::Context::Background());
    answered = true;
  });
  // Gives the query time to start and, if it did not wait, to answer. ResolveSources has not been
  // called yet, so there is no project to report on.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(answered);

  auto resolver = tool->GetResolver(DecompilerDouble());
  ASSERT_TRUE(resolver.Ok());
  auto resolved = resolver.Value()->ResolveSources(core::Context::Background());
  // Joined before the resolution is asserted, because a failing ASSERT returns from the test and a
  // thread that is still joinable would end the process.
  query.join();
  ASSERT_TRUE(resolved.Ok()) << resolved.Error().Message();
  const std::string project = t_ / "apps/java-project";
  EXPECT_EQ(resolved->sources_location, project);
  EXPECT_EQ(resolved->dependency_location, Repo());

  // The war's own pom.xml, with the library it did not list appended.
  std::string pom = ReadFile(project + "/pom.xml");
  EXPECT_THAT(pom, HasSubstr("<artifactId>web</artifactId>"));
  EXPECT_THAT(pom, HasSubstr("<groupId>io.trelvane.embededdep</groupId>"));
  // The first and the last occurrence are the same, so the library that the pom already listed was
  // not added a second time.
  EXPECT_EQ(pom.find("<artifactId>demo</artifactId>"), pom.rfind("<artifactId>demo</artifactId>"));
  EXPECT_THAT(ReadFile(project + "/src/main/java/com/example/web/HelloPage.java"),
              HasSubstr("public class HelloPage"));

  ASSERT_TRUE(early.Ok()) << early.Error().Message();
  // The map is keyed by the URI of the pom.xml, here that of the generated project, although the
  // tool was given a war.
  const auto& items = early.Value()->at(core::FileURI(project + "/pom.xml"));
  std::vector<std::string> names;
  for (const auto& i : items) names.push_back(i.dep.name + ":" + i.dep.version);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("org.example.demo:1.2.3",
                                                     "io.trelvane.embededdep.util:0.0.0-SNAPSHOT"));
  // One Maven run serves the waiting query and the later one. The equal pointers below show that
  // the stored answer is handed out again instead of being rebuilt.
  EXPECT_EQ(Runs("dependency:tree").size(), 1u);
  auto later = tool->GetDependencies(core::Context::Background());
  ASSERT_TRUE(later.Ok());
  EXPECT_EQ(later.Value().get(), early.Value().get());

  // This library has a sources jar in the repository after the resolution, so the class is read
  // from there. The bare jar further down has none.
  auto src = tool->GetSourceFileLocation(core::Context::Background(), "org/example/demo/Greeter",
                                         Repo() + "/org/example/demo/1.2.3/demo-1.2.3-sources.jar",
                                         "Greeter.java");
  ASSERT_TRUE(src.Ok()) << src.Error().Message();
  EXPECT_THAT(ReadFile(src.Value()), HasSubstr("class Greeter"));

  // A class archive without sources is decompiled when an incident needs it, within the caller's
  // Context: a caller that gave up gets the cancellation, and the next caller a real run.
  const std::string bare = Repo() + "/org/example/bare/1.0/bare-1.0.jar";
  fs::create_directories(core::DirName(bare));
  fs::copy_file(DepFixture("demo-lib.jar"), bare);
  auto [gone, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto stopped = tool->GetSourceFileLocation(gone, "org/example/demo/Greeter", bare, "Greeter.java");
  ASSERT_FALSE(stopped.Ok());
  EXPECT_TRUE(core::Is(stopped.Error(), core::Canceled())) << stopped.Error().Message();
  auto made = tool->GetSourceFileLocation(core::Context::Background(), "org/example/demo/Greeter",
                                          bare, "Greeter.java");
  ASSERT_TRUE(made.Ok()) << made.Error().Message();
  EXPECT_THAT(ReadFile(made.Value()), HasSubstr("class Greeter"));
}

// Every failing library jar is reported, and no pom.xml is written.
TEST_F(BinaryRun, LibraryJarsThatCannotBeDecompiledStayAsBinaryDependencies) {
  // The no-op launcher takes the place of java, and the next variable makes it fail for the jars
  // under WEB-INF/lib while the rest of the war goes through.
  core::Setenv("JAVA_HOME", NOOP_JAVA_HOME);
  core::Setenv("NOOP_JAVA_FAIL", "WEB-INF/lib/");
  fs::create_directories(t_ / "apps");
  fs::copy_file(DepFixture("app.war"), t_ / "apps/shop.war");
  LogCapture logs;
  ResolverOptions o;
  o.log = logs.Logger();
  o.location = t_ / "apps/shop.war";
  // Nothing creates this file; with the no-op launcher only the path is needed.
  o.decompile_tool = t_ / "decompiler.jar";
  o.local_repo = Repo();
  auto r = GetBinaryResolver(o)->ResolveSources(core::Context::Background());
  // The rest of the project is made; both failures are told in one log line.
  ASSERT_TRUE(r.Ok()) << r.Error().Message();
  EXPECT_EQ(r->sources_location, t_ / "apps/java-project");
  std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("msg=\"parts of the archive could not be decompiled; analysing the rest\""));
  // The pattern accepts whatever directory the archive was unpacked into, as long as its path has
  // no space. Both jars are checked, so one failure must not hide the other.
  EXPECT_THAT(text, ::testing::ContainsRegex("failed to decompile file [^ ]*/WEB-INF/lib/demo-lib.jar: exit status 1"));
  EXPECT_THAT(text, ::testing::ContainsRegex("failed to decompile file [^ ]*/WEB-INF/lib/util.jar: exit status 1"));
  // Each jar is in the repository without sources, and the project lists it.
  const std::string util = Repo() + "/io/trelvane/embededdep/util/0.0.0-SNAPSHOT/";
  EXPECT_TRUE(fs::exists(util + "util-0.0.0-SNAPSHOT.jar"));
  EXPECT_FALSE(fs::exists(util + "util-0.0.0-SNAPSHOT-sources.jar"));
  EXPECT_TRUE(fs::exists(Repo() + "/org/example/demo/1.2.3/demo-1.2.3.jar"));
  EXPECT_THAT(ReadFile(t_ / "apps/java-project/pom.xml"), HasSubstr("<artifactId>util</artifactId>"));
}

// An archive whose own pom.xml Maven cannot read offline: the generated one takes its place (the
// archive's kept beside it), and the dependency answer lists what the archive holds.
TEST_F(BinaryRun, ArchivePomThatMavenCannotReadGivesWayToTheGeneratedOne) {
  core::Setenv("JAVA_HOME", NOOP_JAVA_HOME);
  core::Setenv("NOOP_JAVA_FAIL", "WEB-INF/lib/");
  // The no-op launcher decompiles; Maven runs on the real java.
  MvnScript("unset JAVA_HOME; exec '" + real_mvn_ + "' \"$@\"\n");
  // "bundle" is not a packaging that Maven knows by itself; it takes a plug-in extension, and this
  // pom declares none. That makes the pom well-formed XML which Maven still refuses.
  const std::string archive_pom =
      "<project xmlns=\"http://maven.apache.org/POM/4.0.0\">\n"
      "  <modelVersion>4.0.0</modelVersion>\n"
      "  <groupId>org.acme</groupId><artifactId>shop</artifactId><version>1.0</version>\n"
      "  <packaging>bundle</packaging>\n"
      "</project>\n";
  t_.Write("war/META-INF/maven/org.acme/shop/pom.xml", archive_pom);
  t_.Write("war/WEB-INF/web.xml", "<web-app/>\n");
  fs::create_directories(t_ / "war/WEB-INF/lib");
  fs::copy_file("/usr/share/java/jsr305.jar", t_ / "war/WEB-INF/lib/jsr305.jar");
  fs::create_directories(t_ / "apps");
  // With "-C" and "." the entries are stored relative to the war directory, so WEB-INF and
  // META-INF lie at the root of the archive.
  core::Command jar("jar", {"cf", t_ / "apps/shop.war", "-C", t_ / "war", "."});
  auto made = jar.CombinedOutput();
  ASSERT_TRUE(made.Ok()) << made.output;

  LogCapture logs;
  BuildToolConfig cfg;
  cfg.config.location = t_ / "apps/shop.war";
  cfg.maven_settings_file = settings_;
  auto tool = GetBuildTool(logs.Logger(), cfg);
  ASSERT_NE(tool, nullptr);
  auto resolver = tool->GetResolver(t_ / "decompiler.jar");
  ASSERT_TRUE(resolver.Ok());
  auto resolved = resolver.Value()->ResolveSources(core::Context::Background());
  ASSERT_TRUE(resolved.Ok()) << resolved.Error().Message();
  const std::string project = t_ / "apps/java-project";

  // The refused pom is kept under another name, so pom.xml can be the generated one, whose
  // artifact is named after the project directory.
  EXPECT_THAT(ReadFile(project + "/archive-pom.xml"), HasSubstr("<packaging>bundle</packaging>"));
  const std::string pom = ReadFile(project + "/pom.xml");
  EXPECT_THAT(pom, HasSubstr("<artifactId>java-project</artifactId>"));
  EXPECT_THAT(pom, HasSubstr("<artifactId>jsr305</artifactId>"));
  EXPECT_THAT(logs.Text(), HasSubstr("the archive's pom.xml cannot be used; generating one"));
  // Maven's complaint about the archive's pom is told.
  EXPECT_THAT(logs.Text(), HasSubstr("Unknown packaging: bundle"));

  auto deps = tool->GetDependencies(core::Context::Background());
  ASSERT_TRUE(deps.Ok()) << deps.Error().Message();
  std::vector<std::string> names;
  for (const auto& i : deps.Value()->at(core::FileURI(project + "/pom.xml")))
    names.push_back(i.dep.name);
  EXPECT_THAT(names, ::testing::Contains(HasSubstr("jsr305")));
  // The refused pom costs a run of its own, so two are expected here, against one for the war
  // whose pom Maven accepts.
  EXPECT_EQ(Runs("dependency:tree").size(), 2u);
}

// ---- the Maven resolver -------------------------------------------------------------------

// A jar with Maven metadata, in the repository layout.
void RepoJar(const TempTree& t, const std::string& repo, const std::string& g, const std::string& a,
             const std::string& v) {
  // Each artifact gets its own source directory, so one jar does not pick up the metadata of
  // another.
  std::string src = t / ("jarsrc/" + g + "-" + a);
  t.Write("jarsrc/" + g + "-" + a + "/META-INF/maven/" + g + "/" + a + "/pom.properties",
          "groupId=" + g + "\nartifactId=" + a + "\nversion=" + v + "\n");
  std::string group_dir = g;
  // Only the group is split into directories: com.google.guava, guava and 31.1-jre give
  // com/google/guava/guava/31.1-jre/guava-31.1-jre.jar.
  std::replace(group_dir.begin(), group_dir.end(), '.', '/');
  std::string dir = repo + "/" + group_dir + "/" + a + "/" + v;
  fs::create_directories(dir);
  core::Command jar("jar", {"cf", dir + "/" + a + "-" + v + ".jar", "-C", src, "."});
  auto res = jar.CombinedOutput();
  // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
  ASSERT_TRUE(res.Ok()) << res.output;
}

TEST_F(BinaryRun, MavenResolverDecompilesWhatHasNoSourcesWithinTheBound) {
  core::Setenv(dependency::kDecompilerProcessesEnv, "2");
  core::Setenv("JAVA_HOME", NOOP_JAVA_HOME);
  core::Setenv("NOOP_JAVA_LOG", t_ / "launcher.log");
  // Makes each launch last long enough for two to overlap; with instant runs the peak measured
  // below could stay at 1.
  core::Setenv("NOOP_JAVA_SLEEP", "0.3");
  const std::vector<std::vector<std::string>> coords = {{"commons-io", "commons-io", "2.11.0"},
                                                        {"com.google.guava", "guava", "31.1-jre"},
                                                        {"org.x", "a", "1.0"},
                                                        {"org.x", "b", "1.0"},
                                                        {"org.x", "c", "1.0"}};
  std::string listed;
  for (const auto& c : coords) {
    RepoJar(t_, Repo(), c[0], c[1], c[2]);
    listed += c[0] + ":" + c[1] + ":jar:sources:" + c[2] + " (absent), ";
  }
  // The go-offline plug-in is not in Debian's repository: a stand-in prints its warning.
  MvnScript(
      "echo '[INFO] Scanning for projects...'\necho '[WARNING] The following artifacts "
      "could not be resolved: " +
      listed +
      "org.x:nojar:jar:sources:1.0 (absent): Could not find artifact'\n"
      "echo '[INFO] BUILD SUCCESS'\n");
  fs::create_directories(t_ / "project");
  t_.Write("project/pom.xml", "<project/>");
  LogCapture logs;
  MavenBaseTool base;
  base.mvn_settings_file = settings_;
  base.mvn_local_repo = Repo();
  base.log = logs.Logger();
  MavenBuildTool tool(base, t_ / "project/pom.xml");
  auto resolver = tool.GetResolver(t_ / "decompiler.jar");
  ASSERT_TRUE(resolver.Ok());
  auto r = resolver.Value()->ResolveSources(core::Context::Background());
  ASSERT_TRUE(r.Ok()) << r.Error().Message();
  EXPECT_EQ(r->sources_location, t_ / "project");
  EXPECT_EQ(r->dependency_location, Repo());
  // The plug-in runs once, in the directory of the pom.xml, with the settings file passed on.
  EXPECT_THAT(Runs("go-offline"),
              ElementsAre(t_ / "project" +
                          " -B de.qaware.maven:go-offline-maven-plugin:resolve-dependencies "
                          "-DdownloadSources -Djava.net.useSystemProxies=true -s " +
                          settings_));

  for (const auto& c : coords) {
    std::string group_dir = c[0];
    std::replace(group_dir.begin(), group_dir.end(), '.', '/');
    EXPECT_TRUE(fs::exists(Repo() + "/" + group_dir + "/" + c[1] + "/" + c[2] + "/" + c[1] + "-" +
                           c[2] + "-sources.jar"))
        << c[1];
  }
  std::istringstream launches(ReadFile(t_ / "launcher.log"));
  int starts = 0, running = 0, peak = 0;
  for (std::string word, rest; launches >> word && std::getline(launches, rest);) {
    // Replays the log as a counter: start, start, end, start gives 1, 2, 1, 2, so the peak is 2.
    // The rest of each line is read and dropped.
    if (word == "start") peak = std::max(peak, ++running), ++starts;
    if (word == "end") --running;
  }
  EXPECT_EQ(starts, 6);  // the jar that is not there too
  EXPECT_EQ(peak, dependency::DefaultDecompilerLimiter()->Capacity());
  EXPECT_EQ(peak, 2);
  // The artifact without a jar is reported and does not fail the resolution.
  std::string text = logs.Text();
  size_t failures = 0;
  // Counts the reports by searching on from one character past the last hit. Five of the six
  // artifacts have a jar, so one report is expected.
  for (size_t at = text.find("unable to get java artifact"); at != std::string::npos;
       at = text.find("unable to get java artifact", at + 1))
    ++failures;
  EXPECT_EQ(failures, 1u);
  EXPECT_THAT(text, HasSubstr("nojar-1.0.jar"));
}

TEST_F(BinaryRun, MavenResolverReportsAFailingRun) {
  // The output comes back in the error with its line feed, and the status of 1 supplies the text
  // before it.
  MvnScript("echo '[ERROR] plugin not found'\nexit 1\n");
  MavenBaseTool base;
  base.mvn_local_repo = Repo();
  fs::create_directories(t_ / "project");
  MavenBuildTool tool(base, t_ / "project/pom.xml");
  auto r = tool.GetResolver("/ff.jar").Value()->ResolveSources(core::Context::Background());
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Error().Message(),
            "maven downloadSources command failed with error exit status 1, maven output: "
            "[ERROR] plugin not found\n");
}

}  // namespace
}  // namespace jprov::bldtool
