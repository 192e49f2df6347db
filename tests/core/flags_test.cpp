/*
 * Checks a command line parser that hands out a pointer for every flag defined and writes the
 * parsed value there. Parse reports success, an error with its text, or a request for help, and
 * keeps the arguments after the flags for the caller. ParseOrExit turns the last two outcomes into
 * a printed usage and an exit code. Messages and usage are compared word for word, so a change of
 * wording has to be made here too.
 */
#include "core/flags.h"

#include <gtest/gtest.h>

namespace jprov::core {
namespace {

// The flags of the program's entry.
struct ProgramFlags {
  // This member must stay first: the initializers below call it, and members are initialized in
  // the order of their declaration.
  FlagSet set{"java-provider"};
  // The pointer gives the default until Parse writes a value, so a flag that is not passed needs
  // no special handling.
  int64_t* port = set.Int("port", 0, "Port must be set");
  std::string* socket = set.String("socket", "", "Socket to be used");
  int64_t* log_level = set.Int("log-level", 5, "Level to log");
  std::string* name = set.String("name", "java", "name of the lsp to be used in rules");
  int64_t* context_lines = set.Int("contxtLines", 10, "lines of context for the code snippet");
  std::string* cert_file = set.String("certFile", "", "Path to the cert file");
  std::string* key_file = set.String("keyFile", "", "Path to the key file");
  std::string* secret_key = set.String("secretKey", "", "Secret Key value");
  bool* verbose = set.Bool("v", false, "verbose");
};

// One dash or two mean the same, and a value follows after an equals sign or as the next argument.
// Parsing stops at the first argument that is no flag: "--" is swallowed, while a lone "-" stays
// in the rest. Integers accept a base prefix and single underscores, so 0x10 is 16, 010 is 8 and
// 0b11 is 3.
TEST(FlagSet, ParsesForms) {
  struct Case {
    std::vector<std::string> args;
    int64_t port;
    std::string socket;
    int64_t log_level;
    bool verbose;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, 0, "", 5, false, {}},
      {{"-port", "7001"}, 7001, "", 5, false, {}},
      {{"--port", "7001"}, 7001, "", 5, false, {}},
      {{"-port=7001"}, 7001, "", 5, false, {}},
      {{"--port=7001", "--socket=/tmp/s"}, 7001, "/tmp/s", 5, false, {}},
      {{"-socket", "-port"}, 0, "-port", 5, false, {}},  // a value may look like a flag
      {{"-socket="}, 0, "", 5, false, {}},
      {{"-socket=a=b"}, 0, "a=b", 5, false, {}},
      {{"-log-level", "-1"}, 0, "", -1, false, {}},
      {{"-log-level=0x10"}, 0, "", 16, false, {}},
      {{"-log-level=010"}, 0, "", 8, false, {}},
      {{"-log-level=0b11"}, 0, "", 3, false, {}},
      {{"-log-level=1_000"}, 0, "", 1000, false, {}},
      {{"-log-level=+4"}, 0, "", 4, false, {}},
      {{"-v"}, 0, "", 5, true, {}},
      {{"-v=false", "-port", "1"}, 1, "", 5, false, {}},
      {{"-v", "true"}, 0, "", 5, true, {"true"}},  // a bool flag takes no next argument
      {{"-port", "1", "serve", "-port", "2"}, 1, "", 5, false, {"serve", "-port", "2"}},
      {{"-port", "1", "--", "-port", "2"}, 1, "", 5, false, {"-port", "2"}},
      {{"-", "-port", "2"}, 0, "", 5, false, {"-", "-port", "2"}},
      {{"-port", "3", "-port", "4"}, 4, "", 5, false, {}},  // the last one counts
  };
  for (const auto& c : cases) {
    // Parsing changes the values in place, so each case needs a new set; otherwise a port from one
    // case would show up in the next.
    ProgramFlags f;
    ASSERT_EQ(f.set.Parse(c.args), FlagSet::Outcome::kOk)
        << ::testing::PrintToString(c.args) << ": " << f.set.ErrorText();
    EXPECT_EQ(*f.port, c.port) << ::testing::PrintToString(c.args);
    EXPECT_EQ(*f.socket, c.socket) << ::testing::PrintToString(c.args);
    EXPECT_EQ(*f.log_level, c.log_level) << ::testing::PrintToString(c.args);
    EXPECT_EQ(*f.verbose, c.verbose) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.set.Remaining(), c.rest) << ::testing::PrintToString(c.args);
    // No case passes these two flags, so they must still hold their defaults.
    EXPECT_EQ(*f.name, "java");
    EXPECT_EQ(*f.context_lines, 10);
  }
}

// Messages show the flag with one dash, however it was typed. A leading zero means octal, which
// has no digit 9, so "09" is a parse error, while 9223372036854775808 is well formed but one above
// the 64-bit maximum. A flag name may start neither with a dash nor with an equals sign. Booleans
// have a wording of their own.
TEST(FlagSet, Errors) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Port", "1"}, "flag provided but not defined: -Port"},  // names are case-sensitive
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port=1.5"}, "invalid value \"1.5\" for flag -port: parse error"},
      {{"-port=1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
      {{"-port=_1"}, "invalid value \"_1\" for flag -port: parse error"},
      {{"-port=09"}, "invalid value \"09\" for flag -port: parse error"},
      {{"-port=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-port=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& [args, want] : cases) {
    ProgramFlags f;
    EXPECT_EQ(f.set.Parse(args), FlagSet::Outcome::kError) << ::testing::PrintToString(args);
    EXPECT_EQ(f.set.ErrorText(), want);
  }
  ProgramFlags edge;
  // The negative end reaches one further than the positive one, so the digits refused above are
  // valid with a minus sign.
  ASSERT_EQ(edge.set.Parse({"-port=-9223372036854775808"}), FlagSet::Outcome::kOk);
  EXPECT_EQ(*edge.port, INT64_MIN);
}

// The set defines no help flag, yet these names are recognized. Parsing ends there: the unknown
// "-nope" behind it would otherwise give kError.
TEST(FlagSet, HelpFlags) {
  for (const char* h : {"-h", "-help", "--help", "--h"}) {
    ProgramFlags f;
    EXPECT_EQ(f.set.Parse({"-port", "1", h, "-nope"}), FlagSet::Outcome::kHelp) << h;
  }
}

TEST(FlagSet, Usage) {
  ProgramFlags f;
  // Flags are listed by name, not in the order defined. A default is shown unless it is zero,
  // empty or false, and a string default is quoted. A boolean with a one-letter name has room for
  // its description on the same line, after a tab.
  EXPECT_EQ(f.set.Usage(),
            "Usage of java-provider:\n"
            "  -certFile string\n"
            "    \tPath to the cert file\n"
            "  -contxtLines int\n"
            "    \tlines of context for the code snippet (default 10)\n"
            "  -keyFile string\n"
            "    \tPath to the key file\n"
            "  -log-level int\n"
            "    \tLevel to log (default 5)\n"
            "  -name string\n"
            "    \tname of the lsp to be used in rules (default \"java\")\n"
            "  -port int\n"
            "    \tPort must be set\n"
            "  -secretKey string\n"
            "    \tSecret Key value\n"
            "  -socket string\n"
            "    \tSocket to be used\n"
            "  -v\tverbose\n");
}

TEST(FlagSet, UsageValueNamesAndLines) {
  FlagSet f("p");
  // The word in backquotes replaces the type name after the flag and loses its quotes in the
  // description. Further lines get the same indent as the first.
  f.String("in", "", "read `file` from here\nsecond line");
  f.Bool("debug", true, "more output");
  EXPECT_EQ(f.Usage(),
            "Usage of p:\n"
            "  -debug\n"
            "    \tmore output (default true)\n"
            "  -in file\n"
            "    \tread file from here\n"
            "    \tsecond line\n");
}

TEST(FlagSetDeathTest, ParseOrExit) {
  // This style starts the test program anew for each exit check instead of going on in a plain
  // fork, which matters once the process has threads. googletest restores its flags after every
  // test, so each death test sets it again.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The last argument is a pattern searched for in stderr, so it may stop in the middle of the
  // usage. Exit code 2 stands for a bad command line, with the error printed before the usage.
  EXPECT_EXIT(
      {
        ProgramFlags f;
        f.set.ParseOrExit({"-bogus"});
      },
      ::testing::ExitedWithCode(2),
      "flag provided but not defined: -bogus\nUsage of java-provider:\n  -certFile string");
  EXPECT_EXIT(
      {
        ProgramFlags f;
        f.set.ParseOrExit({"-port", "x"});
      },
      ::testing::ExitedWithCode(2), "invalid value \"x\" for flag -port: parse error\nUsage of");
  // Asking for help is no failure: the exit code is 0, and the usage goes to stderr here as well,
  // without an error line before it.
  EXPECT_EXIT(
      {
        ProgramFlags f;
        f.set.ParseOrExit({"-help"});
      },
      ::testing::ExitedWithCode(0), "Usage of java-provider:\n  -certFile");
}

TEST(FlagSetDeathTest, RedefinitionAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The second definition ends the process by itself, before any parsing. EXPECT_DEATH accepts any
  // exit other than code 0, so it is the message that ties the end to the repeated name.
  EXPECT_DEATH(
      {
        FlagSet f("p");
        f.Int("port", 0, "a");
        f.Int("port", 1, "b");
      },
      "flag redefined: port");
}

}  // namespace
}  // namespace jprov::core
