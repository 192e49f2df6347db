// The Maven tool against the real mvn, offline, with Debian's repository. Each test works on a
// copy of a fixture project in a temporary directory, with HOME (and Java's user.home) there
// too. A wrapper in front of mvn records each run's arguments, then runs the real mvn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "bldtool/build_tool.h"
#include "bldtool/maven.h"
#include "bldtool_test_util.h"
#include "core/env.h"
#include "core/process.h"
#include "core/uri.h"

namespace jprov::bldtool {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::MavenFixture;
using testing::ReadFile;
using ::testing::StartsWith;
using testing::TempTree;

// Every test but the checksum one uses these settings. They name the packaged repository under
// /usr/share as the local one, so dependencies resolve without a network.
constexpr const char* kDebianSettings = "/etc/maven/settings-debian.xml";

// gtest builds a new fixture object for each test, so the mvn-runs file starts absent and run
// counts begin at zero. A fatal failure in SetUp keeps the test body from running.
class MavenRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The real mvn must be found before PATH is changed below. Looked up afterwards, the name
    // would resolve to the wrapper, which would then exec itself forever.
    auto mvn = core::LookPath("mvn");
    ASSERT_TRUE(mvn.Ok()) << mvn.Error().Message();
    fs::create_directories(t_ / "bin");
    fs::create_directories(t_ / "home");
    // "$*" joins the arguments with spaces, so one run without newlines in its arguments is one
    // line in mvn-runs, while "$@" hands them on still separated. With exec, mvn takes over the
    // wrapper's process, so its exit status and output reach the tool unchanged. Mode 0755 lets
    // the script be found as a command.
    t_.Write(
        "bin/mvn",
        "#!/bin/sh\necho \"$*\" >> '" + t_ / "mvn-runs" + "'\nexec '" + mvn.Value() + "' \"$@\"\n",
        0755);
    // The old PATH stays behind the wrapper's directory because the script, mvn and the jar
    // command still need it.
    core::Setenv("PATH", t_ / "bin" + ":" + core::Getenv("PATH"));
    core::Setenv("HOME", t_ / "home");
    // Java on Linux normally takes user.home from the account entry, not from HOME, so Maven would
    // otherwise use the real account's .m2 directory.
    core::Setenv("MAVEN_OPTS", "-Duser.home=" + t_ / "home");
  }

  // A copy of a fixture project; returns its directory.
  std::string Project(const std::string& name) {
    // Tests may edit the copy, as the cache test does with its pom, without changing the fixture
    // for others.
    fs::copy(MavenFixture(name), t_ / name, fs::copy_options::recursive);
    return t_ / name;
  }

  // The recorded runs whose arguments contain goal.
  std::vector<std::string> Runs(const std::string& goal) {
    // Matching is by substring on the whole recorded line, and lines keep the order in which the
    // runs began.
    std::vector<std::string> out;
    std::istringstream in(ReadFile(t_ / "mvn-runs"));
    for (std::string l; std::getline(in, l);)
      if (l.find(goal) != std::string::npos) out.push_back(l);
    return out;
  }

  // A tool over a project, built as the archive tool builds one (no local-repository query).
  std::shared_ptr<MavenBuildTool> DirectTool(const std::string& dir, core::Logger log = {}) {
    // Settings and repository are fixed here instead of going through GetBuildTool, so mvn-runs
    // holds no help:evaluate line from building the tool.
    MavenBaseTool base;
    base.mvn_settings_file = kDebianSettings;
    base.mvn_local_repo = "/usr/share/maven-repo";
    base.log = log.Named("mvn-bldtool");
    return std::make_shared<MavenBuildTool>(base, dir + "/pom.xml");
  }

  // Lists the three variables SetUp overwrites and three more that the fixture leaves alone. As a
  // member it is constructed before SetUp runs.
  testing::ScopedEnv env_{"PATH",   "HOME",      "MAVEN_OPTS",
                          "TMPDIR", "JAVA_HOME", "TRELVANE_TRUSTSTORE_PASSWORD"};
  TempTree t_;
};

// Takes top-level items alone; whatever sits in added_deps has to be checked separately.
std::vector<std::string> Names(const std::vector<provider::DepDAGItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.dep.name);
  return out;
}

TEST_F(MavenRun, SingleModuleTreeAndCache) {
  auto dir = Project("single");
  LogCapture logs;
  // The location is the project directory, not the pom, so the factory has to recognise a Maven
  // project by itself.
  BuildToolConfig cfg;
  cfg.config.location = dir;
  cfg.maven_settings_file = kDebianSettings;
  auto tool = GetBuildTool(logs.Logger(), cfg);
  ASSERT_NE(tool, nullptr);
  EXPECT_NE(dynamic_cast<MavenBuildTool*>(tool.get()), nullptr);
  // Offline Maven has no help plugin here: the repository comes from the settings file.
  EXPECT_EQ(tool->GetLocalRepoPath(), "/usr/share/maven-repo");
  EXPECT_THAT(logs.Text(), HasSubstr("using maven local repo from settings file"));
  EXPECT_THAT(Runs("help:evaluate"),
              ElementsAre("help:evaluate -Dexpression=settings.localRepository -q -DforceStdout "
                          "-s /etc/maven/settings-debian.xml"));

  auto ctx = core::Context::Background();
  auto first = tool->GetDependencies(ctx);
  ASSERT_TRUE(first.Ok()) << first.Error().Message();
  const auto& deps = *first.Value();
  std::string pom_uri = core::FileURI(dir + "/pom.xml");
  ASSERT_EQ(deps.size(), 1u);
  const auto& items = deps.at(pom_uri);
  // Names are group and artifact joined by a dot, and ElementsAre fixes their order as well, which
  // the indexes below rely on.
  ASSERT_THAT(Names(items), ElementsAre("junit.junit", "org.apache.commons.commons-lang3"));
  // junit brings in hamcrest, so it is nested under junit and marked indirect instead of becoming
  // a third top-level item.
  ASSERT_EQ(items[0].added_deps.size(), 1u);
  EXPECT_EQ(items[0].added_deps[0].dep.name, "org.hamcrest.hamcrest");
  EXPECT_TRUE(items[0].added_deps[0].dep.indirect);
  // The prefix is the repository, the group with dots turned to slashes, the artifact and the
  // version: org.apache.commons, commons-lang3 and 3.12.0 give the path below.
  EXPECT_EQ(items[1].dep.FileUriPrefix(),
            "file:///usr/share/maven-repo/org/apache/commons/commons-lang3/3.12.0");
  EXPECT_EQ(items[1].dep.AllExtras().at("pomPath"), dir + "/pom.xml");
  EXPECT_THAT(Runs("dependency:tree"),
              ElementsAre("-B dependency:tree -Djava.net.useSystemProxies=true -s "
                          "/etc/maven/settings-debian.xml"));

  auto second = tool->GetDependencies(ctx);
  ASSERT_TRUE(second.Ok());
  // Comparing pointers shows that the second call returned the very same map, not an equal one
  // built again.
  EXPECT_EQ(second.Value().get(), first.Value().get());
  EXPECT_EQ(Runs("dependency:tree").size(), 1u);

  // XML allows a comment after the root element, so the pom changes while its dependencies do not.
  // A new run therefore comes from the file's change alone.
  std::ofstream(dir + "/pom.xml", std::ios::app) << "<!-- edited -->\n";
  auto third = tool->GetDependencies(ctx);
  ASSERT_TRUE(third.Ok());
  // first still holds the old map, so its address cannot be reused and differing pointers do mean
  // a new map.
  EXPECT_NE(third.Value().get(), first.Value().get());
  EXPECT_EQ(Runs("dependency:tree").size(), 2u);
}

TEST_F(MavenRun, ConcurrentColdCallsRunMavenOnce) {
  auto tool = DirectTool(Project("single"));
  // Sized before the threads start, so each thread writes its own slot and no lock is needed.
  std::vector<DepMap> got(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // i is captured by value because the loop goes on changing it. A failed call leaves its slot
    // null, which the checks after the join catch.
    threads.emplace_back([&, i] {
      auto r = tool->GetDependencies(core::Context::Background());
      if (r.Ok()) got[i] = r.Value();
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(got[0].get(), got[1].get());
  // Holds whether the calls overlap or one finishes first: either way a single run must serve
  // both.
  EXPECT_EQ(Runs("dependency:tree").size(), 1u);
}

TEST_F(MavenRun, MultiModuleTreesComeUnderTheRootPom) {
  auto dir = Project("multi");
  auto tool = DirectTool(dir);
  auto r = tool->GetDependencies(core::Context::Background());
  ASSERT_TRUE(r.Ok()) << r.Error().Message();
  // The modules' trees are merged under one key, the root pom, and pomPath names that pom for
  // nested dependencies too.
  ASSERT_EQ(r.Value()->size(), 1u);
  const auto& items = r.Value()->at(core::FileURI(dir + "/pom.xml"));
  ASSERT_THAT(Names(items),
              ElementsAre("org.apache.commons.commons-lang3", "org.apache.commons.commons-text"));
  EXPECT_TRUE(items[0].added_deps.empty());
  ASSERT_EQ(items[1].added_deps.size(), 1u);
  EXPECT_EQ(items[1].added_deps[0].dep.version, "debian");
  EXPECT_EQ(items[1].added_deps[0].dep.AllExtras().at("pomPath"), dir + "/pom.xml");
}

TEST_F(MavenRun, ChecksumsFromAPrivateLocalRepository) {
  // Maven fills a repository of the test's own from Debian's (as a mirror), offline in effect.
  std::string repo = t_ / "repo";
  // mirrorOf with * sends requests for any remote repository to the file URL, so Maven copies what
  // it needs into the empty local repository.
  std::string settings =
      t_.Write("settings.xml",
               "<settings>\n  <localRepository>" + repo +
                   "</localRepository>\n  <mirrors>\n    <mirror>\n      <id>debian</id>\n"
                   "      <mirrorOf>*</mirrorOf>\n      <url>file:///usr/share/maven-repo</url>\n"
                   "    </mirror>\n  </mirrors>\n</settings>\n");
  // The two checksum files differ on purpose: one belongs to a pom and has a file name after the
  // digest, the other belongs to a jar and is a bare digest. Both must yield just the digest.
  const std::string digest = "c6842c86792ff03b9f1d1fe2aab8dc23aa6c6f0e";
  t_.Write("repo/org/apache/commons/commons-lang3/3.12.0/commons-lang3-3.12.0.pom.sha1",
           digest + "  commons-lang3-3.12.0.pom\n");
  t_.Write("repo/junit/junit/4.13.2/junit-4.13.2.jar.sha1",
           "8ac9e16d933b6fb43bc7f576336b8f4d7eb5ba12");

  auto dir = Project("single");
  LogCapture logs;
  BuildToolConfig cfg;
  cfg.config.location = dir;
  cfg.maven_settings_file = settings;
  auto tool = GetBuildTool(logs.Logger(), cfg);
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->GetLocalRepoPath(), repo);

  auto r = tool->GetDependencies(core::Context::Background());
  ASSERT_TRUE(r.Ok()) << r.Error().Message();
  const auto& items = r.Value()->at(core::FileURI(dir + "/pom.xml"));
  ASSERT_THAT(Names(items), ElementsAre("junit.junit", "org.apache.commons.commons-lang3"));
  EXPECT_EQ(items[0].dep.ResolvedIdentifier(), "8ac9e16d933b6fb43bc7f576336b8f4d7eb5ba12");
  EXPECT_EQ(items[1].dep.ResolvedIdentifier(), digest);
  EXPECT_EQ(items[1].dep.FileUriPrefix(),
            "file://" + repo + "/org/apache/commons/commons-lang3/3.12.0");
  // hamcrest has no checksum anywhere: reported, without an identifier.
  EXPECT_EQ(items[0].added_deps.at(0).dep.ResolvedIdentifier(), "");
  EXPECT_THAT(logs.Text(), HasSubstr("error reading SHA hash file for dependency"));
  // Maven did use that repository.
  EXPECT_TRUE(
      fs::exists(repo + "/org/apache/commons/commons-lang3/3.12.0/commons-lang3-3.12.0.pom"));
}

TEST_F(MavenRun, FailingRunIsReportedAndNotRemembered) {
  auto tool = DirectTool(Project("broken"));
  // The count must equal i after each pass, 1 and then 2: a remembered failure would leave it at
  // 1.
  for (size_t i = 1; i <= 2; ++i) {
    auto r = tool->GetDependencies(core::Context::Background());
    ASSERT_FALSE(r.Ok());
    EXPECT_THAT(r.Error().Message(),
                StartsWith("maven dependency:tree command failed with error exit status 1, "
                           "maven output: "));
    EXPECT_THAT(r.Error().Message(), HasSubstr("[ERROR]"));
    EXPECT_EQ(Runs("dependency:tree").size(), i);
  }
}

TEST_F(MavenRun, RunEndsWithTheContext) {
  auto tool = DirectTool(Project("single"));
  // The test relies on Maven needing more than a second to start and build the tree.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(1));
  auto r = tool->GetDependencies(ctx);
  ASSERT_FALSE(r.Ok());
  // The message speaks of the Maven command, yet the deadline must stay recognisable as the cause
  // within the error.
  EXPECT_TRUE(core::Is(r.Error(), core::DeadlineExceeded()));
  EXPECT_THAT(r.Error().Message(), StartsWith("maven dependency:tree command failed with error "));
}

TEST_F(MavenRun, SourceFileLocationUnpacksOnce) {
  std::string dir = t_ / "repo/org/x/y/1.0";
  t_.Write("src/org/x/Y.java", "package org.x; class Y {}\n");
  fs::create_directories(dir);
  // With -C and a dot, entries are stored relative to src, so the archive holds org/x/Y.java.
  core::Command jar("jar", {"cf", dir + "/y-1.0-sources.jar", "-C", t_ / "src", "."});
  ASSERT_TRUE(jar.CombinedOutput().Ok());

  LogCapture logs;
  auto tool = DirectTool(Project("single"), logs.Logger());
  auto path = tool->GetSourceFileLocation(core::Context::Background(), "org/x/Y",
                                          dir + "/y-1.0-sources.jar", "Y.java");
  ASSERT_TRUE(path.Ok()) << path.Error().Message();
  // Sources land beside the archive. The last part of org/x/Y gives way to the file name, so the
  // result is org/x/Y.java under the archive's directory.
  EXPECT_EQ(path.Value(), dir + "/org/x/Y.java");
  EXPECT_EQ(ReadFile(path.Value()), "package org.x; class Y {}\n");

  // Unpacked already: the archive is not needed again.
  fs::remove(dir + "/y-1.0-sources.jar");
  EXPECT_EQ(tool->GetSourceFileLocation(core::Context::Background(), "org/x/Y",
                                        dir + "/y-1.0-sources.jar", "Y.java")
                .Value(),
            dir + "/org/x/Y.java");

  // A link planted in the repository where the sources would go is not written through.
  std::string other = t_ / "repo/org/z/w/1.0";
  fs::create_directories(other);
  fs::create_directories(t_ / "outside");
  // The archive's entries start with org, so following this link would put Y.java into outside.
  // The call must fail and leave that directory empty.
  fs::create_directory_symlink(t_ / "outside", other + "/org");
  core::Command jar2("jar", {"cf", other + "/w-1.0-sources.jar", "-C", t_ / "src", "."});
  ASSERT_TRUE(jar2.CombinedOutput().Ok());
  auto planted = tool->GetSourceFileLocation(core::Context::Background(), "org/x/Y",
                                             other + "/w-1.0-sources.jar", "Y.java");
  EXPECT_FALSE(planted.Ok());
  EXPECT_TRUE(fs::is_empty(t_ / "outside"));

  t_.Write("repo/bad/bad-sources.jar", "not a zip");
  auto bad = tool->GetSourceFileLocation(core::Context::Background(), "org/x/Y",
                                         t_ / "repo/bad/bad-sources.jar", "Y.java");
  ASSERT_FALSE(bad.Ok());
  EXPECT_THAT(logs.Text(), HasSubstr("error unpacking java archive"));
}

// The class's own archive (no sources beside it) is never unpacked: its class files are no
// source. Without a decompiler, or without the archive, the answer is an error naming it.
TEST_F(MavenRun, ClassArchiveWithoutSourcesIsNotUnpacked) {
  std::string dir = t_ / "repo/org/x/y/1.0";
  t_.Write("classes/org/x/Y.class", "not really a class");
  fs::create_directories(dir);
  core::Command jar("jar", {"cf", dir + "/y-1.0.jar", "-C", t_ / "classes", "."});
  ASSERT_TRUE(jar.CombinedOutput().Ok());
  auto tool = DirectTool(Project("single"));
  // The first case asks for a class archive that exists, the second for its absent sources
  // archive, and the third for one that does not exist at all. In the second, the message still
  // names y-1.0.jar, without the -sources suffix.
  struct Case {
    std::string jar_path;
    std::string message;
  } cases[] = {
      {dir + "/y-1.0.jar", "no sources archive beside " + dir + "/y-1.0.jar and no decompiler"},
      {dir + "/y-1.0-sources.jar",
       "no sources archive beside " + dir + "/y-1.0.jar and no decompiler"},
      {dir + "/z-1.0.jar", "no sources archive beside " + dir + "/z-1.0.jar and no such archive"},
  };
  for (const auto& c : cases) {
    auto path =
        tool->GetSourceFileLocation(core::Context::Background(), "org/x/Y", c.jar_path, "Y.java");
    ASSERT_FALSE(path.Ok()) << c.jar_path;
    EXPECT_THAT(path.Error().Message(), HasSubstr(c.message)) << c.jar_path;
  }
  // Checked after all cases, since unpacking y-1.0.jar in any of them would leave an org directory
  // here.
  EXPECT_FALSE(fs::exists(dir + "/org")) << "the class archive was unpacked";
}

}  // namespace
}  // namespace jprov::bldtool
