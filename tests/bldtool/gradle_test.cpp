// The Gradle build tool without Gradle: report, projects and version parsing, and the tool's runs
// against stand-in wrappers (shell scripts written by each test) that print canned output,
// record their arguments, environment and the build files they saw, and fail on request.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "bldtool/bldtool_test_util.h"
#include "bldtool/build_tool.h"
#include "bldtool/gradle.h"
#include "bldtool/gradle_resolver.h"
#include "bldtool/gradle_scripts.h"
#include "bldtool/maven_tree.h"
#include "core/uri.h"
#include "dependency/decompiler.h"

namespace jprov::bldtool {
namespace {

using testing::LogCapture;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempTree;

std::string GradleFixture(const std::string& rel) {
  return std::string(JPROV_TEST_SOURCE_DIR) + "/tests/fixtures/gradle/" + rel;
}

// Names directly inside dir, dotfiles included. They are sorted because directory iteration has no
// defined order and callers compare the whole list.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- report entries ----

struct EntryCase {
  std::string text;
  // True when the parser must return no item at all. That differs from text it cannot split, such
  // as "no colon at all", which still gives an item with an empty name and version.
  bool empty;
  std::string name, version;
};

TEST(ParseGradleDependencyString, Entries) {
  // The entries without a comment follow from greedy splitting. "g:a:c:1.0" takes "g:a" as the
  // group and "c" as the artifact, giving "g:a.c". "x:1.0" has too few separators for group,
  // artifact and version, so what follows its first colon becomes the name: "1.0" with no version.
  // ":a:1.0" has nothing before its first colon and falls back the same way to "a:1.0".
  const std::vector<EntryCase> cases = {
      {"org.a:b:1.0", false, "org.a.b", "1.0"},
      {"org.a:b -> 1.2", false, "org.a.b", "1.2"},
      // The requested version is not part of the name; the selected one is the version.
      {"org.a:b:1.0 -> 1.2", false, "org.a.b", "1.2"},
      {"javax.inject:javax.inject:debian -> 1", false, "javax.inject.javax.inject", "1"},
      {"project :lib", false, "lib", ""},
      {"project :app:lib", false, "app:lib", ""},
      {"org.a:b:1.0 (*)", true, "", ""},
      {"org.a:b:1.0 (n)", true, "", ""},
      {"org.a:b:1.0 (c)", true, "", ""},
      {"org.a:b:1.0 -> 2.0 (*)", true, "", ""},
      {"no colon at all", false, "", ""},
      {"", false, "", ""},
      {"x:1.0", false, "1.0", ""},
      {"g:a:c:1.0", false, "g:a.c", "1.0"},
      {":a:1.0", false, "a:1.0", ""},
      // Entries Gradle could not resolve keep a clean version.
      {"org.nonexistent:missing:9.9 FAILED", false, "org.nonexistent.missing", "9.9"},
      {"org.a:b:1.0 -> 1.2 FAILED", false, "org.a.b", "1.2"},
      {"org.a:b FAILED", false, "b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto item = ParseGradleDependencyString(c.text);
    ASSERT_EQ(!item.has_value(), c.empty);
    // Markers such as (*), (n) and (c) drop the entry, so there are no fields left to compare.
    if (!item) continue;
    EXPECT_EQ(item->dep.name, c.name);
    EXPECT_EQ(item->dep.version, c.version);
    // A single entry says nothing about nesting; the flag turns true for children in the
    // whole-report tests below.
    EXPECT_FALSE(item->dep.indirect);
    EXPECT_TRUE(item->added_deps.empty());
  }
}

// Away from the two chosen forms ("g:a:req -> sel", "project ..."), the entry parser is the
// pattern (.+):(.+)(:| -> )((.*) -> )?(.*) taken leftmost-first, then :(.*).
TEST(ParseGradleDependencyString, AgreesWithThePattern) {
  // Byte-wise, as the parser reads: "." matches any byte but a line feed, valid UTF-8 or not.
  RE2::Options latin1;
  latin1.set_encoding(RE2::Options::EncodingLatin1);
  // The first group is greedy: "a:b:c:d:e" splits into "a:b:c", "d" and "e", so the name is
  // "a:b:c.d" and the version "e".
  static const RE2 kFull(R"((.+):(.+)(:| -> )((.*) -> )?(.*))", latin1);
  static const RE2 kBare(R"(:(.*))", latin1);
  const std::vector<std::string> texts = {
      "a:b:c",
      "a:b",
      "a:b -> c",
      "a::b",
      "::",
      "a:b:",
      ":b:c",
      "a -> b:c",
      "a:b -> ",
      "a:b -> c -> d",
      "a:b:c:d:e",
      "x:y -> z:w",
      "-> a:b",
      "a:: -> b",
      "a:b::c",
      "a: -> b",
      " -> : -> ",
      "ab:c",
      "a:bc -> d",
      "a:b:c d e",
      ":",
      "a:",
      "g:a:1.0-rc1",
      "g:a:{strictly 1}",
      "commons-cli:common\x94\xd2"
      "cli:1.5.0",
      "\xff:\xfe:\xfd",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    std::string c1, c2, c3, c4, c5, c6, name;
    std::string version;
    if (RE2::PartialMatch(t, kFull, &c1, &c2, &c3, &c4, &c5, &c6)) {
      // For "org.a:b:1.0 -> 1.2" the pattern would capture "org.a:b" and "1.0" and so put the
      // requested version into the name. The parser deliberately differs there, and the Entries
      // test covers that form.
      if (c3 == " -> " && c1.find(':') != std::string::npos) continue;  // the chosen split
      name = c1 + "." + c2;
      version = c6;
    } else if (RE2::PartialMatch(t, kBare, &c1)) {
      // The fallback keeps everything after the first colon as the name and leaves the version
      // empty.
      name = c1;
    }
    auto item = ParseGradleDependencyString(t);
    // None of these texts ends in a skip marker, so even ":" or "::" must give an item.
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->dep.name, name);
    EXPECT_EQ(item->dep.version, version);
  }
}

// ---- whole reports ----

std::vector<provider::DepDAGItem> ParseText(const std::string& text) {
  return ParseGradleDependencyOutput(SplitLines(text));
}

TEST(ParseGradleDependencyOutput, NestingAndSkippedLines) {
  // A level is five characters of prefix: "\---" after "|    " is depth 1, after ten characters
  // depth 2, which puts org.g:h below org.c:d. Headings and blank lines carry no entry.
  auto items = ParseText(
      "compileClasspath - Compile classpath for source set 'main'.\n"
      "+--- org.a:b:1.0\n"
      "|    \\--- org.c:d:2.0\n"
      "|         \\--- org.g:h:4.0\n"
      "+--- org.x:y:1.0 (c)\n"
      "\\--- org.e:f:3.0 (*)\n"
      "|    \\--- org.orphan:child:1.0\n"  // its parent line was skipped: attaches to org.a:b
      "\n"
      "runtimeClasspath - Runtime classpath of source set 'main'.\n"
      "\\--- org.a:b -> 1.2\n"
      "     +--- project :lib\n"
      "     \\--- org.k:l:1.0 (n)\n");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].dep.name, "org.a.b");
  EXPECT_EQ(items[0].dep.version, "1.0");
  EXPECT_FALSE(items[0].dep.indirect);
  ASSERT_EQ(items[0].added_deps.size(), 2u);
  EXPECT_EQ(items[0].added_deps[0].dep.name, "org.c.d");
  EXPECT_TRUE(items[0].added_deps[0].dep.indirect);
  ASSERT_EQ(items[0].added_deps[0].added_deps.size(), 1u);
  EXPECT_EQ(items[0].added_deps[0].added_deps[0].dep.name, "org.g.h");
  EXPECT_EQ(items[0].added_deps[1].dep.name, "org.orphan.child");
  // Configurations are not merged: org.a:b is listed again with the version selected in the second
  // one.
  EXPECT_EQ(items[1].dep.name, "org.a.b");
  EXPECT_EQ(items[1].dep.version, "1.2");
  // The (n) sibling is dropped, which leaves the project entry as the one child.
  ASSERT_EQ(items[1].added_deps.size(), 1u);
  EXPECT_EQ(items[1].added_deps[0].dep.name, "lib");
  EXPECT_EQ(items[1].added_deps[0].dep.version, "");
}

TEST(ParseGradleDependencyOutput, LinesWithoutAParentLevelAreSkipped) {
  auto items = ParseText(
      "|    \\--- org.no:parent:1.0\n"  // nothing at depth 0 yet
      "+--- org.a:b:1.0\n"
      "|         \\--- org.skips:a-level:1.0\n"  // depth 2 under a depth-0 item
      "  \\--- org.short:prefix:1.0\n"           // a prefix under five characters
      "+--- \n"                                  // an entry with nothing in it stays
      "+---org.no:space:1.0\n"
      "x--- org.not:tree:1.0\n");
  // What remains is org.a:b and the empty entry. A branch marker needs a space after its dashes
  // and must start with "+" or "\", so the last two lines do not count as entries.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].dep.name, "org.a.b");
  // The depth-2 line has no depth-1 parent here. It is dropped rather than attached one level
  // higher.
  EXPECT_TRUE(items[0].added_deps.empty());
  EXPECT_EQ(items[1].dep.name, "");
  EXPECT_EQ(items[1].dep.version, "");
}

// A deep chain must neither recurse nor copy paths per line.
TEST(ParseGradleDependencyOutput, DeepChainIsLinear) {
  std::string text = "+--- g:a0:1\n";
  std::string prefix;
  // Line i carries 5 * i characters of prefix, so the text comes to about 10 MB for 2000 levels.
  // Work that grew with the depth on top of that would be felt here.
  constexpr int kDepth = 2000;
  for (int i = 1; i < kDepth; ++i) {
    prefix += "|    ";
    text += prefix + "\\--- g:a" + std::to_string(i) + ":1\n";
  }
  auto items = ParseText(text);
  ASSERT_EQ(items.size(), 1u);
  // Walks down by pointer in a loop, so the check itself does not recurse either; items must stay
  // unchanged meanwhile.
  const provider::DepDAGItem* at = &items[0];
  int levels = 1;
  while (!at->added_deps.empty()) {
    at = &at->added_deps[0];
    ++levels;
  }
  // Counting starts at 1 for a0, so the last entry is a1999.
  EXPECT_EQ(levels, kDepth);
  EXPECT_EQ(at->dep.name, "g.a" + std::to_string(kDepth - 1));
}

// Real Gradle 4.4.1 output of the two fixture projects.
TEST(ParseGradleDependencyOutput, CapturedReports) {
  auto single = ParseText(ReadFile(GradleFixture("output/single-dependencies.txt")));
  // compile, compileClasspath, default, runtime, runtimeClasspath, testCompile,
  // testCompileClasspath, testRuntime, testRuntimeClasspath: three entries each.
  ASSERT_EQ(single.size(), 27u);
  EXPECT_EQ(single[0].dep.name, "javax.inject.javax.inject");
  EXPECT_EQ(single[0].dep.version, "1");
  EXPECT_EQ(single[1].dep.name, "javax.inject.javax.inject");  // "debian -> 1"
  EXPECT_EQ(single[1].dep.version, "1");
  EXPECT_EQ(single[2].dep.name, "commons-cli.commons-cli");
  EXPECT_EQ(single[2].dep.version, "1.5.0");

  auto multi = ParseText(ReadFile(GradleFixture("output/multi-dependencies.txt")));
  // app: project :lib (with junit and hamcrest below) and junit again as "(*)", skipped.
  const provider::DepDAGItem* lib = nullptr;
  for (const auto& item : multi) {
    if (item.dep.name == "lib") lib = &item;
    // Entries at the top of a report are direct dependencies, whichever project's report they come
    // from.
    EXPECT_FALSE(item.dep.indirect);
  }
  ASSERT_NE(lib, nullptr);
  ASSERT_EQ(lib->added_deps.size(), 1u);
  EXPECT_EQ(lib->added_deps[0].dep.name, "junit.junit");
  EXPECT_EQ(lib->added_deps[0].dep.version, "4.13.2");
  EXPECT_TRUE(lib->added_deps[0].dep.indirect);
  ASSERT_EQ(lib->added_deps[0].added_deps.size(), 1u);
  EXPECT_EQ(lib->added_deps[0].added_deps[0].dep.name, "org.hamcrest.hamcrest");
  for (const auto& item : multi) {
    if (item.dep.name == "junit.junit") {
      // Gradle prints a "(*)" repeat without its children. Had such a line been kept, it would
      // appear here as a junit item with no child.
      EXPECT_EQ(item.added_deps.size(), 1u);
    }
  }
}

// ---- projects and version output ----

TEST(ParseGradleSubprojects, Markers) {
  struct ProjectsCase {
    std::string name, output;
    bool ok;
    // The projects expected in the result, or, when parsing fails, those collected in partial up
    // to that point.
    std::vector<std::string> paths;
  };
  // The list counts as complete once "No sub-projects" or "To see a list of" is seen. Reading ends
  // there, even if the marker comes before the root line, as the second case shows; output that
  // stops without a marker is an error.
  const std::vector<ProjectsCase> cases = {
      {"single", "Root project 'x'\nNo sub-projects\n\nTo see a list of the tasks\n", true, {}},
      {"no sub-projects before anything",
       "No sub-projects\nRoot project\n+--- Project ':a'\n",
       true,
       {}},
      {"two",
       "> Task :projects\nRoot project 'm'\n+--- Project ':app'\n\\--- Project ':lib'\n\n"
       "To see a list of the tasks of a project, run gradle <project-path>:tasks\n",
       true,
       {":app", ":lib"}},
      {"project lines before the root are ignored",
       "+--- Project ':early'\nRoot project\n"
       "\\--- Project ':a'\nTo see a list of\n",
       true,
       {":a"}},
      {"no end marker", "Root project 'm'\n+--- Project ':app'\n", false, {":app"}},
      {"empty", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> partial;
    // partial lets the caller see what was read before a failure, here ":app" when the end marker
    // is absent.
    auto got = ParseGradleSubprojects(c.output, &partial);
    ASSERT_EQ(got.Ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got.Value(), c.paths);
    } else {
      EXPECT_EQ(got.Error().Message(), "error parsing gradle dependency output");
      EXPECT_EQ(partial, c.paths);
    }
  }
}

TEST(ParseGradleVersion, Lines) {
  struct VersionCase {
    std::string output, want;
  };
  // Output without a usable version line is no error; it gives the zero version, whose text is
  // "0". In the last case the 70 KiB line ends the reading, so the Gradle 8.0 line after it is not
  // found.
  const std::vector<VersionCase> cases = {
      {"\n------\nGradle 4.4.1\r\n------\n", "4.4.1"},
      {"Welcome to Gradle 9.1!\nGradle 8.0\n", "9.1"},  // the first matching line wins
      {"Gradle 8.14", "8.14"},
      {"no version here\n", "0"},
      {std::string(70 * 1024, 'x') + "\nGradle 8.0\n", "0"},  // the reader stops at the long line
  };
  for (const auto& c : cases) {
    auto v = ParseGradleVersion(c.output);
    ASSERT_TRUE(v.Ok()) << v.Error().Message();
    EXPECT_EQ(GradleVersionText(v.Value()), c.want);
  }
  // A number too large to hold is an error, unlike a version that is absent, so it cannot pass for
  // version zero.
  auto too_big = ParseGradleVersion("Gradle 99999999999999999999999\n");
  EXPECT_FALSE(too_big.Ok());
}

// ---- construction and simple answers ----

TEST(GradleBuildTool, ConstructionNeedsAGroovyBuildScript) {
  TempTree t;
  // A Kotlin build script alone does not make a project for this tool.
  t.Write("kts/build.gradle.kts", "");
  t.Write("both/build.gradle", "");
  t.Write("both/pom.xml", "<project/>");
  LogCapture log;
  BuildToolConfig cfg;
  cfg.config.location = t / "kts";
  EXPECT_EQ(GetGradleBuildTool(log.Logger(), cfg), nullptr);
  cfg.config.location = "";
  EXPECT_EQ(GetGradleBuildTool(log.Logger(), cfg), nullptr);
  cfg.config.location = t / "both";
  // With build.gradle and pom.xml side by side, the general selection settles on Gradle.
  auto tool = GetBuildTool(log.Logger(), cfg);
  auto* gradle = dynamic_cast<GradleBuildTool*>(tool.get());
  ASSERT_NE(gradle, nullptr);
  EXPECT_EQ(gradle->BuildFile(), t / "both/build.gradle");
  EXPECT_FALSE(gradle->ShouldResolve());
  EXPECT_NE(log.Text().find("getting gradle build tool"), std::string::npos);
}

TEST(GradleBuildTool, LocalRepositoryAndGradleHome) {
  ScopedEnv env({"GRADLE_USER_HOME", "HOME"});
  GradleBuildTool tool(core::Logger(), "/p/build.gradle", "", "", nullptr);
  // Set after the tool was constructed: the paths are worked out from the environment at each
  // call, so one tool can give all three answers below.
  core::Setenv("GRADLE_USER_HOME", "/g");
  core::Setenv("HOME", "/home/u");
  EXPECT_EQ(tool.GetLocalRepoPath(), "/g/caches/modules-2/files-2.1");
  EXPECT_EQ(FindGradleHome(), "/g");
  // An empty GRADLE_USER_HOME counts as unset and the search moves on to .gradle below HOME.
  core::Setenv("GRADLE_USER_HOME", "");
  EXPECT_EQ(tool.GetLocalRepoPath(), "/home/u/.gradle/caches/modules-2/files-2.1");
  EXPECT_EQ(FindGradleHome(), "/home/u/.gradle");
  core::Unsetenv("GRADLE_USER_HOME");
  // With HOME empty as well, the last resort is /root/.gradle.
  core::Setenv("HOME", "");
  EXPECT_EQ(tool.GetLocalRepoPath(), "/root/.gradle/caches/modules-2/files-2.1");
  EXPECT_EQ(FindGradleHome(), "/root/.gradle");
}

// ---- runs against a stand-in wrapper ----

// A project in <tmp>/project whose gradlew prints "Gradle <version file>" for --version and
// canned output files otherwise. It records each run (arguments, JAVA_HOME, whether
// HOME were set) in <tmp>/calls.log and the build.gradle it saw in <tmp>/seen-build.gradle;
// <tmp>/fail-<first argument> makes that run fail, <tmp>/fail-java-<value> fails the runs
// with that JAVA_HOME.
class StandInProject : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.Write("project/build.gradle", kBuildScript);
    // The order in the script matters. The call is logged before the failure checks, so failed
    // runs are counted too. --version and projects exit before build.gradle is copied, so the seen
    // files come from task runs. The loop over the arguments saves the file named after
    // --build-file. Records go to the parent directory, which keeps the project directory
    // comparable after a run.
    t_.Write(
        "project/gradlew",
        "#!/bin/sh\n"
        "top=$(cd \"$(dirname \"$0\")/..\" && pwd)\n"
        "echo \"$*|JAVA_HOME=$JAVA_HOME|HOME=${HOME:+set}\" >> "
        "\"$top/calls.log\"\n"
        "[ -e \"$top/fail-java-$(basename \"$JAVA_HOME\")\" ] && exit 3\n"
        "[ -e \"$top/fail-$1\" ] && { echo \"failing $1\"; exit 2; }\n"
        "[ -e \"$top/sleep-$1\" ] && { cat build.gradle > \"$top/seen-build.gradle\"; sleep 30; }\n"
        "case \"$1\" in\n"
        "  --version) echo \"Gradle $(cat \"$top/version\")\"; exit 0 ;;\n"
        "  projects) cat \"$top/projects.txt\"; exit 0 ;;\n"
        "esac\n"
        "cat build.gradle > \"$top/seen-build.gradle\"\n"
        "ls -a > \"$top/seen-files.txt\"\n"
        "for a in \"$@\"; do [ -f \"$a\" ] && cat \"$a\" > \"$top/seen-build-file.gradle\"; done\n"
        "cat \"$top/report.txt\" 2>/dev/null\n"
        "exit 0\n",
        0755);
    // The default version takes the older path: Java 8 and a temporary build file. Tests for
    // Gradle 9 call SetVersion first.
    SetVersion("4.4.1");
    t_.Write("projects.txt", "Root project 'p'\nNo sub-projects\n");
    env_ = std::make_unique<ScopedEnv>(
        std::initializer_list<const char*>{"JAVA8_HOME", "JAVA_HOME", "GRADLE_USER_HOME"});
    // The two values need no JDK behind them: the wrapper just records them and compares their
    // last path component with the fail-java- files.
    core::Setenv("JAVA8_HOME", "/jdk8");
    core::Setenv("JAVA_HOME", "/jdk17");
    // Keeps the artifact cache inside the temporary tree, where the resolver tests place their
    // jars.
    core::Setenv("GRADLE_USER_HOME", t_ / "gradle-home");
    tool_ = std::make_unique<GradleBuildTool>(log_.Logger(), t_ / "project/build.gradle", "", "",
                                              nullptr);
  }
  // The wrapper reads this file on each --version run, so a test can change the version under an
  // existing tool.
  void SetVersion(const std::string& v) { t_.Write("version", v + "\n"); }
  // All runs so far, oldest first, in the form arguments|JAVA_HOME=value|HOME=set. Nothing after
  // the last "=" means the run was started without HOME.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::string all = ReadFile(t_ / "calls.log");
    for (auto line : SplitLines(all)) {
      if (!line.empty()) out.emplace_back(line);
    }
    return out;
  }
  // Everything in the project directory as it should be after a run.
  void ExpectProjectUntouched() const {
    EXPECT_EQ(ReadFile(t_ / "project/build.gradle"), kBuildScript);
    // The exact listing also catches leftovers, such as a temporary build file or a script still
    // under its moved-aside name.
    EXPECT_EQ(DirEntries(t_ / "project"), (std::vector<std::string>{"build.gradle", "gradlew"}));
  }

  // The second line marks the text as the project's own, so a restored script can be told from a
  // generated one.
  static constexpr const char* kBuildScript = "apply plugin: 'java'\n// the project's own\n";
  // Members are destroyed in reverse order, so the tool goes before the log it writes to and the
  // tree that holds its project.
  TempTree t_;
  LogCapture log_{9};
  std::unique_ptr<ScopedEnv> env_;
  std::unique_ptr<GradleBuildTool> tool_;
};

TEST_F(StandInProject, JavaHomeFollowsTheVersion) {
  struct JavaCase {
    std::string version, java8, want, err;
  };
  // The boundary is 8.14: 8.14.0 equals it and still gets JAVA8_HOME, while 8.14.1 is past it and
  // gets JAVA_HOME.
  const std::vector<JavaCase> cases = {
      {"8.14", "/jdk8", "/jdk8", ""},
      {"8.14.0", "/jdk8", "/jdk8", ""},
      {"4.4.1", "/jdk8", "/jdk8", ""},
      {"8.14.1", "/jdk8", "/jdk17", ""},
      {"9.0", "", "/jdk17", ""},
      // Without JAVA8_HOME the Java that runs this Gradle: here our JAVA_HOME.
      {"8.14", "", "/jdk17", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.java8);
    // The same tool serves all cases, so a version remembered from an earlier call would give the
    // wrong Java here.
    SetVersion(c.version);
    core::Setenv("JAVA8_HOME", c.java8);
    auto home = tool_->GetJavaHomeForGradle(core::Context::Background());
    if (c.err.empty()) {
      ASSERT_TRUE(home.Ok()) << home.Error().Message();
      EXPECT_EQ(home.Value(), c.want);
    } else {
      ASSERT_FALSE(home.Ok());
      EXPECT_EQ(home.Error().Message(), c.err);
    }
  }
  // Without a version line: the zero version, which needs Java 8.
  t_.Write("version", "");
  // Without the file the wrapper prints "Gradle" with no number after it, which parses as the zero
  // version.
  std::filesystem::remove(t_ / "version");
  // The last case left this empty, which would lead to the fallback instead of the Java 8 choice.
  core::Setenv("JAVA8_HOME", "/jdk8");
  auto home = tool_->GetJavaHomeForGradle(core::Context::Background());
  ASSERT_TRUE(home.Ok());
  EXPECT_EQ(home.Value(), "/jdk8");
}

TEST_F(StandInProject, WithoutJava8TheJavaThatRunsThisGradleServesWithAWarning) {
  SetVersion("4.4.1");
  core::Setenv("JAVA8_HOME", "");
  // The order of choice is JAVA8_HOME, then JAVA_HOME, then the java on PATH, and a candidate is
  // taken once the wrapper has run with it. The rest of the test rules the candidates out one by
  // one.
  auto home = tool_->GetJavaHomeForGradle(core::Context::Background());
  ASSERT_TRUE(home.Ok()) << home.Error().Message();
  EXPECT_EQ(home.Value(), "/jdk17");
  EXPECT_NE(log_.Text().find("JAVA8_HOME is not set: running Gradle 4.4.1 with JAVA_HOME"),
            std::string::npos)
      << log_.Text();

  // Our JAVA_HOME cannot run it: the java on PATH, which ran the version check.
  t_.Write("fail-java-jdk17", "");
  const std::string on_path = JavaOnPathHome();
  ASSERT_FALSE(on_path.empty()) << "the tests need a java on PATH";
  home = tool_->GetJavaHomeForGradle(core::Context::Background());
  ASSERT_TRUE(home.Ok()) << home.Error().Message();
  EXPECT_EQ(home.Value(), on_path);
  EXPECT_NE(log_.Text().find("with the java on PATH"), std::string::npos);

  // Neither can: no Java is guessed.
  t_.Write("fail-java-" + std::filesystem::path(on_path).filename().string(), "");
  // A run with no JAVA_HOME has an empty last component, so this file makes that run fail as well.
  t_.Write("fail-java-", "");
  home = tool_->GetJavaHomeForGradle(core::Context::Background());
  ASSERT_FALSE(home.Ok());
}

TEST_F(StandInProject, VersionRunsWithOnlyJavaHomeAndRetriesWithOurs) {
  // The first attempt with /jdk8 exits with 3, which must lead to a second attempt with JAVA_HOME
  // rather than an error.
  t_.Write("fail-java-jdk8", "");
  auto v = tool_->GetGradleVersion(core::Context::Background());
  ASSERT_TRUE(v.Ok()) << v.Error().Message();
  EXPECT_EQ(GradleVersionText(v.Value()), "4.4.1");
  // The empty HOME field shows that version checks do not inherit the full environment.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"--version|JAVA_HOME=/jdk8|HOME=",
                                               "--version|JAVA_HOME=/jdk17|HOME="}));
  // The name is "fail-" followed by "--version". The /jdk8 run still exits with 3, so the status 2
  // expected below belongs to the retry with /jdk17.
  t_.Write("fail---version", "");
  v = tool_->GetGradleVersion(core::Context::Background());
  ASSERT_FALSE(v.Ok());
  EXPECT_EQ(
      v.Error().Message(),
      "error trying to get Gradle version: exit status 2 - Gradle output: failing --version\n");
  EXPECT_NE(log_.Text().find("failed to get Gradle version"), std::string::npos);
}

TEST_F(StandInProject, MissingWrapper) {
  std::filesystem::remove(t_ / "project/gradlew");
  auto w = tool_->GetGradleWrapper();
  ASSERT_FALSE(w.Ok());
  EXPECT_EQ(w.Error().Message(), "a gradle wrapper is not present in the project");
  // Listing cannot do without the wrapper and reports an error, while pre-resolution, being
  // optional, does not.
  EXPECT_FALSE(tool_->GetDependencies(core::Context::Background()).Ok());
  // Pre-resolution only logs and skips.
  EXPECT_TRUE(tool_->ResolveDependenciesToCache(core::Context::Background()).Ok());
  EXPECT_NE(log_.Text().find("unable to get Gradle version, skipping dependency pre-resolution"),
            std::string::npos);
}

TEST_F(StandInProject, DependenciesAreCachedUntilTheBuildFileChanges) {
  t_.Write("projects.txt",
           "Root project 'p'\n+--- Project ':app'\n\\--- Project ':lib'\nTo see a list of\n");
  // The (*) line is skipped and org.c:d is nested, so one top-level item with one child is
  // expected below.
  t_.Write("report.txt", "+--- org.a:b:1.0\n|    \\--- org.c:d:2.0\n\\--- org.e:f:3.0 (*)\n");
  auto first = tool_->GetDependencies(core::Context::Background());
  ASSERT_TRUE(first.Ok()) << first.Error().Message();
  const auto& by_file = *first.Value();
  // The items of both subprojects are filed under the root build file, not under files of their
  // own.
  ASSERT_EQ(by_file.size(), 1u);
  const auto& items = by_file.at(core::FileURI(t_ / "project/build.gradle"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].added_deps.size(), 1u);
  // Version checks and projects with only JAVA_HOME; one report run for both subprojects.
  auto runs = Calls();
  ASSERT_FALSE(runs.empty());
  // The two paths from the projects output become two task names in a single command, which spares
  // a second Gradle start.
  EXPECT_EQ(runs.back(), ":app:dependencies :lib:dependencies|JAVA_HOME=/jdk8|HOME=");
  EXPECT_NE(std::find(runs.begin(), runs.end(), "projects|JAVA_HOME=/jdk8|HOME="), runs.end());

  const size_t before = Calls().size();
  auto second = tool_->GetDependencies(core::Context::Background());
  ASSERT_TRUE(second.Ok());
  EXPECT_EQ(second.Value(), first.Value());  // the same map
  // A hit starts no process at all, not even a version check.
  EXPECT_EQ(Calls().size(), before);

  // New content means a new digest, so the stored map no longer applies.
  t_.Write("project/build.gradle", "// changed\n");
  auto third = tool_->GetDependencies(core::Context::Background());
  ASSERT_TRUE(third.Ok());
  EXPECT_GT(Calls().size(), before);
}

TEST_F(StandInProject, FailedListingsAreNotCached) {
  // Without subprojects the report task is plain "dependencies", and that first argument selects
  // this failure file.
  t_.Write("fail-dependencies", "");
  auto first = tool_->GetDependencies(core::Context::Background());
  ASSERT_FALSE(first.Ok());
  EXPECT_EQ(first.Error().Message(),
            "error trying to get Gradle dependencies: exit status 2 - Gradle output: failing "
            "dependencies\n");
  // The build file is unchanged, so a failure kept in the cache would still be returned by the
  // next call.
  std::filesystem::remove(t_ / "fail-dependencies");
  t_.Write("report.txt", "\\--- org.a:b:1.0\n");
  auto second = tool_->GetDependencies(core::Context::Background());
  ASSERT_TRUE(second.Ok()) << second.Error().Message();
  EXPECT_EQ(second.Value()->begin()->second.size(), 1u);

  // The second listing succeeded and is cached. Without this edit the third call would be answered
  // from it and never reach the failing projects run.
  t_.Write("project/build.gradle", "// changed\n");
  t_.Write("fail-projects", "");
  auto third = tool_->GetDependencies(core::Context::Background());
  ASSERT_FALSE(third.Ok());
  EXPECT_EQ(third.Error().Message(),
            "error getting gradle subprojects: exit status 2 - Gradle output: failing projects\n");
  // Neither end marker is present, so the run succeeds but its output cannot be parsed.
  t_.Write("projects.txt", "Root project 'p'\n");
  std::filesystem::remove(t_ / "fail-projects");
  auto fourth = tool_->GetDependencies(core::Context::Background());
  ASSERT_FALSE(fourth.Ok());
  EXPECT_EQ(fourth.Error().Message(), "error parsing gradle dependency output");
}

TEST_F(StandInProject, OlderGradlePreResolvesWithATemporaryBuildFile) {
  // The successful round comes first because the failure file, once written, stays for the rest of
  // the test.
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing run" : "successful run");
    if (fail) t_.Write("fail---build-file", "");
    // Starts the log afresh, so the last call examined below belongs to this round.
    std::filesystem::remove(t_ / "calls.log");
    // Pre-resolution returns Ok even when Gradle fails; the two outcomes differ in what is logged.
    ASSERT_TRUE(tool_->ResolveDependenciesToCache(core::Context::Background()).Ok());
    auto runs = Calls();
    ASSERT_FALSE(runs.empty());
    const std::string& run = runs.back();
    // The temporary build file sits in the project directory itself, and the real build.gradle is
    // not touched. HOME=set in the next check shows that task runs, unlike version checks, get the
    // wider environment.
    EXPECT_TRUE(run.starts_with("--build-file " + (t_ / "project/.trelvane-resolve-deps-")));
    EXPECT_NE(run.find(".gradle trelvaneResolveDependencies --no-daemon|JAVA_HOME=/jdk8|HOME=set"),
              std::string::npos)
        << run;
    if (!fail) {
      // The temporary file is the project's script, a line break and the embedded task, so the
      // task sees the project's own configuration.
      EXPECT_EQ(ReadFile(t_ / "seen-build-file.gradle"),
                std::string(kBuildScript) + "\n" + std::string(scripts::kResolveDepsGradle4));
      EXPECT_NE(log_.Text().find("Gradle dependency resolution completed successfully"),
                std::string::npos);
    } else {
      EXPECT_NE(log_.Text().find("Gradle dependency resolution completed with warnings or errors"),
                std::string::npos);
    }
    ExpectProjectUntouched();
  }
  EXPECT_NE(log_.Text().find("using Gradle <9 resolve-deps task (embedded)"), std::string::npos);
}

TEST_F(StandInProject, Gradle9PreResolvesWithTheBuildFileSwappedAndRestored) {
  SetVersion("9.1");
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing run" : "successful run");
    if (fail) t_.Write("fail-trelvaneResolveDependencies", "");
    // Removed so that the content checked below cannot come from an earlier run.
    std::filesystem::remove(t_ / "seen-build.gradle");
    ASSERT_TRUE(tool_->ResolveDependenciesToCache(core::Context::Background()).Ok());
    // No --build-file here: the combined script takes the place of build.gradle for the run, and
    // JAVA_HOME is used because 9.1 is above 8.14.
    EXPECT_EQ(Calls().back(),
              "trelvaneResolveDependencies --no-daemon --no-configuration-cache|JAVA_HOME=/jdk17|"
              "HOME=set");
    if (!fail) {
      EXPECT_EQ(ReadFile(t_ / "seen-build.gradle"),
                std::string(kBuildScript) + "\n" + std::string(scripts::kResolveDepsGradle9));
      // The wrapper's listing, taken during the run, shows the original script waiting under its
      // moved-aside name.
      EXPECT_NE(ReadFile(t_ / "seen-files.txt").find("toberenamed-resolve-deps.gradle"),
                std::string::npos);
    }
    // Holds after the failing round too: putting the script back does not depend on how Gradle
    // exits.
    ExpectProjectUntouched();
  }
  EXPECT_NE(log_.Text().find("using Gradle 9+ resolve-deps task (embedded)"), std::string::npos);
}

// A run that outlives its context is killed; the build files are put back all the same.
TEST_F(StandInProject, Gradle9RunStoppedByTheContextRestoresTheProject) {
  SetVersion("9.1");
  // Makes the wrapper copy the build.gradle it sees and then sleep for 30 seconds, far past the
  // deadline set below.
  t_.Write("sleep-trelvaneResolveDependencies", "");
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(2));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(tool_->ResolveDependenciesToCache(ctx).Ok());
  cancel();
  // Well under the 30 second sleep, so the call can return in time only if the run was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // Proves that the swap had happened before the run was stopped; otherwise the final check would
  // hold without any restoring.
  EXPECT_NE(ReadFile(t_ / "seen-build.gradle").find("trelvaneResolveDependencies (v9)"),
            std::string::npos);
  EXPECT_NE(log_.Text().find("Gradle dependency resolution completed with warnings or errors"),
            std::string::npos);
  ExpectProjectUntouched();
}

// A file of the project's own that bears one of the swap's names (a build script moved aside
// by an interrupted run, or the project's own tmp.gradle) is neither replaced nor removed: the
// run stops before Gradle starts and the project is as it was.
TEST_F(StandInProject, Gradle9SwapNeverReplacesAFileOfTheProject) {
  SetVersion("9.1");
  struct Case {
    // The two operations use different file names for the swap, so each has its own pair of cases.
    bool resolver;  // the sources download, else pre-resolution
    std::string name;
    std::string error;  // the start of the error, after the project directory
  } cases[] = {
      {false, "toberenamed-resolve-deps.gradle", "error renaming file "},
      {false, "tmp-resolve-deps.gradle", "error copying file "},
      {true, "toberenamed.gradle", "error renaming file "},
      {true, "tmp.gradle", "error writing to temp file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t_.Write("project/" + c.name, "// the project's own " + c.name + "\n");
    // Counts task runs alone, since the version check is expected to call the wrapper before the
    // swap is tried.
    auto task_runs = [&] {
      auto all = Calls();
      return std::count_if(all.begin(), all.end(),
                           [](const std::string& call) { return call.starts_with("trelvane"); });
    };
    const auto runs = task_runs();
    std::string message;
    if (c.resolver) {
      auto resolver = tool_->GetResolver("/nowhere/decompiler.jar");
      ASSERT_TRUE(resolver.Ok()) << resolver.Error().Message();
      auto got = resolver.Value()->ResolveSources(core::Context::Background());
      ASSERT_FALSE(got.Ok());
      message = got.Error().Message();
    } else {
      auto err = tool_->ResolveDependenciesToCache(core::Context::Background());
      // The one outcome of pre-resolution that is not just logged: if the project's files cannot
      // be swapped, the caller gets an error.
      ASSERT_FALSE(err.Ok());
      message = err.Message();
    }
    EXPECT_TRUE(message.starts_with(c.error)) << message;
    // The operation must refuse an existing target; a plain rename or write would silently replace
    // the project's file.
    EXPECT_NE(message.find("file exists"), std::string::npos) << message;
    EXPECT_EQ(task_runs(), runs);  // the task never ran
    EXPECT_EQ(ReadFile(t_ / ("project/" + c.name)), "// the project's own " + c.name + "\n");
    // Has to go before the listing check, which accepts just build.gradle and gradlew.
    std::filesystem::remove(t_ / ("project/" + c.name));
    ExpectProjectUntouched();
  }
}

TEST_F(StandInProject, ResolverSwapsTheBuildFileForGradle9) {
  // 8.5 takes the temporary build file and Java 8, 9.1 the swap and JAVA_HOME.
  for (const std::string version : {"8.5", "9.1"}) {
    SCOPED_TRACE(version);
    SetVersion(version);
    for (bool fail : {false, true}) {
      // The wrapper looks at its first argument, which is the task name for 9.1 and --build-file
      // for 8.5, so both files are needed to fail either version.
      if (fail) t_.Write("fail-trelvaneDownloadSources", "");
      if (fail) t_.Write("fail---build-file", "");
      if (!fail) t_.Write("report.txt", "Found 0 sources for :local-lib:1.0\n");
      auto resolver = tool_->GetResolver("/nowhere/decompiler.jar");
      ASSERT_TRUE(resolver.Ok()) << resolver.Error().Message();
      auto got = resolver.Value()->ResolveSources(core::Context::Background());
      const bool gradle9 = version == "9.1";
      if (fail) {
        // Unlike pre-resolution, a failed sources run is an error for the caller, with Gradle's
        // output included.
        ASSERT_FALSE(got.Ok());
        EXPECT_TRUE(got.Error().Message().starts_with(
            "error trying to get sources for Gradle: exit status 2 - Gradle output: failing"));
      } else {
        ASSERT_TRUE(got.Ok()) << got.Error().Message();
        EXPECT_EQ(got.Value().sources_location, t_ / "project");
        // This is the directory above files-2.1, not the path that GetLocalRepoPath returns.
        EXPECT_EQ(got.Value().dependency_location, t_ / "gradle-home/caches/modules-2");
        const std::string run = Calls().back();
        if (gradle9) {
          EXPECT_EQ(run,
                    "trelvaneDownloadSources --no-daemon --no-configuration-cache|"
                    "JAVA_HOME=/jdk17|HOME=set");
          EXPECT_EQ(ReadFile(t_ / "seen-build.gradle"),
                    std::string(kBuildScript) + "\n" + std::string(scripts::kDownloadSourcesGradle9));
          EXPECT_NE(ReadFile(t_ / "seen-files.txt").find("toberenamed.gradle"), std::string::npos);
        } else {
          EXPECT_TRUE(run.starts_with("--build-file " + (t_ / "project/.trelvane-sources-")));
          EXPECT_NE(run.find(".gradle trelvaneDownloadSources --no-daemon|JAVA_HOME=/jdk8"),
                    std::string::npos);
          EXPECT_EQ(ReadFile(t_ / "seen-build-file.gradle"),
                    std::string(kBuildScript) + "\n" + std::string(scripts::kDownloadSourcesGradle4));
        }
        // The group-less module has no jar in the cache: skipped, logged.
        EXPECT_NE(log_.Text().find("artifact not found in cache, skipping decompilation"),
                  std::string::npos);
      }
      ExpectProjectUntouched();
      // Cleared so that the next version starts with its successful round.
      std::filesystem::remove(t_ / "fail-trelvaneDownloadSources");
      std::filesystem::remove(t_ / "fail---build-file");
    }
  }
}

// Thousands of unresolved artifacts do not start thousands of threads: the resolver runs as
// many tasks as decompilers may run at once, as the Maven resolver does.
TEST_F(StandInProject, ResolverTasksAreBoundedByTheProcessLimit) {
  // On Linux this directory has one entry per thread of the process.
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
      ++n;
    return n;
  };
  // One thread per artifact would mean 60 more, well above the limit of 20 checked at the end.
  constexpr int kArtifacts = 60;
  std::string report;
  for (int i = 0; i < kArtifacts; ++i) {
    const std::string a = "a" + std::to_string(i);
    report += "Found 0 sources for g:" + a + ":1.0\n";
    t_.Write("gradle-home/caches/modules-2/files-2.1/g/" + a + "/1.0/h/" + a + "-1.0.jar", "x");
  }
  t_.Write("report.txt", report);
  auto resolver = tool_->GetResolver("/nowhere/decompiler.jar");
  ASSERT_TRUE(resolver.Ok()) << resolver.Error().Message();
  auto gradle = std::dynamic_pointer_cast<GradleResolver>(resolver.Value());
  ASSERT_NE(gradle, nullptr);
  auto limiter = std::make_shared<dependency::ProcessLimiter>(2);
  // Must be in place before ResolveSources starts, so that its tasks compete for the two slots
  // held below.
  gradle->SetProcessLimiter(limiter);
  // Both decompiler slots are held, so every task that starts waits.
  auto s1 = limiter->Acquire(core::Context::Background());
  auto s2 = limiter->Acquire(core::Context::Background());
  ASSERT_TRUE(s1.Ok() && s2.Ok());
  const size_t before = threads();
  // Needs its own thread because the call cannot finish while both slots are taken.
  std::thread run([&] { (void)gradle->ResolveSources(core::Context::Background()); });
  size_t most = 0;
  // Samples for about two seconds (40 times 50 ms) and keeps the peak, as the tasks start at
  // moments the test does not control.
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    most = std::max(most, threads());
  }
  // Overwriting each result with an error destroys the slot it held. The waiting tasks can then go
  // on, and without this join would never return.
  s1 = core::Error::New("released");
  s2 = core::Error::New("released");
  run.join();
  // The run thread, the pool's 10 workers, two tasks and a few of the child-process layer.
  EXPECT_LT(most - before, 20u) << "threads while waiting: " << most << ", before: " << before;
}

// ---- sources output ----

TEST(ParseUnresolvedSourcesForGradle, Coordinates) {
  auto got = ParseUnresolvedSourcesForGradle(
      "Processing project: p\n"
      "Found 0 sources for org.a:b:1.0\n"
      "Found 1 sources for org.x:y:2.0\n"
      "Found 0 sources for org.a:b:1.0\n"  // another configuration: once only
      "  Found 0 sources for :local-lib:1.0\r\n"
      "Found 0 sources for nothing-here\n"
      "Found 0 sources for com.c:d:3.0-jre");
  ASSERT_TRUE(got.Ok());
  // Of the entries, org.x:y has sources, the second org.a:b is a repeat and "nothing-here" has no
  // coordinates, which leaves three.
  ASSERT_EQ(got.Value().size(), 3u);
  EXPECT_EQ(got.Value()[0], (dependency::JavaArtifact{false, "", "org.a", "b", "1.0", ""}));
  // With no group the artifact keeps just its name; the 1.0 is not carried over. The leading
  // spaces and the carriage return do not matter.
  EXPECT_EQ(got.Value()[1], (dependency::JavaArtifact{false, "", "", "local-lib", "", ""}));
  EXPECT_EQ(got.Value()[2], (dependency::JavaArtifact{false, "", "com.c", "d", "3.0-jre", ""}));

  // Receives what was parsed before the overlong line: g:a:1 is kept, while g:b:1 after it is
  // never read.
  std::vector<dependency::JavaArtifact> partial;
  auto too_long = ParseUnresolvedSourcesForGradle(
      "Found 0 sources for g:a:1\n" + std::string(65 * 1024, 'x') + "\nFound 0 sources for g:b:1\n",
      &partial);
  ASSERT_FALSE(too_long.Ok());
  EXPECT_EQ(partial.size(), 1u);
}

TEST(FindGradleArtifact, FirstInLexicalOrder) {
  TempTree t;
  t.Write("root/b/a-1.jar", "b");
  // This one is deeper but sorts first, because "a" comes before "b" in the directory above; depth
  // plays no part.
  t.Write("root/a/x/a-1.jar", "a");
  // The file name has to match as a whole, so a directory that merely begins with the jar's name
  // is no match.
  t.Write("root/a-1.jar.sha1/other", "");
  auto found = FindGradleArtifact(t / "root", "a-1.jar");
  ASSERT_TRUE(found.Ok());
  EXPECT_EQ(found.Value(), t / "root/a/x/a-1.jar");
  // No match in an existing directory is an empty path without an error, while a root that does
  // not exist is an error.
  auto none = FindGradleArtifact(t / "root", "zzz.jar");
  ASSERT_TRUE(none.Ok());
  EXPECT_EQ(none.Value(), "");
  auto missing = FindGradleArtifact(t / "absent", "a-1.jar");
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Error().Message(), "found error looking for artifact: lstat " + (t / "absent") +
                                           ": no such file or directory");
}

}  // namespace
}  // namespace jprov::bldtool
