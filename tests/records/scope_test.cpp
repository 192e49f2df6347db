/*
 * Checks where a search takes its path limits from. GetScopedFilepaths reads included and excluded
 * paths from the path-scope template of a rule, given as a template map or a whole
 * ProviderContext. GetIncludedPathsFromConfig reads the includedPaths list of an InitConfig and
 * keeps the entries that exist below its location, which is why IncludedPathsTest builds a real
 * directory tree for each test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "records/scope.h"
#include "records/records.h"

namespace jprov::provider {
namespace {
using engine::ChainTemplate;
namespace fs = std::filesystem;

TEST(ScopeTest, GetScopedFilepaths) {
  std::map<std::string, ChainTemplate> none;
  auto empty = GetScopedFilepaths(none);
  EXPECT_TRUE(empty.included.empty());
  EXPECT_TRUE(empty.excluded.empty());

  // In a ChainTemplate literal the first list holds the included paths and the third the excluded
  // ones. A template under another name is ignored even though it has both.
  std::map<std::string, ChainTemplate> other{{"other", ChainTemplate{{"a"}, {}, {"b"}}}};
  EXPECT_TRUE(GetScopedFilepaths(other).included.empty());

  std::map<std::string, ChainTemplate> only_excl{
      {"trelvane.io/path-scope", ChainTemplate{{}, {}, {"target", ".*/gen/.*"}}}};
  auto e = GetScopedFilepaths(only_excl);
  EXPECT_TRUE(e.included.empty());
  EXPECT_EQ(e.excluded, (std::vector<std::string>{"target", ".*/gen/.*"}));

  std::map<std::string, ChainTemplate> both{
      {"trelvane.io/path-scope", ChainTemplate{{"/w/a.java", "/w/b.java"}, {}, {"x"}}}};
  auto b = GetScopedFilepaths(both);
  EXPECT_EQ(b.included, (std::vector<std::string>{"/w/a.java", "/w/b.java"}));
  EXPECT_EQ(b.excluded, (std::vector<std::string>{"x"}));

  provider::ProviderContext ctx;
  EXPECT_TRUE(GetScopedFilepaths(ctx).included.empty());
  ctx.templates = both;
  EXPECT_EQ(GetScopedFilepaths(ctx).included, b.included);
}

class IncludedPathsTest : public ::testing::Test {
 protected:
  // The process id and test name keep the directories apart when tests run in parallel.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("jprov-scope-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "src/main");
    fs::create_directories(root_ / "a/b");
    std::ofstream(root_ / "a/b/App.java") << "class App {}";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Relative entries are looked up below c.location, so the result does not depend on the working
  // directory.
  std::vector<std::string> Get(bool allow_files, provider::Value included) {
    provider::InitConfig c;
    c.location = root_.string();
    c.provider_specific_config = provider::AnyMap{{"includedPaths", std::move(included)}};
    return GetIncludedPathsFromConfig(allow_files, c);
  }

  fs::path root_;
};

// "missing" and the number 42 are dropped without an error, while order and repeats are kept. With
// allow_files false, a file is replaced by its directory: a/b/App.java gives a/b.
TEST_F(IncludedPathsTest, KeepsExistingEntriesAsWritten) {
  std::string abs = (root_ / "src/main").string();
  auto v = provider::Value::array({"src/main", "missing", 42, "a/b/App.java", abs, "src/main"});
  EXPECT_EQ(Get(false, v), (std::vector<std::string>{"src/main", "a/b", abs, "src/main"}));
  EXPECT_EQ(Get(true, v), (std::vector<std::string>{"src/main", "a/b/App.java", abs, "src/main"}));
  // A bare file name's directory part is ".".
  std::ofstream(root_ / "Top.java") << "";
  EXPECT_EQ(Get(false, provider::Value::array({"Top.java"})), (std::vector<std::string>{"."}));
}

// A lone string is not treated as a list of one. Null, an unset config and a config without the
// key give an empty result as well.
TEST_F(IncludedPathsTest, NotAListGivesNothing) {
  EXPECT_TRUE(Get(false, "src/main").empty());
  EXPECT_TRUE(Get(false, nullptr).empty());
  provider::InitConfig c;
  c.location = root_.string();
  EXPECT_TRUE(GetIncludedPathsFromConfig(false, c).empty());
  c.provider_specific_config = provider::AnyMap{};
  EXPECT_TRUE(GetIncludedPathsFromConfig(false, c).empty());
}

}  // namespace
}  // namespace jprov::provider
