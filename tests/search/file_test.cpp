/*
 * Runs FileSearcher against a real directory tree and checks which files it returns, in what order
 * and at what cost. A search combines the searcher's provider and rule constraints with the
 * pattern and condition lists of its SearchCriteria, and SearchStats counts walks and file status
 * queries. Whether an entry is taken as a path, an expression or a glob depends on what exists on
 * disk and on the working directory, so several tests change that directory on purpose. The
 * fixture restores it afterwards, since it belongs to the whole process.
 */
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
    // Some names are traps: src2 shares a prefix with src, and pomAxml matches pom.xml once the
    // dot is read as an expression. Together with linkfile.java below, the tree holds ten files
    // that a search can return.
    for (const char* f : {"pom.xml", "src/main/java/com/Foo.java", "src/main/java/com/Bar.java",
                          "src/main/resources/app.properties", "src/test/java/com/FooTest.java",
                          "src2/Other.java", "sub/pom.xml", "sub/pomAxml", "target/gen/Gen.java"}) {
      Touch(root_ / f);
    }
    fs::create_directory_symlink(root_ / "src", root_ / "linkdir");
    fs::create_symlink(root_ / "src/main/java/com/Foo.java", root_ / "linkfile.java");
    fs::create_directories(base_ / "cwd");
    old_ = fs::current_path();
    fs::current_path(base_ / "cwd");
  }
  // gtest calls this even when an ASSERT has ended the test early, so the next test gets its
  // working directory back. The directory is left before the tree is deleted, as the process may
  // be standing inside it.
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(base_);
  }

  // The temporary stream is closed at the end of its statement, so the file is complete before a
  // search starts.
  static void Touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  std::string R(const std::string& rel) const { return (root_ / rel).string(); }
  std::vector<std::string> Rs(std::initializer_list<const char*> rels) const {
    std::vector<std::string> out;
    for (const char* x : rels) out.push_back(R(x));
    return out;
  }

  FileSearcher Searcher() const {
    FileSearcher s;
    s.root_path = root_.string();
    return s;
  }
  // EXPECT is used because ASSERT cannot return from a function that has a result. Tests that
  // expect an error call s.Search directly.
  std::vector<std::string> Search(const FileSearcher& s, SearchCriteria c = {},
                                  SearchStats* stats = nullptr) const {
    auto res = s.Search(c, stats);
    EXPECT_TRUE(res.err.Ok()) << res.err.Message();
    return res.files;
  }

  fs::path base_, root_, old_;
};

// Each directory is walked in byte order of its names, so pom.xml comes before pomAxml and Bar
// before Foo. The link to a file is listed, the link to a directory is not.
TEST_F(FileSearchTest, NoConstraintsGivesEveryFileInWalkOrder) {
  SearchStats st;
  EXPECT_EQ(
      Search(Searcher(), {}, &st),
      Rs({"linkfile.java", "pom.xml", "src/main/java/com/Bar.java", "src/main/java/com/Foo.java",
          "src/main/resources/app.properties", "src/test/java/com/FooTest.java", "src2/Other.java",
          "sub/pom.xml", "sub/pomAxml", "target/gen/Gen.java"}));
  EXPECT_EQ(st.walks, 1);
}

TEST_F(FileSearchTest, ConditionPatterns) {
  const auto java_files =
      Rs({"linkfile.java", "src/main/java/com/Bar.java", "src/main/java/com/Foo.java",
          "src/test/java/com/FooTest.java", "src2/Other.java", "target/gen/Gen.java"});
  struct Case {
    std::string entry;
    std::vector<std::string> want;
  };
  // The third entry shows that a glob with slashes applies to the path below the root: its first
  // star covers both main and test.
  const Case cases[] = {
      {"*.java", java_files},     // not an expression: base-name glob
      {".*\\.java", java_files},  // expression
      {"/src/*/java/com/*.java", Rs({"src/main/java/com/Bar.java", "src/main/java/com/Foo.java",
                                     "src/test/java/com/FooTest.java"})},
      {"Foo*", Rs({"src/main/java/com/Foo.java", "src/test/java/com/FooTest.java"})},
      // pom.xml exists below the root: an exact file, also matching by base name.
      {"pom.xml", Rs({"pom.xml", "sub/pom.xml"})},
      // A relative path to an existing file matches that file only.
      {"sub/pom.xml", Rs({"sub/pom.xml"})},
      {"nothing-like-this", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    SearchStats st;
    EXPECT_EQ(Search(Searcher(), {{}, {c.entry}}, &st), c.want);
    EXPECT_EQ(st.walks, 1);
  }
}

// With no pom.xml at the root the entry is read as an expression, whose dot matches any character,
// so sub/pomAxml is found too. While the file exists, the same entry gives no such match.
TEST_F(FileSearchTest, MissingNameBecomesAnchoredExpression) {
  fs::remove(root_ / "pom.xml");
  EXPECT_EQ(Search(Searcher(), {{}, {"pom.xml"}}), Rs({"sub/pom.xml", "sub/pomAxml"}));
}

TEST_F(FileSearchTest, ConditionEntryWithTwoPaths) {
  // One entry may hold several paths separated by a blank. The empty second entry must be ignored,
  // since as a pattern it would match every file.
  SearchCriteria c{{}, {R("src2/Other.java") + " " + R("sub/pom.xml"), ""}};
  EXPECT_EQ(Search(Searcher(), c), Rs({"src2/Other.java", "sub/pom.xml"}));
  // A stray blank adds no entry that would match everything.
  SearchCriteria trailing{{}, {R("src2/Other.java") + " "}};
  EXPECT_EQ(Search(Searcher(), trailing), Rs({"src2/Other.java"}));
}

// src/main does not exist in the empty working directory, yet both lists must apply it below the
// root. src/test has to survive the exclusion.
TEST_F(FileSearchTest, IncludeAndExcludeRelativeDirectory) {
  auto s = Searcher();
  s.provider_scope_constraints.include_paths_or_patterns = {"src/main"};
  EXPECT_EQ(Search(s), Rs({"src/main/java/com/Bar.java", "src/main/java/com/Foo.java",
                           "src/main/resources/app.properties"}));

  auto x = Searcher();
  x.provider_scope_constraints.exclude_paths_or_patterns = {"src/main"};
  EXPECT_EQ(Search(x),
            Rs({"linkfile.java", "pom.xml", "src/test/java/com/FooTest.java", "src2/Other.java",
                "sub/pom.xml", "sub/pomAxml", "target/gen/Gen.java"}));
}

// The result follows the order of the include list, so sub/pom.xml comes first although a walk of
// the root would reach src earlier. The single file adds no walk of its own.
TEST_F(FileSearchTest, IncludeAbsoluteDirectoryAndFile) {
  auto s = Searcher();
  s.provider_scope_constraints.include_paths_or_patterns = {R("sub/pom.xml"), R("src/main/java")};
  SearchStats st;
  EXPECT_EQ(Search(s, {}, &st),
            Rs({"sub/pom.xml", "src/main/java/com/Bar.java", "src/main/java/com/Foo.java"}));
  EXPECT_EQ(st.walks, 1);
}

// Foo.java lies outside src/test, so the result tells replacement from its alternatives: an
// intersection would be empty and a union would add FooTest.java.
TEST_F(FileSearchTest, RuleIncludesReplaceProviderIncludes) {
  auto s = Searcher();
  s.provider_scope_constraints.include_paths_or_patterns = {R("src/test")};
  s.rule_scoped_constraints.include_paths_or_patterns = {".*Foo\\.java"};
  EXPECT_EQ(Search(s), Rs({"src/main/java/com/Foo.java"}));
  // Rule exclusions replace provider exclusions in the same way.
  auto x = Searcher();
  x.provider_scope_constraints.exclude_paths_or_patterns = {R("src")};
  x.rule_scoped_constraints.exclude_paths_or_patterns = {R("target")};
  auto got = Search(x);
  // Foo.java is back although the provider excludes src, because only the rule's exclusion of
  // target applies.
  EXPECT_NE(std::find(got.begin(), got.end(), R("src/main/java/com/Foo.java")), got.end());
  EXPECT_EQ(std::find(got.begin(), got.end(), R("target/gen/Gen.java")), got.end());
}

// Includes and conditions must both hold: sub/pom.xml exists and is named by the condition, but
// lies outside src/main.
TEST_F(FileSearchTest, IntersectionWithIncludes) {
  auto s = Searcher();
  s.provider_scope_constraints.include_paths_or_patterns = {R("src/main")};
  // Condition files outside the included ones drop out.
  SearchCriteria c{{}, {R("src/main/java/com/Foo.java"), R("sub/pom.xml")}};
  EXPECT_EQ(Search(s, c), Rs({"src/main/java/com/Foo.java"}));
  // Condition patterns are intersected too.
  EXPECT_EQ(Search(s, {{}, {"*.java"}}),
            Rs({"src/main/java/com/Bar.java", "src/main/java/com/Foo.java"}));
}

TEST_F(FileSearchTest, BaseNameEntersIntersectionAsBareName) {
  // Classified relative to the working directory, "Foo.java" is an existing file here.
  fs::current_path(root_ / "src/main/java/com");
  // The log lies beside the root and not below it, so the search does not find it.
  std::string log_path = (base_ / "log.txt").string();
  FILE* log_file = std::fopen(log_path.c_str(), "w");
  ASSERT_NE(log_file, nullptr);
  auto s = Searcher();
  s.logger = core::Logger(std::make_shared<core::LogSink>(log_file, 20));
  s.provider_scope_constraints.include_paths_or_patterns = {R("src")};
  (void)s.Search({{}, {"Foo.java"}});
  // Closing flushes the log before it is read. s still holds the sink for this FILE and must not
  // search again.
  std::fclose(log_file);
  std::ifstream in(log_path);
  std::string line, intersected;
  while (std::getline(in, line))
    if (line.find("msg=\"intersected files\"") != std::string::npos) intersected = line;
  // The log writer escapes the quotes inside the value, so the backslashes belong to the expected
  // text.
  EXPECT_NE(intersected.find(R"(files="[\"Foo.java\"]")"), std::string::npos) << intersected;
}

TEST_F(FileSearchTest, SymlinkToDirectoryContributesNothing) {
  auto files = Search(Searcher());
  for (const auto& f : files) EXPECT_EQ(f.find("linkdir"), std::string::npos) << f;
  auto inc = Searcher();
  // Naming the link in an include must give an empty result; neither the files behind it nor the
  // whole tree may appear.
  inc.rule_scoped_constraints.include_paths_or_patterns = {"linkdir"};
  EXPECT_TRUE(Search(inc).empty());
}

// The new link leads from src/main back to the root. The count stays at ten, so no file is reached
// a second time through it.
TEST_F(FileSearchTest, SymlinkLoopDoesNotHang) {
  fs::create_directory_symlink(root_, root_ / "src/main/loop");
  auto files = Search(Searcher());
  EXPECT_EQ(files.size(), 10u);
}

// "src" must not take src2 with it, and the slash at the end of "sub/" must make no difference.
TEST_F(FileSearchTest, ExcludedDirectoriesArePrunedByWholeName) {
  fs::current_path(root_);  // so that "src" is classified as a directory
  auto s = Searcher();
  s.provider_scope_constraints.exclude_paths_or_patterns = {"src", "sub/"};
  SearchStats st;
  EXPECT_EQ(Search(s, {}, &st),
            Rs({"linkfile.java", "pom.xml", "src2/Other.java", "target/gen/Gen.java"}));
}

TEST_F(FileSearchTest, ExcludedPatternsPruneBelowTheRootOnly) {
  // The root's own path contains "gen" too; only the directory below it is pruned.
  fs::remove(root_ / "linkdir");
  // Both links hold absolute targets below the old root and would dangle after the rename. Without
  // linkfile.java nine files remain, and pruning target/gen leaves eight.
  fs::remove(root_ / "linkfile.java");
  fs::path gen_root = base_ / "gen-root";
  fs::rename(root_, gen_root);
  // R() and Searcher() build their paths from root_, so it has to follow the rename.
  root_ = gen_root;
  auto s = Searcher();
  s.rule_scoped_constraints.exclude_paths_or_patterns = {".*gen.*"};
  auto got = Search(s);
  EXPECT_EQ(got.size(), 8u);
  EXPECT_EQ(std::find(got.begin(), got.end(), R("target/gen/Gen.java")), got.end());
}

// Patterns written as absolute paths match the full path (relative ones only the path below the
// root, as above).
TEST_F(FileSearchTest, AbsoluteExcludedPatternsMatchTheFullPath) {
  struct Case {
    std::string pattern;
    std::string gone;  // a file the pattern excludes
  };
  // Each pattern covers a directory that holds a single file, so nine of the ten files must
  // remain. The first and third are globs, the second an anchored expression.
  const Case cases[] = {
      {R("target") + "/*", "target/gen/Gen.java"},
      {"^" + R("src/test") + "/.*", "src/test/java/com/FooTest.java"},
      {R("src/main/resources") + "/*.properties", "src/main/resources/app.properties"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // The same pattern is tried as a rule exclusion and as a provider exclusion, with the other
    // list left empty.
    for (bool rule : {true, false}) {
      auto s = Searcher();
      (rule ? s.rule_scoped_constraints : s.provider_scope_constraints).exclude_paths_or_patterns = {
          c.pattern};
      auto got = Search(s);
      EXPECT_EQ(got.size(), 9u);
      EXPECT_EQ(std::find(got.begin(), got.end(), R(c.gone)), got.end());
    }
  }
}

// File names are bytes: one that is not UTF-8 is logged with U+FFFD at every verbosity, and
// never ends the process.
TEST_F(FileSearchTest, FileNameThatIsNotUTF8) {
  // The byte E9 alone is not valid UTF-8. It appears in a file name here and in a pattern below,
  // so both can reach the log.
  Touch(root_ / "caf\xe9.txt");
  std::string log_path = (base_ / "log.txt").string();
  FILE* log_file = std::fopen(log_path.c_str(), "w");
  ASSERT_NE(log_file, nullptr);
  auto s = Searcher();
  s.logger = core::Logger(std::make_shared<core::LogSink>(log_file, 20));
  s.rule_scoped_constraints.include_paths_or_patterns = {"*.txt"};
  s.rule_scoped_constraints.exclude_paths_or_patterns = {"caf\xe9*"};
  auto res = s.Search({{"*.txt"}, {}});
  std::fclose(log_file);
  EXPECT_TRUE(res.err.Ok()) << res.err.Message();
  std::ifstream in(log_path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // EF BF BD is U+FFFD in UTF-8. The replacement has to be present and the raw byte absent from
  // the whole log.
  EXPECT_NE(all.find("caf\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(all.find("caf\xe9"), std::string::npos);
}

TEST_F(FileSearchTest, CriteriaPatternsFilter) {
  EXPECT_EQ(Search(Searcher(), {{"*.properties"}, {}}), Rs({"src/main/resources/app.properties"}));
  // The path is matched from below the root with a leading slash. Against the full path, which
  // starts with the temporary directory, the ^ could not match.
  EXPECT_EQ(Search(Searcher(), {{"^/src/test/"}, {}}), Rs({"src/test/java/com/FooTest.java"}));
}

// The extra directory gets a walk of its own and its one file precedes the ten from the root,
// which makes eleven files and two walks.
TEST_F(FileSearchTest, AdditionalPathsComeFirst) {
  Touch(base_ / "extra/lib/A.java");
  auto s = Searcher();
  s.additional_paths = {(base_ / "extra").string()};
  SearchStats st;
  auto got = Search(s, {}, &st);
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[0], (base_ / "extra/lib/A.java").string());
  EXPECT_EQ(st.walks, 2);
}

TEST_F(FileSearchTest, WalkErrors) {
  // The wording depends on the search: "failed to walk all dirs" without a condition, "failed to
  // walk dirs" with a pattern to match.
  FileSearcher s;
  s.root_path = (base_ / "missing").string();
  s.stop_on_walk_error = true;
  auto res = s.Search({});
  EXPECT_TRUE(res.files.empty());
  EXPECT_EQ(res.err.Message(),
            "failed to walk all dirs - lstat " + s.root_path + ": no such file or directory");
  auto pat = s.Search({{}, {"*.java"}});
  EXPECT_EQ(pat.err.Message(),
            "failed to walk dirs - lstat " + s.root_path + ": no such file or directory");

  // Without stopping: the result comes with the joined errors.
  auto t = Searcher();
  t.additional_paths = {(base_ / "nope").string()};
  // The missing extra directory does not cost the files found below the root. The error then comes
  // without the "failed to walk" prefix.
  auto both = t.Search({{}, {"*.properties"}});
  EXPECT_EQ(both.files, Rs({"src/main/resources/app.properties"}));
  EXPECT_EQ(both.err.Message(),
            "lstat " + (base_ / "nope").string() + ": no such file or directory");
}

TEST_F(FileSearchTest, OneWalkAndOneStatPerEntry) {
  auto s = Searcher();
  s.rule_scoped_constraints.include_paths_or_patterns = {"*.java", R("sub")};
  s.rule_scoped_constraints.exclude_paths_or_patterns = {"*Test*"};
  SearchStats st;
  auto got = Search(s, {{"*.java"}, {"*.java", "Foo*"}}, &st);
  // "*Test*" is no expression; as a glob it drops FooTest.java by its base name.
  EXPECT_EQ(got, Rs({"linkfile.java", "src/main/java/com/Bar.java", "src/main/java/com/Foo.java",
                     "src2/Other.java", "target/gen/Gen.java"}));
  EXPECT_EQ(st.walks, 2);  // the root and sub, each once
  // Each distinct string is queried once.
  SearchStats again;
  Search(s, {{"*.java"}, {"*.java", "Foo*"}}, &again);
  // Equal counts also show that s keeps no answers from one search to the next; otherwise the
  // second search would need fewer queries.
  EXPECT_EQ(again.stat_queries, st.stat_queries);
  EXPECT_LE(st.stat_queries, 9);
}

// A stopped search reads no directory and says why, whatever its walk-error setting: a
// cancelled query must not wait for a walk of the whole project.
TEST_F(FileSearchTest, StopRequestEndsTheWalk) {
  for (bool stop_on_walk_error : {false, true}) {
    SCOPED_TRACE(stop_on_walk_error);
    FileSearcher s = Searcher();
    s.stop_on_walk_error = stop_on_walk_error;
    SearchCriteria c;
    c.condition_filepaths = {".*\\.java"};
    std::stop_source stop;
    // The stop is requested before the search begins, so the outcome does not depend on timing.
    stop.request_stop();
    SearchStats st;
    auto res = s.Search(c, &st, stop.get_token());
    EXPECT_TRUE(res.files.empty());
    // Cancellation is reported even when walk errors do not stop a search, so a caller can tell an
    // empty result from an abandoned one.
    EXPECT_TRUE(core::Is(res.err, core::Canceled())) << res.err.Message();
    // Not stopped, the same search finds the files.
    EXPECT_FALSE(Search(s, c).empty());
  }
}

}  // namespace
}  // namespace jprov::search
