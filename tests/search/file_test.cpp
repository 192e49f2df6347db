#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "search/file_search.h"

namespace jprov::search {
namespace {
namespace fs = std::filesystem;

// A small tree made per test; the process works in an empty directory meanwhile, since list
// entries are classified relative to the working directory.
class FileSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() /
            ("jprov-search-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    root_ = base_ / "root";
    for (const char* f : {"pom.xml", "src/main/java/com/Foo.java", "src/main/java/com/Bar.java",
                          "src/main/resources/app.properties", "src/test/java/com/FooTest.java",
                          "src2/Other.java", "sub/pom.xml", "sub/pomAxml", "target/gen/Gen.java"}) {
      touch(root_ / f);
    }
    fs::create_directory_symlink(root_ / "src", root_ / "linkdir");
    fs::create_symlink(root_ / "src/main/java/com/Foo.java", root_ / "linkfile.java");
    fs::create_directories(base_ / "cwd");
    old_ = fs::current_path();
    fs::current_path(base_ / "cwd");
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(base_);
  }

  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  std::string r(const std::string& rel) const { return (root_ / rel).string(); }
  std::vector<std::string> rs(std::initializer_list<const char*> rels) const {
    std::vector<std::string> out;
    for (const char* x : rels) out.push_back(r(x));
    return out;
  }

  FileSearcher searcher() const {
    FileSearcher s;
    s.rootPath = root_.string();
    return s;
  }
  std::vector<std::string> search(const FileSearcher& s, SearchCriteria c = {},
                                  SearchStats* stats = nullptr) const {
    auto res = s.Search(c, stats);
    EXPECT_TRUE(res.err.ok()) << res.err.message();
    return res.files;
  }

  fs::path base_, root_, old_;
};

TEST_F(FileSearchTest, NoConstraintsGivesEveryFileInWalkOrder) {
  SearchStats st;
  EXPECT_EQ(
      search(searcher(), {}, &st),
      rs({"linkfile.java", "pom.xml", "src/main/java/com/Bar.java", "src/main/java/com/Foo.java",
          "src/main/resources/app.properties", "src/test/java/com/FooTest.java", "src2/Other.java",
          "sub/pom.xml", "sub/pomAxml", "target/gen/Gen.java"}));
  EXPECT_EQ(st.walks, 1);
}

TEST_F(FileSearchTest, ConditionPatterns) {
  const auto javaFiles =
      rs({"linkfile.java", "src/main/java/com/Bar.java", "src/main/java/com/Foo.java",
          "src/test/java/com/FooTest.java", "src2/Other.java", "target/gen/Gen.java"});
  struct Case {
    std::string entry;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"*.java", javaFiles},     // not an expression: base-name glob
      {".*\\.java", javaFiles},  // expression
      {"/src/*/java/com/*.java", rs({"src/main/java/com/Bar.java", "src/main/java/com/Foo.java",
                                     "src/test/java/com/FooTest.java"})},
      {"Foo*", rs({"src/main/java/com/Foo.java", "src/test/java/com/FooTest.java"})},
      // pom.xml exists below the root: an exact file, also matching by base name.
      {"pom.xml", rs({"pom.xml", "sub/pom.xml"})},
      // A relative path to an existing file matches that file only.
      {"sub/pom.xml", rs({"sub/pom.xml"})},
      {"nothing-like-this", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    SearchStats st;
    EXPECT_EQ(search(searcher(), {{}, {c.entry}}, &st), c.want);
    EXPECT_EQ(st.walks, 1);
  }
}

TEST_F(FileSearchTest, MissingNameBecomesAnchoredExpression) {
  fs::remove(root_ / "pom.xml");
  EXPECT_EQ(search(searcher(), {{}, {"pom.xml"}}), rs({"sub/pom.xml", "sub/pomAxml"}));
}

TEST_F(FileSearchTest, ConditionEntryWithTwoPaths) {
  SearchCriteria c{{}, {r("src2/Other.java") + " " + r("sub/pom.xml"), ""}};
  EXPECT_EQ(search(searcher(), c), rs({"src2/Other.java", "sub/pom.xml"}));
  // A stray blank adds no entry that would match everything.
  SearchCriteria trailing{{}, {r("src2/Other.java") + " "}};
  EXPECT_EQ(search(searcher(), trailing), rs({"src2/Other.java"}));
}

TEST_F(FileSearchTest, IncludeAndExcludeRelativeDirectory) {
  auto s = searcher();
  s.providerScopeConstraints.IncludePathsOrPatterns = {"src/main"};
  EXPECT_EQ(search(s), rs({"src/main/java/com/Bar.java", "src/main/java/com/Foo.java",
                           "src/main/resources/app.properties"}));

  auto x = searcher();
  x.providerScopeConstraints.ExcludePathsOrPatterns = {"src/main"};
  EXPECT_EQ(search(x),
            rs({"linkfile.java", "pom.xml", "src/test/java/com/FooTest.java", "src2/Other.java",
                "sub/pom.xml", "sub/pomAxml", "target/gen/Gen.java"}));
}

TEST_F(FileSearchTest, IncludeAbsoluteDirectoryAndFile) {
  auto s = searcher();
  s.providerScopeConstraints.IncludePathsOrPatterns = {r("sub/pom.xml"), r("src/main/java")};
  SearchStats st;
  EXPECT_EQ(search(s, {}, &st),
            rs({"sub/pom.xml", "src/main/java/com/Bar.java", "src/main/java/com/Foo.java"}));
  EXPECT_EQ(st.walks, 1);
}

TEST_F(FileSearchTest, RuleIncludesReplaceProviderIncludes) {
  auto s = searcher();
  s.providerScopeConstraints.IncludePathsOrPatterns = {r("src/test")};
  s.ruleScopedConstraints.IncludePathsOrPatterns = {".*Foo\\.java"};
  EXPECT_EQ(search(s), rs({"src/main/java/com/Foo.java"}));
  // Rule exclusions replace provider exclusions in the same way.
  auto x = searcher();
  x.providerScopeConstraints.ExcludePathsOrPatterns = {r("src")};
  x.ruleScopedConstraints.ExcludePathsOrPatterns = {r("target")};
  auto got = search(x);
  EXPECT_NE(std::find(got.begin(), got.end(), r("src/main/java/com/Foo.java")), got.end());
  EXPECT_EQ(std::find(got.begin(), got.end(), r("target/gen/Gen.java")), got.end());
}

TEST_F(FileSearchTest, IntersectionWithIncludes) {
  auto s = searcher();
  s.providerScopeConstraints.IncludePathsOrPatterns = {r("src/main")};
  // Condition files outside the included ones drop out.
  SearchCriteria c{{}, {r("src/main/java/com/Foo.java"), r("sub/pom.xml")}};
  EXPECT_EQ(search(s, c), rs({"src/main/java/com/Foo.java"}));
  // Condition patterns are intersected too.
  EXPECT_EQ(search(s, {{}, {"*.java"}}),
            rs({"src/main/java/com/Bar.java", "src/main/java/com/Foo.java"}));
}

TEST_F(FileSearchTest, BaseNameEntersIntersectionAsBareName) {
  // Classified relative to the working directory, "Foo.java" is an existing file here.
  fs::current_path(root_ / "src/main/java/com");
  std::string logPath = (base_ / "log.txt").string();
  FILE* logFile = std::fopen(logPath.c_str(), "w");
  ASSERT_NE(logFile, nullptr);
  auto s = searcher();
  s.logger = core::Logger(std::make_shared<core::LogSink>(logFile, 20));
  s.providerScopeConstraints.IncludePathsOrPatterns = {r("src")};
  (void)s.Search({{}, {"Foo.java"}});
  std::fclose(logFile);
  std::ifstream in(logPath);
  std::string line, intersected;
  while (std::getline(in, line))
    if (line.find("msg=\"intersected files\"") != std::string::npos) intersected = line;
  EXPECT_NE(intersected.find(R"(files="[\"Foo.java\"]")"), std::string::npos) << intersected;
}

TEST_F(FileSearchTest, SymlinkToDirectoryContributesNothing) {
  auto files = search(searcher());
  for (const auto& f : files) EXPECT_EQ(f.find("linkdir"), std::string::npos) << f;
  auto inc = searcher();
  inc.ruleScopedConstraints.IncludePathsOrPatterns = {"linkdir"};
  EXPECT_TRUE(search(inc).empty());
}

TEST_F(FileSearchTest, SymlinkLoopDoesNotHang) {
  fs::create_directory_symlink(root_, root_ / "src/main/loop");
  auto files = search(searcher());
  EXPECT_EQ(files.size(), 10u);
}

TEST_F(FileSearchTest, ExcludedDirectoriesArePrunedByWholeName) {
  fs::current_path(root_);  // so that "src" is classified as a directory
  auto s = searcher();
  s.providerScopeConstraints.ExcludePathsOrPatterns = {"src", "sub/"};
  SearchStats st;
  EXPECT_EQ(search(s, {}, &st),
            rs({"linkfile.java", "pom.xml", "src2/Other.java", "target/gen/Gen.java"}));
}

TEST_F(FileSearchTest, ExcludedPatternsPruneBelowTheRootOnly) {
  // The root's own path contains "gen" too; only the directory below it is pruned.
  fs::remove(root_ / "linkdir");
  fs::remove(root_ / "linkfile.java");
  fs::path genRoot = base_ / "gen-root";
  fs::rename(root_, genRoot);
  root_ = genRoot;
  auto s = searcher();
  s.ruleScopedConstraints.ExcludePathsOrPatterns = {".*gen.*"};
  auto got = search(s);
  EXPECT_EQ(got.size(), 8u);
  EXPECT_EQ(std::find(got.begin(), got.end(), r("target/gen/Gen.java")), got.end());
}

// Patterns written as absolute paths match the full path (relative ones only the path below the
// root, as above).
TEST_F(FileSearchTest, AbsoluteExcludedPatternsMatchTheFullPath) {
  struct Case {
    std::string pattern;
    std::string gone;  // a file the pattern excludes
  };
  const Case cases[] = {
      {r("target") + "/*", "target/gen/Gen.java"},
      {"^" + r("src/test") + "/.*", "src/test/java/com/FooTest.java"},
      {r("src/main/resources") + "/*.properties", "src/main/resources/app.properties"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    for (bool rule : {true, false}) {
      auto s = searcher();
      (rule ? s.ruleScopedConstraints : s.providerScopeConstraints).ExcludePathsOrPatterns = {
          c.pattern};
      auto got = search(s);
      EXPECT_EQ(got.size(), 9u);
      EXPECT_EQ(std::find(got.begin(), got.end(), r(c.gone)), got.end());
    }
  }
}

// File names are bytes: one that is not UTF-8 is logged with U+FFFD at every verbosity, and
// never ends the process.
TEST_F(FileSearchTest, FileNameThatIsNotUTF8) {
  touch(root_ / "caf\xe9.txt");
  std::string logPath = (base_ / "log.txt").string();
  FILE* logFile = std::fopen(logPath.c_str(), "w");
  ASSERT_NE(logFile, nullptr);
  auto s = searcher();
  s.logger = core::Logger(std::make_shared<core::LogSink>(logFile, 20));
  s.ruleScopedConstraints.IncludePathsOrPatterns = {"*.txt"};
  s.ruleScopedConstraints.ExcludePathsOrPatterns = {"caf\xe9*"};
  auto res = s.Search({{"*.txt"}, {}});
  std::fclose(logFile);
  EXPECT_TRUE(res.err.ok()) << res.err.message();
  std::ifstream in(logPath);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("caf\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(all.find("caf\xe9"), std::string::npos);
}

TEST_F(FileSearchTest, CriteriaPatternsFilter) {
  EXPECT_EQ(search(searcher(), {{"*.properties"}, {}}), rs({"src/main/resources/app.properties"}));
  EXPECT_EQ(search(searcher(), {{"^/src/test/"}, {}}), rs({"src/test/java/com/FooTest.java"}));
}

TEST_F(FileSearchTest, AdditionalPathsComeFirst) {
  touch(base_ / "extra/lib/A.java");
  auto s = searcher();
  s.additionalPaths = {(base_ / "extra").string()};
  SearchStats st;
  auto got = search(s, {}, &st);
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[0], (base_ / "extra/lib/A.java").string());
  EXPECT_EQ(st.walks, 2);
}

TEST_F(FileSearchTest, WalkErrors) {
  FileSearcher s;
  s.rootPath = (base_ / "missing").string();
  s.stopOnWalkError = true;
  auto res = s.Search({});
  EXPECT_TRUE(res.files.empty());
  EXPECT_EQ(res.err.message(),
            "failed to walk all dirs - lstat " + s.rootPath + ": no such file or directory");
  auto pat = s.Search({{}, {"*.java"}});
  EXPECT_EQ(pat.err.message(),
            "failed to walk dirs - lstat " + s.rootPath + ": no such file or directory");

  // Without stopping: the result comes with the joined errors.
  auto t = searcher();
  t.additionalPaths = {(base_ / "nope").string()};
  auto both = t.Search({{}, {"*.properties"}});
  EXPECT_EQ(both.files, rs({"src/main/resources/app.properties"}));
  EXPECT_EQ(both.err.message(),
            "lstat " + (base_ / "nope").string() + ": no such file or directory");
}

TEST_F(FileSearchTest, OneWalkAndOneStatPerEntry) {
  auto s = searcher();
  s.ruleScopedConstraints.IncludePathsOrPatterns = {"*.java", r("sub")};
  s.ruleScopedConstraints.ExcludePathsOrPatterns = {"*Test*"};
  SearchStats st;
  auto got = search(s, {{"*.java"}, {"*.java", "Foo*"}}, &st);
  // "*Test*" is no expression; as a glob it drops FooTest.java by its base name.
  EXPECT_EQ(got, rs({"linkfile.java", "src/main/java/com/Bar.java", "src/main/java/com/Foo.java",
                     "src2/Other.java", "target/gen/Gen.java"}));
  EXPECT_EQ(st.walks, 2);  // the root and sub, each once
  // Each distinct string is queried once.
  SearchStats again;
  search(s, {{"*.java"}, {"*.java", "Foo*"}}, &again);
  EXPECT_EQ(again.statQueries, st.statQueries);
  EXPECT_LE(st.statQueries, 9);
}

// A stopped search reads no directory and says why, whatever its walk-error setting: a
// cancelled query must not wait for a walk of the whole project.
TEST_F(FileSearchTest, StopRequestEndsTheWalk) {
  for (bool stopOnWalkError : {false, true}) {
    SCOPED_TRACE(stopOnWalkError);
    FileSearcher s = searcher();
    s.stopOnWalkError = stopOnWalkError;
    SearchCriteria c;
    c.ConditionFilepaths = {".*\\.java"};
    std::stop_source stop;
    stop.request_stop();
    SearchStats st;
    auto res = s.Search(c, &st, stop.get_token());
    EXPECT_TRUE(res.files.empty());
    EXPECT_TRUE(core::is(res.err, core::Canceled())) << res.err.message();
    // Not stopped, the same search finds the files.
    EXPECT_FALSE(search(s, c).empty());
  }
}

}  // namespace
}  // namespace jprov::search
