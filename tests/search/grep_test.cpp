/*
 * Checks that MultilineGrep finds the first window of consecutive lines that a pattern matches and
 * returns the number of that window's first line, or -1 when there is none. Every test writes its
 * input into a temporary directory of its own and searches it there. The first test pins how lines
 * are trimmed, joined and anchored, and the next two when a search ends in an error instead of a
 * number. The last one builds a file of 20,003 lines and compares the results with a plain
 * window-by-window RE2 search written out in the test.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <random>

#include <re2/re2.h>

#include "search/grep.h"

namespace jprov::search {
namespace {
namespace fs = std::filesystem;

class MultilineGrepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep this directory apart from those of tests running in
    // other processes at the same time.
    dir_ = fs::temp_directory_path() /
           ("jprov-grep-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call makes a new file (f0, f1, ...), so a test can use several inputs. The stream is a
  // temporary that closes at the end of its statement, so the content is written out before the
  // path is returned.
  std::string Write(const std::string& content) {
    std::string p = (dir_ / ("f" + std::to_string(n_++))).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Line numbers count from 1, as in the results. Keys of `at` above count are ignored, and the
  // last line ends in LF too: Lines(3, {{1, "hit"}}) gives "hit\nfiller 2\nfiller 3\n".
  static std::string Lines(int count, const std::map<int, std::string>& at) {
    std::string s;
    for (int i = 1; i <= count; ++i) {
      auto it = at.find(i);
      s += (it != at.end() ? it->second : "filler " + std::to_string(i)) + "\n";
    }
    return s;
  }

  fs::path dir_;
  int n_ = 0;
};

TEST_F(MultilineGrepTest, Windows) {
  auto ctx = core::Context::Background();
  struct Case {
    std::string name, content, pattern;
    int window, want;
  };
  const Case cases[] = {
      {"spans 7 and 8", Lines(10, {{7, "<groupId>g</groupId>"}, {8, "<artifactId>a</artifactId>"}}),
       "<groupId>g</groupId>\\s*<artifactId>a</artifactId>", 2, 7},
      {"only on 8", Lines(10, {{8, "<artifactId>a</artifactId>"}}), "artifactId>a<", 2, 7},
      {"line 1", Lines(3, {{1, "hit"}}), "hit", 2, 1},
      {"window 1", Lines(10, {{8, "hit"}}), "hit", 1, 8},
      {"window 10 is 5", Lines(10, {{8, "hit"}}), "hit", 10, 4},
      {"indentation", Lines(5, {{3, "\t  <a>x</a>  "}, {4, "    <b>\ty</b>\t"}}),
       "^<a>x</a>\n<b>y</b>$", 2, 3},
      {"unicode blanks trimmed", Lines(5, {{3, "\xC2\xA0<a>\xE3\x80\x80"}}), "\n<a>$", 2, 2},
      {"text anchors", "x\nbar\ny\n", "^bar", 2, 2},
      {"dot crosses lines", "a1\nb2\n", "1.b", 2, 1},
      {"CRLF", "a\r\nb\r\n", "a\nb$", 2, 1},
      {"final line without LF", "a\nb", "^a\nb$", 2, 1},
      {"no match", Lines(10, {}), "absent", 2, -1},
      {"empty file", "", "x", 2, -1},
      {"upper case", "xx\nyABCy\n", "ABC", 2, 1},
      {"case folding",
       "xx\n\xE2\x84\xAA"
       "ELVIN\n",
       "(?i)kelvin", 2, 1},
      {"empty pattern", "a\n", "", 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = MultilineGrep(ctx, c.window, Write(c.content), c.pattern);
    ASSERT_TRUE(r.Ok()) << r.Error().Message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(MultilineGrepTest, Errors) {
  auto ctx = core::Context::Background();
  std::string f = Write("a\n");
  auto missing = MultilineGrep(ctx, 2, (dir_ / "nope").string(), "a");
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Error().Message(), "failed to open file - open " + (dir_ / "nope").string() +
                                           ": no such file or directory");
  auto bad = MultilineGrep(ctx, 2, f, "(a");
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Error().Message().rfind("bad pattern - ", 0), 0u) << bad.Error().Message();
  EXPECT_FALSE(MultilineGrep(ctx, 0, f, "a").Ok());

  // A line over 64 KiB stops the search with an error; one that fits is read.
  std::string fits(64 * 1024 - 1, 'x');
  // fits is 65,535 bytes, 65,536 with its LF, and is still read; the extra x in the next input
  // puts the line over the limit.
  auto ok = MultilineGrep(ctx, 2, Write(fits + "\nend\n"), "end");
  ASSERT_TRUE(ok.Ok());
  EXPECT_EQ(*ok, 1);
  auto too_long = MultilineGrep(ctx, 2, Write("a\n" + fits + "x\nend\n"), "end");
  EXPECT_FALSE(too_long.Ok());
  // A match before the long line is still found.
  auto early = MultilineGrep(ctx, 2, Write("a\n" + fits + "x\nend\n"), "^\na$");
  ASSERT_TRUE(early.Ok());
  EXPECT_EQ(*early, 1);
}

TEST_F(MultilineGrepTest, CancelledContext) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  std::string f = Write("match\n");
  auto r = MultilineGrep(ctx, 2, f, "match");
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Error().Message(), "aborting search in file " + f + ", timed out");
  // An empty file has no line to search, so even a cancelled context gives -1 here and not the
  // error above.
  auto empty = MultilineGrep(ctx, 2, Write(""), "x");
  ASSERT_TRUE(empty.Ok());
  EXPECT_EQ(*empty, -1);
}

// The literal-fragment shortcut must give the same answers as searching every window.
TEST_F(MultilineGrepTest, AgreesWithSearchingEveryWindow) {
  // The seed is fixed and the words are picked with % instead of a distribution, whose results
  // differ between standard libraries, so every run searches the same text.
  std::mt19937 rng(7);
  const char* words[] = {"<dependency>",
                         "</dependency>",
                         "<groupId>org.acme</groupId>",
                         "<artifactId>core</artifactId>",
                         "<version>1.2</version>",
                         "ACME",
                         "\tcore\t",
                         "  ",
                         "Kore",
                         "<scope>test</scope>",
                         "\t\t<groupId>org.acme</group\tId>",
                         "<artifactId>c\xC3\xB6re</artifactId>",
                         "\xE2\x80\x83<artifactId>core</artifactId>",
                         "<name>x</na\tme>"};
  const int k_words = sizeof words / sizeof *words;
  std::string content;
  for (int i = 0; i < 20000; ++i)
    content += std::string(words[rng() % k_words]) + (i % 7 ? "\n" : "\r\n");
  // A pair that occurs once, near the end, split by a block boundary somewhere before it.
  content += "\t<groupId>org.last</groupId>\n  <artifactId>tail-lib</artifactId>\nend\n";
  std::string f = Write(content);
  // Patterns that need two lines can't match with window 1, and the one ending in "\n\n" needs
  // three lines, so -1 is also a result to agree on.
  const char* patterns[] = {
      "(<groupId>org.last</groupId>|<artifactId>tail-lib</artifactId>).*?(<artifactId>tail-lib</"
      "artifactId>|<groupId>org.last</groupId>).*",
      "<groupId>org.acme</groupId>\n<artifactId>cöre</artifactId>",
      "(?i)ARTIFACTID>TAIL",
      "tail-lib</artifactId>\nend$",
      "<name>x</name>",
      "x</name>.*?</dependency>",  // only after an inner tab is removed
      "<groupId>org.acme</groupId>\\s*<artifactId>core</artifactId>\\s*<version>1.2",
      "(<groupId>org.acme</groupId>|<artifactId>core</artifactId>).*?(<artifactId>core</"
      "artifactId>|<groupId>org.acme</groupId>).*",
      "(<groupId>org.acme</groupId>|<artifactId>cöre</artifactId>).*?(<artifactId>cöre</"
      "artifactId>|<groupId>org.acme</groupId>).*",
      "(?i)acme.*kore",
      "^core\n",
      "test</scope>$",
      "core\nACME\nKore",
      "(core|acme)[^\n]*\n<scope>",
      "nothing like it",
      "<version>1\\.2</version>\n\n",
      "^<artifactId>core</artifactId>$"};
  int found = 0, late = 0;
  for (int window : {1, 2, 3, 5}) {
    for (const char* p : patterns) {
      SCOPED_TRACE(std::string(p) + " window " + std::to_string(window));
      // (?s) lets the dot match a newline. Without (?m), ^ and $ match only at the ends of the
      // whole joined window.
      RE2 re(std::string("(?s)") + p);
      int want = -1, k = 0;
      std::deque<std::string> win(window, "");
      std::istringstream in(content);
      std::string line;
      while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ++k;
        std::string c;
        for (char ch : line)
          if (ch != '\t') c += ch;
        // The lines here hold no white space but blanks, tabs and U+2003 at the start.
        if (c.rfind("\xE2\x80\x83", 0) == 0) c.erase(0, 3);
        // On a line of blanks only, both searches return npos: this erase then empties c, and npos
        // + 1 wraps to 0 in the next one, which is valid on an empty string.
        c.erase(0, c.find_first_not_of(' '));
        c.erase(c.find_last_not_of(' ') + 1);
        win.pop_front();
        win.push_back(c);
        std::string joined;
        for (size_t i = 0; i < win.size(); ++i) joined += (i ? "\n" : "") + win[i];
        if (RE2::PartialMatch(joined, re)) {
          want = std::max(1, k - window + 1);
          break;
        }
      }
      auto got = MultilineGrep(core::Context::Background(), window, f, p);
      ASSERT_TRUE(got.Ok());
      EXPECT_EQ(*got, want);
      found += want > 0;
      late += want > 1000;
    }
  }
  EXPECT_GT(found, 20);  // the cases must exercise matches, early and late
  // The patterns on the tail lines give ten of these: three each from the two that need two lines
  // (windows 2, 3 and 5) and four from "(?i)ARTIFACTID>TAIL", which fits in one.
  EXPECT_GE(late, 8);
}

}  // namespace
}  // namespace jprov::search
