/*
 * Checks the conversion between nanosecond durations and text in both directions. Parsing adds up
 * numbers with units under one leading sign, and bad input must give an exact message that quotes
 * it. Formatting picks the units itself, and its output must parse back to the same value. Both
 * sides are tested up to the limits of a signed 64-bit count.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace jprov::core {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// Zero alone may lack a unit. Parts add up, so "2h45m" is 120 + 45 = 165 minutes, and digits may
// be missing on one side of the point. The lowest value has a magnitude one above the highest, so
// it is valid only with its minus sign.
TEST(ParseDuration, Valid) {
  const std::pair<const char*, nanoseconds> cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"300ms", 300ms},
      {"1.5h", 90min},
      {"2h45m", 165min},
      {"-1m", -1min},
      {"+5s", 5s},
      {"15m", 15min},
      {"1h30m", 90min},
      {"90s", 90s},
      {"2.5h", 150min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},  // micro sign
      {"1\xCE\xBCs", 1us},  // Greek mu
      {"3ns", 3ns},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0.000000001s", 1ns},
      {"1.0000000001s", 1s},  // beyond nanoseconds: dropped
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& [text, want] : cases) {
    auto d = ParseDuration(text);
    ASSERT_TRUE(d.Ok()) << text << ": " << d.Error().Message();
    EXPECT_EQ(d.Value(), want) << text;
  }
}

// In "1.5.5s" the number ends at the second point, where no unit follows; in "5 m" the blank
// becomes part of the unit. 3000000h is about 1.08e19 ns, above the limit of about 9.22e18. Bytes
// outside ASCII are quoted as escapes.
TEST(ParseDuration, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"-", "time: invalid duration \"-\""},
      {".", "time: invalid duration \".\""},
      {".s", "time: invalid duration \".s\""},
      {"15", "time: missing unit in duration \"15\""},
      {"1.5.5s", "time: missing unit in duration \"1.5.5s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"5 m", "time: unknown unit \" m\" in duration \"5 m\""},
      {"1\xC3\xA9", "time: unknown unit \"\\xc3\\xa9\" in duration \"1\\xc3\\xa9\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
  };
  for (const auto& [text, want] : cases) {
    auto d = ParseDuration(text);
    ASSERT_FALSE(d.Ok()) << text;
    EXPECT_EQ(d.Error().Message(), want);
  }
}

// Below a second the unit shrinks to fit, and trailing zeros of a fraction go. From a minute up
// the smaller units are written even when zero, as in "5m0s", and hours do not turn into days. The
// lowest value has no positive counterpart in 64 bits, so its sign cannot simply be flipped.
TEST(FormatDuration, Table) {
  const std::pair<nanoseconds, const char*> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {300ms, "300ms"},
      {1001ms, "1.001s"},
      {2s, "2s"},
      {1500ms, "1.5s"},
      {5min, "5m0s"},
      {90min, "1h30m0s"},
      {100h, "100h0m0s"},
      {-1min, "-1m0s"},
      {-1500ns, "-1.5\xC2\xB5s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

TEST(FormatDuration, RoundTrips) {
  // The last value is one hour and one nanosecond, which formats as "1h0m0.000000001s" and loses
  // its end if any digit is dropped.
  for (nanoseconds d : {nanoseconds(1), nanoseconds(123456789), nanoseconds(-987654321012),
                        nanoseconds(3600000000001)}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.Ok());
    EXPECT_EQ(back.Value(), d);
  }
}

}  // namespace
}  // namespace jprov::core
