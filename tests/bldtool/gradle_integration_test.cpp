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
using testing::readFile;
using testing::ScopedEnv;
using testing::TempTree;

std::string gradleFixture(const std::string& rel) {
  return std::string(JPROV_TEST_SOURCE_DIR) + "/tests/fixtures/gradle/" + rel;
}

// Every file below dir with its content, Gradle's own directories (.gradle, build) left out.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == ".gradle" || name == "build")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) {
      out[fs::relative(it->path(), dir).string()] = readFile(it->path().string());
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
  std::shared_ptr<gradleBuildTool> project(const std::string& name) {
    fs::copy(gradleFixture(name), t_ / "project", fs::copy_options::recursive);
    fs::copy_file(gradleFixture("gradlew"), t_ / "project/gradlew");
    fs::permissions(t_ / "project/gradlew", fs::perms::owner_all);
    BuildToolConfig cfg;
    cfg.Config.Location = t_ / "project";
    return std::dynamic_pointer_cast<gradleBuildTool>(getGradleBuildTool(log_.logger(), cfg));
  }
  // The wrapper runs so far, one line of arguments each.
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::string all = readFile(t_ / "gradlew.log");
    for (auto line : splitLines(all)) {
      if (!line.empty()) out.emplace_back(line);
    }
    return out;
  }

  TempTree t_;
  LogCapture log_{12};
  std::unique_ptr<ScopedEnv> env_;
};

const provider::DepDAGItem* findItem(const std::vector<provider::DepDAGItem>& items,
                                     const std::string& name) {
  for (const auto& item : items) {
    if (item.Dep.Name == name) return &item;
  }
  return nullptr;
}

// Without JAVA8_HOME, Debian's Gradle 4.4.1 runs on the installed JDK (JAVA_HOME), with a
// warning, instead of failing.
TEST_F(GradleProject, OldGradleWithoutJava8RunsOnTheJavaThatRunsIt) {
  core::Unsetenv("JAVA8_HOME");
  auto tool = project("single");
  ASSERT_NE(tool, nullptr);
  auto deps = tool->GetDependencies(core::Context::Background());
  ASSERT_TRUE(deps.ok()) << deps.error().message();
  EXPECT_EQ(deps.value()->at(core::FileURI(t_ / "project/build.gradle")).size(), 27u);
  EXPECT_NE(log_.text().find("JAVA8_HOME is not set: running Gradle 4.4.1 with JAVA_HOME"),
            std::string::npos)
      << log_.text();
}

TEST_F(GradleProject, SingleProjectListsOnceWhileTheBuildFileIsUnchanged) {
  auto tool = project("single");
  ASSERT_NE(tool, nullptr);

  auto deps = tool->GetDependencies(core::Context::Background());
  ASSERT_TRUE(deps.ok()) << deps.error().message();
  const auto& items = deps.value()->at(core::FileURI(t_ / "project/build.gradle"));
  // Nine configurations with dependencies, three entries each; the second javax.inject entry
  // is "debian -> 1".
  ASSERT_EQ(items.size(), 27u);
  for (size_t i = 0; i < items.size(); i += 3) {
    EXPECT_EQ(items[i].Dep.Name, "javax.inject.javax.inject");
    EXPECT_EQ(items[i].Dep.Version, "1");
    EXPECT_EQ(items[i + 1].Dep.Name, "javax.inject.javax.inject");
    EXPECT_EQ(items[i + 1].Dep.Version, "1");
    EXPECT_EQ(items[i + 2].Dep.Name, "commons-cli.commons-cli");
    EXPECT_EQ(items[i + 2].Dep.Version, "1.5.0");
  }
  const auto before = runs();
  EXPECT_EQ(before.back(), "dependencies");
  EXPECT_NE(std::find(before.begin(), before.end(), "projects"), before.end());

  auto again = tool->GetDependencies(core::Context::Background());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), deps.value());
  EXPECT_EQ(runs(), before);  // answered from the cache
}

TEST_F(GradleProject, TwoProjectsInOneReportRun) {
  auto tool = project("multi");
  ASSERT_NE(tool, nullptr);

  auto deps = tool->GetDependencies(core::Context::Background());
  ASSERT_TRUE(deps.ok()) << deps.error().message();
  EXPECT_EQ(runs().back(), ":app:dependencies :lib:dependencies");
  const auto& items = deps.value()->at(core::FileURI(t_ / "project/build.gradle"));
  const auto* lib = findItem(items, "lib");  // "project :lib" in app's report
  ASSERT_NE(lib, nullptr);
  ASSERT_EQ(lib->AddedDeps.size(), 1u);
  EXPECT_EQ(lib->AddedDeps[0].Dep.Name, "junit.junit");
  EXPECT_TRUE(lib->AddedDeps[0].Dep.Indirect);
  // app's own junit line is "(*)" and skipped; lib's report lists junit at the top.
  const auto* junit = findItem(items, "junit.junit");
  ASSERT_NE(junit, nullptr);
  EXPECT_EQ(junit->Dep.Version, "4.13.2");
  ASSERT_EQ(junit->AddedDeps.size(), 1u);
  EXPECT_EQ(junit->AddedDeps[0].Dep.Name, "org.hamcrest.hamcrest");
  EXPECT_EQ(junit->AddedDeps[0].Dep.Version, "debian");
}

TEST_F(GradleProject, PreResolutionWithGradle4LeavesTheProjectAsItWas) {
  auto tool = project("single");
  ASSERT_NE(tool, nullptr);
  const auto before = snapshot(t_ / "project");

  ASSERT_TRUE(tool->ResolveDependenciesToCache(core::Context::Background()).ok());
  const std::string log = log_.text();
  EXPECT_NE(log.find("using Gradle <9 resolve-deps task (embedded)"), std::string::npos);
  EXPECT_NE(log.find("Starting trelvaneResolveDependencies (Gradle 4-8)..."), std::string::npos);
  EXPECT_NE(log.find("Resolving configuration: compileClasspath"), std::string::npos);
  EXPECT_NE(log.find("Gradle dependency resolution completed successfully"), std::string::npos);
  EXPECT_EQ(log.find("encountered an error"), std::string::npos);
  const auto all = runs();
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(all.back().starts_with("--build-file " + (t_ / "project/.trelvane-resolve-deps-")));
  EXPECT_EQ(snapshot(t_ / "project"), before);
}

// The sources task prints "Found 0 sources for" for Debian's artifacts (Debian ships no sources
// jars); the resolver then decompiles their jars from Gradle's file cache. A file repository
// is read in place by Gradle, so the test puts the jars where Gradle keeps downloaded ones.
TEST_F(GradleProject, ResolverDecompilesWhatHasNoSources) {
  if (std::string(DECOMPILER_DOUBLE_JAR).empty() || !fs::exists(DECOMPILER_DOUBLE_JAR)) {
    GTEST_SKIP() << "the decompiler double is not built";
  }
  auto tool = project("single");
  ASSERT_NE(tool, nullptr);
  const std::string files = t_ / "gradle-home/caches/modules-2/files-2.1";
  for (const auto& [group, artifact, version] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"javax.inject", "javax.inject", "1"}, {"commons-cli", "commons-cli", "1.5.0"}}) {
    const std::string jar = artifact + "-" + version + ".jar";
    std::string groupPath = group;
    std::replace(groupPath.begin(), groupPath.end(), '.', '/');
    const std::string dest = files + "/" + group + "/" + artifact + "/" + version + "/0abc/" + jar;
    fs::create_directories(fs::path(dest).parent_path());
    fs::copy_file("/usr/share/maven-repo/" + groupPath + "/" + artifact + "/" + version + "/" + jar,
                  dest);
  }
  const auto before = snapshot(t_ / "project");

  auto resolver = tool->GetResolver(DECOMPILER_DOUBLE_JAR);
  ASSERT_TRUE(resolver.ok()) << resolver.error().message();
  auto got = resolver.value()->ResolveSources(core::Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value().sourcesLocation, t_ / "project");
  const std::string modules = t_ / "gradle-home/caches/modules-2";
  EXPECT_EQ(got.value().dependencyLocation, modules);
  const std::string log = log_.text();
  EXPECT_NE(log.find("Found 0 sources for javax.inject:javax.inject:1"), std::string::npos);
  EXPECT_NE(log.find("Found 0 sources for commons-cli:commons-cli:1.5.0"), std::string::npos);
  EXPECT_EQ(log.find("unable to get java artifact"), std::string::npos) << log;

  // commons-cli names itself in pom.properties; javax.inject does not and gets placeholders.
  const std::string cliSources =
      modules + "/commons-cli/commons-cli/1.5.0/commons-cli-1.5.0-sources.jar";
  EXPECT_TRUE(fs::exists(cliSources));
  EXPECT_TRUE(fs::exists(modules + "/io/trelvane/embededdep/javax.inject-1/0.0.0-SNAPSHOT/"
                                   "javax.inject-1-0.0.0-SNAPSHOT-sources.jar"));
  EXPECT_EQ(snapshot(t_ / "project"), before);
  EXPECT_TRUE(runs().back().starts_with("--build-file " + (t_ / "project/.trelvane-sources-")));

  // The language server asks for a class of the dependency: the sources jar is unpacked.
  auto source =
      tool->GetSourceFileLocation("org/apache/commons/cli/Option", cliSources, "Option.java");
  ASSERT_TRUE(source.ok()) << source.error().message();
  EXPECT_EQ(source.value(), modules +
                                "/commons-cli/commons-cli/1.5.0/org/apache/commons/cli/"
                                "Option.java");
  EXPECT_TRUE(fs::exists(source.value()));
  auto missing = tool->GetSourceFileLocation("a/B", modules + "/x/y/1/y-1-sources.jar", "B.java");
  ASSERT_FALSE(missing.ok());
}

}  // namespace
}  // namespace jprov::bldtool
