/*
 * Pins the path helpers and the glob matcher on plain strings, without touching the file system.
 * The path tests cover the form used for comparison, cleaning, relative paths and containment in a
 * base directory. The glob tests cover matches, malformed patterns and a pattern that is costly to
 * backtrack.
 */
#include <gtest/gtest.h>

#include "search/path_normalize.h"

namespace jprov::search {
namespace {

TEST(PathNormalizeTest, NormalizePathForComparison) {
  struct Case {
    std::string in, want;
  };
  // Paths lose "file:", have their escapes decoded, turn backslashes into slashes, are cleaned and
  // put in lower case. "file:/home/u/./x/../A.java" thus becomes "/home/u/a.java". Escapes are
  // decoded without "file:" too, while a plus sign stays a plus.
  const Case cases[] = {
      {"file:///D:/Work/A%20B.java", "d:/work/a b.java"},
      {"file:///home/U/Src/A.java", "/home/u/src/a.java"},
      {"file:/home/u/./x/../A.java", "/home/u/a.java"},
      {"/home//u/A.java", "/home/u/a.java"},
      {"D:\\Work\\Src\\A.java", "d:/work/src/a.java"},
      // Without "file:" a leading "/D:" reads as a two-character scheme.
      {"/D:/Work/A.java", "/D:/Work/A.java"},
      {"file:/D:/Work/A.java", "d:/work/a.java"},
      {"C:/x/../y", "c:/y"},
      // Schemes of two or more characters are left exactly as they are.
      {"trelvane-jdt://contents/x.jar/A.class?=%20Q",
       "trelvane-jdt://contents/x.jar/A.class?=%20Q"},
      {"jdt:/X", "jdt:/X"},
      // One non-letter before the colon is no drive letter.
      {"1:/X/Y", "1:/X/Y"},
      // A colon first or last is not a scheme.
      {":/A", ":/a"},
      {"/A/B:", "/a/b:"},
      // Bad escapes are kept undecoded.
      {"file:///x/100%.java", "/x/100%.java"},
      {"file:///x/%zz", "/x/%zz"},
      {"/x/a+b%2Fc", "/x/a+b/c"},
      {"", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizePathForComparison(c.in), c.want);
  }
}

TEST(PathNormalizeTest, CleanAndRel) {
  EXPECT_EQ(CleanPath("a//b/./c/.."), "a/b");
  EXPECT_EQ(CleanPath("/../a"), "/a");
  // Leading ".." parts of a relative path have nothing to cancel against and stay, while at the
  // root, as in "/../a", they are dropped.
  EXPECT_EQ(CleanPath("../../a/.."), "../..");
  EXPECT_EQ(CleanPath("./"), ".");
  EXPECT_EQ(*RelPath("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(*RelPath("/a/b", "/a/x"), "../x");
  EXPECT_EQ(*RelPath("/a/b", "/a/b"), ".");
  EXPECT_EQ(*RelPath(".", "a/b"), "a/b");
  // There is no relative path between an absolute and a relative one, nor from a base that climbs
  // above the start to a target that doesn't: the name of the directory left behind is unknown.
  EXPECT_FALSE(RelPath("/a", "b").has_value());
  EXPECT_FALSE(RelPath("../a", "b").has_value());
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(BaseName("b"), "b");
  EXPECT_EQ(BaseName("/"), "/");
}

TEST(PathNormalizeTest, IsWithinBase) {
  struct Case {
    std::string base, target;
    bool want;
  };
  // Containment goes by whole components after cleaning: "/wx/a" merely shares letters with "/w",
  // "/w/../x" is really "/x", and "..x" is an ordinary name. A base contains itself.
  const Case cases[] = {
      {"/w", "/w", true},       {"/w", "/w/a/b.java", true}, {"/w/", "/w/./a", true},
      {"/w", "/wx/a", false},   {"/w", "/a", false},         {"/w/a", "/w", false},
      {"/w", "/w/../x", false}, {"/w", "/w/..x/a", true},    {"w", "/w/a", false},
      {"/", "/anything", true}, {".", "a/b", true},          {".", "../a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.target);
    EXPECT_EQ(IsWithinBase(c.base, c.target), c.want);
  }
}

TEST(GlobTest, Matches) {
  struct Case {
    std::string pattern, name;
    // nullopt stands for a malformed pattern, which is a different result from false, a valid
    // pattern that doesn't match.
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"*.java", "Foo.java", true},
      {"*.java", "/src/Foo.java", false},  // "*" does not cross a separator
      {"/src/*.java", "/src/Foo.java", true},
      {"/*/*.java", "/src/Foo.java", true},
      {"?oo.java", "Foo.java", true},
      {"?", "/", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[日本]", "本", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"*x", "a/x", false},
      // Malformed patterns are reported whatever the name.
      {"[", "a", std::nullopt},
      {"[]", "a", std::nullopt},
      {"[a-", "a", std::nullopt},
      {"a\\", "a", std::nullopt},
      {"x*[", "y", std::nullopt},
      {"[z-a]", "b", false},
  };
  // The whole optional is compared, so "[z-a]", an empty range, must give false and not nullopt.
  // "x*[" must give nullopt although "y" already differs at the first character.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.name);
    EXPECT_EQ(GlobMatch(c.pattern, c.name), c.want);
  }
}

// The name has no b, so the match must fail. A matcher that retries every earlier star would go
// through a huge number of ways to place 30 stars among 5000 letters and in practice never return.
TEST(GlobTest, StarsDoNotBlowUp) {
  std::string pattern;
  for (int i = 0; i < 30; ++i) pattern += "*a";
  pattern += "b";
  std::string name(5000, 'a');
  EXPECT_EQ(GlobMatch(pattern, name), std::optional<bool>(false));
}

}  // namespace
}  // namespace jprov::search
