#include "core/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <thread>

namespace jprov::core {
namespace {

using ::testing::MatchesRegex;

// A sink writing into memory; lines() returns what was written.
class Capture {
 public:
  explicit Capture(int level) {
    f_ = open_memstream(&buf_, &size_);
    sink_ = std::make_shared<LogSink>(f_, level);
  }
  ~Capture() {
    std::fclose(f_);
    std::free(buf_);
  }
  Logger MakeLogger() const { return Logger(sink_); }
  std::vector<std::string> Lines() {
    std::fflush(f_);
    std::vector<std::string> out;
    std::istringstream in(std::string(buf_, size_));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // The lines without the leading time field, which changes from run to run.
  std::vector<std::string> Untimed() {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      auto sp = l.find(" level=");
      out.push_back(sp == std::string::npos ? l : l.substr(sp + 1));
    }
    return out;
  }

 private:
  char* buf_ = nullptr;
  size_t size_ = 0;
  FILE* f_;
  std::shared_ptr<LogSink> sink_;
};

TEST(LogValue, QuotingRule) {
  const std::pair<LogValue, const char*> cases[] = {
      {LogValue("plain"), "plain"},
      {LogValue("a-b.c/d_e@f^g+h"), "a-b.c/d_e@f^g+h"},
      {LogValue(""), ""},
      {LogValue("two words"), "\"two words\""},
      {LogValue("a=b"), "\"a=b\""},
      {LogValue("C:\\x"), "\"C:\\\\x\""},
      {LogValue("say \"hi\""), "\"say \\\"hi\\\"\""},
      {LogValue("line\nnext\ttab\r"), "\"line\\nnext\\ttab\\r\""},
      {LogValue("bell\x07"), "\"bell\\a\""},
      {LogValue(std::string("nul\0x", 5)), "\"nul\\x00x\""},
      {LogValue("del\x7f"), "\"del\\x7f\""},
      {LogValue("caf\xC3\xA9"), "\"caf\xC3\xA9\""},        // printable UTF-8 kept
      {LogValue("bad\xFF"), "\"bad\\xff\""},               // invalid byte escaped
      {LogValue("nb\xC2\xA0sp"), "\"nb\\u00a0sp\""},       // non-printable code point
      {LogValue("ctl\xC2\x85"), "\"ctl\\u0085\""},         // C1 control
      {LogValue("zw\xE2\x80\x8B"), "\"zw\\u200b\""},       // zero-width space
      {LogValue("trunc\xE2\x82"), "\"trunc\\xe2\\x82\""},  // cut multi-byte sequence
      {LogValue(42), "42"},
      {LogValue(-7L), "-7"},
      {LogValue(18446744073709551615UL), "18446744073709551615"},
      {LogValue(true), "true"},
      {LogValue(2.5), "2.5"},
      {LogValue(2500000.0), "2.5e+06"},
      {LogValue(0.0001), "0.0001"},
      {LogValue(0.00001), "1e-05"},
      {LogValue(3.0), "3"},
      {LogValue::Json("{\"a\":1,\"b\":[1,2]}"), "\"{\\\"a\\\":1,\\\"b\\\":[1,2]}\""},
      {LogValue::Json("null"), "null"},
      {LogValue::Json("[\"x\"]"), "\"[\\\"x\\\"]\""},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(v.Render(), want);
}

TEST(Logger, LineLayoutAndSortedFields) {
  Capture cap(5);
  Logger log = cap.MakeLogger().Named("java-provider").With("client", 7).With("analysis-mode", "full");
  log.Info("server listening at [::]:7001", "zeta", "z", "alpha", 1.5, "mid", false);
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], MatchesRegex("time=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                     "(Z|[-+][0-9]{2}:[0-9]{2})\" level=info .*"));
  EXPECT_EQ(cap.Untimed()[0],
            "level=info msg=\"server listening at [::]:7001\" alpha=1.5 analysis-mode=full "
            "client=7 logger=java-provider mid=false zeta=z");
}

TEST(Logger, TimeIsLocalWithOffset) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  auto check = [&](const char* tz, const char* suffix_re) {
    setenv("TZ", tz, 1);
    tzset();
    Capture cap(4);
    cap.MakeLogger().Info("m");
    EXPECT_THAT(cap.Lines().at(0),
                MatchesRegex(std::string("time=\"[-0-9T:]+") + suffix_re + "\" level=info msg=m"))
        << tz;
  };
  check("UTC0", "Z");
  check("EST5", "-05:00");
  check("IST-5:30", "\\+05:30");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(Logger, NamesJoinWithDots) {
  Capture cap(4);
  cap.MakeLogger().Named("java-provider").Named("channel-reporter").Info("x");
  cap.MakeLogger().Info("unnamed");
  auto l = cap.Untimed();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "level=info msg=x logger=java-provider.channel-reporter");
  EXPECT_EQ(l[1], "level=info msg=unnamed");
}

TEST(Logger, VerbosityAgainstLevel) {
  struct Case {
    int level;
    bool info, debug, trace, warning, error;
  };
  const Case cases[] = {
      {6, true, true, true, true, true},     {5, true, true, false, true, true},
      {4, true, false, false, true, true},   {3, false, false, false, true, true},
      {2, false, false, false, false, true}, {1, false, false, false, false, false},
      {0, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    Capture cap(c.level);
    Logger log = cap.MakeLogger();
    log.Info("i");
    log.V(1).Info("d");
    log.V(2).Info("t");
    log.V(5).Warning("w", "k", 1);  // nor warnings
    log.V(5).Error(Error::New("boom"), "e");  // verbosity does not hold errors back
    std::vector<std::string> want;
    if (c.info) want.push_back("level=info msg=i");
    if (c.debug) want.push_back("level=debug msg=d");
    if (c.trace) want.push_back("level=trace msg=t");
    if (c.warning) want.push_back("level=warning msg=w k=1");
    if (c.error) want.push_back("level=error msg=e error=boom");
    EXPECT_EQ(cap.Untimed(), want) << "level " << c.level;
    EXPECT_EQ(log.V(1).Enabled(), c.debug);
  }
}

TEST(Logger, ErrorKeyAndOverrides) {
  Capture cap(5);
  Logger log = cap.MakeLogger().With("client", 1).With("client", 2).With("b", "logger");
  log.Error(Error::Wrap(Error::New("no serving location"), "start"), "port or socket must be set.",
            "b", "message");
  log.Error(Error(), "no error text");
  log.Error(Error::New("ignored"), "explicit", "error", "given");
  log.V(1).Info("msg wins", "client", 3);
  auto l = cap.Untimed();
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0],
            "level=error msg=\"port or socket must be set.\" b=message client=2 "
            "error=\"start: no serving location\"");
  EXPECT_EQ(l[1], "level=error msg=\"no error text\" b=logger client=2");
  EXPECT_EQ(l[2], "level=error msg=explicit b=logger client=2 error=given");
  EXPECT_EQ(l[3], "level=debug msg=\"msg wins\" b=logger client=3");
}

TEST(Logger, DerivedLoggersAreIndependent) {
  Capture cap(4);
  Logger base = cap.MakeLogger();
  Logger a = base.With("k", "a");
  Logger b = base.With("k", "b").Named("n");
  base.Info("base");
  a.Info("a");
  b.Info("b");
  auto l = cap.Untimed();
  EXPECT_EQ(l, (std::vector<std::string>{"level=info msg=base", "level=info msg=a k=a",
                                         "level=info msg=b k=b logger=n"}));
}

TEST(Logger, SilentWithoutSink) {
  Logger none;
  EXPECT_FALSE(none.Enabled());
  none.Info("nothing");
  none.Error(Error::New("x"), "nothing");
}

TEST(Logger, ConcurrentWritesStayWholeLines) {
  Capture cap(4);
  Logger log = cap.MakeLogger();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.With("t", t).Info("line", "i", i);
    });
  for (auto& t : ts) t.join();
  auto lines = cap.Untimed();
  ASSERT_EQ(lines.size(), 800u);
  std::regex re("level=info msg=line i=[0-9]+ t=[0-3]");
  for (auto& l : lines) ASSERT_TRUE(std::regex_match(l, re)) << l;
}

TEST(Quote, LevelNames) {
  EXPECT_EQ(LevelName(0), "panic");
  EXPECT_EQ(LevelName(3), "warning");
  EXPECT_EQ(LevelName(6), "trace");
  EXPECT_EQ(LevelName(9), "trace");
  EXPECT_EQ(Quote("a\"b"), "\"a\\\"b\"");
}

}  // namespace
}  // namespace jprov::core
