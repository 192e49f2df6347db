// The Gradle build tool and resolver with Debian's gradle (4.4.1) behind the fixture gradlew:
// offline, no daemon, a Gradle user home of the test's own, Debian's repository. Gradle takes
// 10-20 s to start, so each case makes its few runs count for several checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "bldtool/bldtool_test_util.h"
#include "bldtool/gradle.h"
#include "bldtool/gradle_resolver.h"
#include "bldtool/maven_tree.h"
#include "core/uri.h"

namespace jprov::bldtool {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempTree;

std::string GradleFixture(const std::string& rel) {
  return std::string(JPROV_TEST_SOURCE_DIR) + "/tests/fixtures/gradle/" + rel;
}

// Every file below dir with its content, Gradle's own directories (.gradle, build) left out.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == ".gradle" || name == "build")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) {
      out[fs::relative(it->path(), dir).string()] = ReadFile(it->path().string());
    }
  }
  return out;
}

class GradleProject : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/gradle")) GTEST_SKIP() << "Debian's gradle is not installed";
    env_ = std::make_unique<ScopedEnv>(
        std::initializer_list<const char*>{"JAVA8_HOME", "JAVA_HOME", "GRADLE_USER_HOME"});
    // The installed JDK serves as Java 8 too: Debian's Gradle 4.4.1 runs on it.
    const std::string jdk = fs::canonical("/usr/bin/javac").parent_path().parent_path().string();
    core::Setenv("JAVA8_HOME", jdk);
    core::Setenv("JAVA_HOME", jdk);
    core::Setenv("GRADLE_USER_HOME", t_ / "gradle-home");
  }
  // Copies fixture project <name> to <tmp>/project with the fixture wrapper; the tool for it.
  std::shared_ptr<GradleBuildTool> Project(const std::string& name) {
    fs::copy(GradleFixture(name), t_ / "project", fs::copy_options::recursive);
    fs::copy_file(GradleFixture("gradlew"), t_ / "project/gradlew");
    fs::permissions(t_ / "project/gradlew", fs::perms::owner_all);
    BuildToolConfig cfg;
    cfg.config.location = t_ / "project";
    return std::dynamic_pointer_cast<GradleBuildTool>(GetGradleBuildTool(log_.Logger(), cfg));
  }
  // The wrapper runs so far, one line of arguments each.
  std::vector<std::string> Runs() const {
    std::vector<std::string> out;
    std::string all = ReadFile(t_ / "gradlew.log");
    for (auto line : SplitLines(all)) {
      if (!line.empty()) out.emplace_back(line);
    }
    return out;
  }

  TempTree t_;
  LogCapture log_{12};
  std::unique_ptr<ScopedEnv> env_;
};

const provider::DepDAGItem* FindItem(const std::vector<provider::DepDAGItem>& items,
                                     const std::string& name) {
  for (const auto& item : items) {
    if (item.dep.name == name) return &item;
  }
  return nullptr;
}

// Without JAVA8_HOME, Debian's Gradle 4.4.1 runs on the installed JDK (JAVA_HOME), with a
// warning, instead of failing.
TEST_F(GradleProject, OldGradleWithoutJava8RunsOnTheJavaThatRunsIt) {
  core::Unsetenv("JAVA8_HOME");
  auto tool = Project("single");
  ASSERT_NE(tool, nullptr);
  auto deps = tool->GetDependencies(core::Context::Background());
  ASSERT_TRUE(deps.Ok()) << deps.Error().Message();
  EXPECT_EQ(deps.Value()->at(core::FileURI(t_ / "project/build.gradle")).size(), 27u);
  EXPECT_NE(log_.Text().find("JAVA8_HOME is not set: running Gradle 4.4.1 with JAVA_HOME"),
            std::string::npos)
      << log_.Text();
}

TEST_F(GradleProject, SingleProjectListsOnceWhileTheBuildFileIsUnchanged) {
  auto tool = Project("single");
  ASSERT_NE(tool, nullptr);

  auto deps = tool->GetDependencies(core::Context::Background());
  ASSERT_TRUE(deps.Ok()) << deps.Error().Message();
  const auto& items = deps.Value()->at(core::FileURI(t_ / "project/build.gradle"));
  // Nine configurations with dependencies, three entries each; the second javax.inject entry
  // is "debian -> 1".
  ASSERT_EQ(items.size(), 27u);
  for (size_t i = 0; i < items.size(); i += 3) {
    EXPECT_EQ(items[i].dep.name, "javax.inject.javax.inject");
    EXPECT_EQ(items[i].dep.version, "1");
    EXPECT_EQ(items[i + 1].dep.name, "javax.inject.javax.inject");
    EXPECT_EQ(items[i + 1].dep.version, "1");
    EXPECT_EQ(items[i + 2].dep.name, "commons-cli.commons-cli");
    EXPECT_EQ(items[i + 2].dep.version, "1.5.0");
  }
  const auto before = Runs();
  EXPECT_EQ(before.back(), "dependencies");
  EXPECT_NE(std::find(before.begin(), before.end(), "projects"), before.end());

  auto again = tool->GetDependencies(core::Context::Background());
  ASSERT_TRUE(again.Ok());
  EXPECT_EQ(again.Value(), deps.Value());
  EXPECT_EQ(Runs(), before);  // answered from the cache
}

TEST_F(GradleProject, TwoProjectsInOneReportRun) {
  auto tool = Project("multi");
  ASSERT_NE(tool, nullptr);

  auto deps = tool->GetDependencies(core::Context::Background());
  ASSERT_TRUE(deps.Ok()) << deps.Error().Message();
  EXPECT_EQ(Runs().back(), ":app:dependencies :lib:dependencies");
  const auto& items = deps.Value()->at(core::FileURI(t_ / "project/build.gradle"));
  const auto* lib = FindItem(items, "lib");  // "project :lib" in app's report
  ASSERT_NE(lib, nullptr);
  ASSERT_EQ(lib->added_deps.size(), 1u);
  EXPECT_EQ(lib->added_deps[0].dep.name, "junit.junit");
  EXPECT_TRUE(lib->added_deps[0].dep.indirect);
  // app's own junit line is "(*)" and skipped; lib's report lists junit at the top.
  const auto* junit = FindItem(items, "junit.junit");
  ASSERT_NE(junit, nullptr);
  EXPECT_EQ(junit->dep.version, "4.13.2");
  ASSERT_EQ(junit->added_deps.size(), 1u);
  EXPECT_EQ(junit->added_deps[0].dep.name, "org.hamcrest.hamcrest");
  EXPECT_EQ(junit->added_deps[0].dep.version, "debian");
}

TEST_F(GradleProject, PreResolutionWithGradle4LeavesTheProjectAsItWas) {
  auto tool = Project("single");
  ASSERT_NE(tool, nullptr);
  const auto before = Snapshot(t_ / "project");

  ASSERT_TRUE(tool->ResolveDependenciesToCache(core::Context::Background()).Ok());
  const std::string log = log_.Text();
  EXPECT_NE(log.find("using Gradle <9 resolve-deps task (embedded)"), std::string::npos);
  EXPECT_NE(log.find("Starting trelvaneResolveDependencies (Gradle 4-8)..."), std::string::npos);
  EXPECT_NE(log.find("Resolving configuration: compileClasspath"), std::string::npos);
  EXPECT_NE(log.find("Gradle dependency resolution completed successfully"), std::string::npos);
  EXPECT_EQ(log.find("encountered an error"), std::string::npos);
  const auto all = Runs();
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(all.back().starts_with("--build-file " + (t_ / "project/.trelvane-resolve-deps-")));
  EXPECT_EQ(Snapshot(t_ / "project"), before);
}

// The sources task prints "Found 0 sources for" for Debian's artifacts (Debian ships no sources
// jars); the resolver then decompiles their jars from Gradle's file cache. A file repository
// is read in place by Gradle, so the test puts the jars where Gradle keeps downloaded ones.
TEST_F(GradleProject, ResolverDecompilesWhatHasNoSources) {
  if (std::string(DECOMPILER_DOUBLE_JAR).empty() || !fs::exists(DECOMPILER_DOUBLE_JAR)) {
    GTEST_SKIP() << "the decompiler double is not built";
  }
  auto tool = Project("single");
  ASSERT_NE(tool, nullptr);
  const std::string files = t_ / "gradle-home/caches/modules-2/files-2.1";
  for (const auto& [group, artifact, version] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"javax.inject", "javax.inject", "1"}, {"commons-cli", "commons-cli", "1.5.0"}}) {
    const std::string jar = artifact + "-" + version + ".jar";
    std::string group_path = group;
    std::replace(group_path.begin(), group_path.end(), '.', '/');
    const std::string dest = files + "/" + group + "/" + artifact + "/" + version + "/0abc/" + jar;
    fs::create_directories(fs::path(dest).parent_path());
    fs::copy_file("/usr/share/maven-repo/" + group_path + "/" + artifact + "/" + version + "/" + jar,
                  dest);
  }
  const auto before = Snapshot(t_ / "project");

  auto resolver = tool->GetResolver(DECOMPILER_DOUBLE_JAR);
  ASSERT_TRUE(resolver.Ok()) << resolver.Error().Message();
  auto got = resolver.Value()->ResolveSources(core::Context::Background());
  ASSERT_TRUE(got.Ok()) << got.Error().Message();
  EXPECT_EQ(got.Value().sources_location, t_ / "project");
  const std::string modules = t_ / "gradle-home/caches/modules-2";
  EXPECT_EQ(got.Value().dependency_location, modules);
  const std::string log = log_.Text();
  EXPECT_NE(log.find("Found 0 sources for javax.inject:javax.inject:1"), std::string::npos);
  EXPECT_NE(log.find("Found 0 sources for commons-cli:commons-cli:1.5.0"), std::string::npos);
  EXPECT_EQ(log.find("unable to get java artifact"), std::string::npos) << log;

  // commons-cli names itself in pom.properties; javax.inject does not and gets placeholders.
  const std::string cli_sources =
      modules + "/commons-cli/commons-cli/1.5.0/commons-cli-1.5.0-sources.jar";
  EXPECT_TRUE(fs::exists(cli_sources));
  EXPECT_TRUE(fs::exists(modules + "/io/trelvane/embededdep/javax.inject-1/0.0.0-SNAPSHOT/"
                                   "javax.inject-1-0.0.0-SNAPSHOT-sources.jar"));
  EXPECT_EQ(Snapshot(t_ / "project"), before);
  EXPECT_TRUE(Runs().back().starts_with("--build-file " + (t_ / "project/.trelvane-sources-")));

  // The language server asks for a class of the dependency: the sources jar is unpacked.
  auto source = tool->GetSourceFileLocation(
      core::Context::Background(), "org/apache/commons/cli/Option", cli_sources, "Option.java");
  ASSERT_TRUE(source.Ok()) << source.Error().Message();
  EXPECT_EQ(source.Value(), modules +
                                "/commons-cli/commons-cli/1.5.0/org/apache/commons/cli/"
                                "Option.java");
  EXPECT_TRUE(fs::exists(source.Value()));
  auto missing = tool->GetSourceFileLocation(core::Context::Background(), "a/B",
                                             modules + "/x/y/1/y-1-sources.jar", "B.java");
  ASSERT_FALSE(missing.Ok());
}

}  // namespace
}  // namespace jprov::bldtool
