/*
 * Checks version parsing and ordering from two sides. One table compares pairs in both directions,
 * and the parser tests look at the split parts and the exact error text. The two sides meet at
 * malformed input, which ParseVersion rejects with an error while CompareVersions still gives it a
 * place in the order, as version zero.
 */
#include "core/version.h"

#include <gtest/gtest.h>

namespace jprov::core {
namespace {

struct CompareCase {
  const char* a;
  const char* b;
  // Exact result for a against b: -1, 0 or 1. The loop negates it for the swapped pair.
  int want;
};

TEST(CompareVersions, Table) {
  const CompareCase cases[] = {
      {"1.2", "1.2.0", 0},
      {"1.2.0.0", "1.2", 0},
      {"8.14", "8.14.0", 0},
      {"8.14.1", "8.14", 1},
      {"8.13.9", "8.14", -1},
      {"1.10", "1.9", 1},  // numeric, not text order
      {"7", "7.0", 0},
      {"9.0", "8.99.99", 1},
      {"v1.2.3", "1.2.3", 0},
      {"V2", "1.99", 1},
      {"1.0-rc1", "1.0", -1},
      {"1.0", "1.0-rc1", 1},
      {"1.0-alpha", "1.0-beta", -1},
      {"1.0-alpha.1", "1.0-alpha.beta", -1},  // numeric identifiers sort below others
      {"1.0-alpha", "1.0-alpha.1", -1},       // a prefix is lower
      {"1.0-2", "1.0-10", -1},                // numeric identifiers as numbers
      {"1.0-rc.1", "1.1", -1},                // segments decide first
      {"1.0+build.7", "1.0", 0},              // metadata plays no role
      {"18446744073709551615", "18446744073709551614", 1},
      // Text that does not parse counts as version zero.
      {"abc", "0", 0},
      {"abc", "0.0.1", -1},
      {"1..2", "0.1", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(std::string_view(c.a), std::string_view(c.b)), c.want)
        << c.a << " vs " << c.b;
    // Swapping the operands must flip the sign, so a comparison that treats one side specially,
    // for example when padding "1.2" to "1.2.0", fails here.
    EXPECT_EQ(CompareVersions(std::string_view(c.b), std::string_view(c.a)), -c.want)
        << c.b << " vs " << c.a;
  }
}

TEST(ParseVersion, Parts) {
  auto v = ParseVersion("v1.22.333-rc.1+linux.x86");
  ASSERT_TRUE(v.Ok()) << v.Error().Message();
  EXPECT_EQ(v->segments, (std::vector<uint64_t>{1, 22, 333}));
  EXPECT_EQ(v->prerelease, "rc.1");
  EXPECT_EQ(v->metadata, "linux.x86");

  // The first hyphen ends the segments; later ones belong to the prerelease, so "milestone-1"
  // stays whole.
  auto g = ParseVersion("9.0-milestone-1");
  ASSERT_TRUE(g.Ok());
  EXPECT_EQ(g->segments, (std::vector<uint64_t>{9, 0}));
  EXPECT_EQ(g->prerelease, "milestone-1");
}

TEST(ParseVersion, Malformed) {
  // 18446744073709551616 is one more than a uint64_t can hold, so it must be an error and not wrap
  // round to 0.
  for (const char* bad : {"", "v", "1..2", "1.", ".1", "1.x", "x1", "1.2-", "1.2+", "1.2 ",
                          "1.2-rc_1", "1,2", "18446744073709551616", "1.2.3.Final"}) {
    auto v = ParseVersion(bad);
    ASSERT_FALSE(v.Ok()) << bad;
    EXPECT_EQ(v.Error().Message(), std::string("malformed version: \"") + bad + "\"");
  }
}

}  // namespace
}  // namespace jprov::core
