// The text clean-ups applied to outside text: UTF-8 repair, tool values, logged command lines.
#include "core/format.h"

#include <gtest/gtest.h>

namespace jprov::core {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(ToValidUTF8, ReplacesEachBadByte) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"café 日本 \xF0\x9F\x98\x80", "café 日本 \xF0\x9F\x98\x80"},
      {"caf\xe9", "caf" + kFFFD},
      {"\xff\xfe", kFFFD + kFFFD},
      {"a\xc3", "a" + kFFFD},                               // cut at the end
      {"\xc3(", kFFFD + "("},                               // bad continuation
      {"\xc0\xaf", kFFFD + kFFFD},                          // overlong
      {"\xed\xa0\x80", kFFFD + kFFFD + kFFFD},              // a surrogate
      {"\xf4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},  // beyond U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},     // NUL is valid UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValidUTF8(c.in), c.want) << c.in;
    EXPECT_TRUE(ValidUTF8(ToValidUTF8(c.in))) << c.in;
    EXPECT_EQ(ValidUTF8(c.in), c.in == c.want) << c.in;
    // At every offset of a longer ASCII text (which is checked a word at a time).
    for (size_t at = 0; at <= 17; ++at) {
      std::string before(at, 'a'), after(17 - at, 'z');
      std::string in = before + c.in + after, want = before + c.want + after;
      EXPECT_EQ(ToValidUTF8(in), want) << in;
      EXPECT_EQ(ValidUTF8(in), in == want) << in;
    }
  }
}

TEST(CleanToolValue, DropsEscapesAndBlanks) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"/home/u/.m2/repository\x1b[0m", "/home/u/.m2/repository"},
      {"\x1b[0m\x1b[0m/repo\x1b[0m\n", "/repo"},
      {"\x1b[1;32m/repo\x1b[m", "/repo"},
      {"\x1b]0;title\x07/repo", "/repo"},
      {"\x1b]8;;http://x\x1b\\/repo", "/repo"},
      {"  /repo with blank \r\n", "/repo with blank"},
      {"/repo\x1b", "/repo"},
      {"\x1b"
       "c/repo",
       "/repo"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanToolValue(c.in), c.want) << c.in;
}

TEST(CleanToolOutput, KeepsLinesDropsEscapesAndControls) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"\x1b[1;31m[ERROR]\x1b[m Unknown packaging: bundle\r\n  next\n",
       "[ERROR] Unknown packaging: bundle\n  next\n"},
      {"bell\x07 back\bspace\x7f tab\tkept", "bell backspace tab\tkept"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"\x1b]0;title\x07text", "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanToolOutput(c.in), c.want) << c.in;
}

TEST(ToolOutputTail, LastLinesBoundedAndValid) {
  struct Case {
    std::string in;
    size_t lines, bytes;
    std::string want;
  };
  std::string many;
  for (int i = 1; i <= 30; ++i) many += "line " + std::to_string(i) + "\n";
  const Case cases[] = {
      {many, 3, 2048, "line 28\nline 29\nline 30"},
      {"first\n\n   \n\x1b[31mException in thread \"main\"\x1b[0m  \n\tat X.y(X.java:1)\n\n", 10,
       2048, "first\nException in thread \"main\"\n\tat X.y(X.java:1)"},
      {"", 10, 2048, ""},
      {"abcdefghij", 10, 8, "...fghij"},
      // A cut that would fall inside a two-byte character moves past it.
      {"a\xC3\xA9\xC3\xA9\xC3\xA9", 10, 6, "...\xC3\xA9"},
  };
  for (const auto& c : cases) {
    std::string got = ToolOutputTail(c.in, c.lines, c.bytes);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_TRUE(ValidUTF8(got));
    EXPECT_LE(got.size(), c.bytes);
  }
  // Megabytes of output: only the end is looked at, and the answer stays small.
  std::string huge(8 << 20, 'x');
  huge += "\nthe cause\n";
  EXPECT_EQ(ToolOutputTail(huge, 1, 100), "the cause");
}

TEST(RedactedCommandLine, MasksSecretsOnly) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{"dependency:copy", "-Dartifact=g:a:1", "-s", "/s.xml"},
       "[dependency:copy -Dartifact=g:a:1 -s /s.xml]"},
      {{"-Djavax.net.ssl.trustStore=/t.jks", "-Djavax.net.ssl.trustStorePassword=changeit"},
       "[-Djavax.net.ssl.trustStore=/t.jks -Djavax.net.ssl.trustStorePassword=****]"},
      {{"-Dproxy.PASSWORD=x", "-Dgithub.token=t", "-Dapi.secret=s"},
       "[-Dproxy.PASSWORD=**** -Dgithub.token=**** -Dapi.secret=****]"},
      {{"-storepass", "changeit", "-alias", "ca"}, "[-storepass **** -alias ca]"},
      {{"-Dhttps.proxy=http://user:pw@proxy:3128/x", "http://plain/x"},
       "[-Dhttps.proxy=http://user:****@proxy:3128/x http://plain/x]"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactedCommandLine(c.args), c.want);
}

}  // namespace
}  // namespace jprov::core
