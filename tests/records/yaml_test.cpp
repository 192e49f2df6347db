/*
 * Fixes how YAML text maps to JSON values and back. ParseYAML gives plain scalars a type and
 * refuses what JSON cannot hold or what nests too deeply, and EmitYAML must quote whatever would
 * otherwise change its type. The last two tests cover the return trip and binary values.
 */
#include "records/yaml.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace jprov::provider {
namespace {

using nlohmann::json;

TEST(ParseYAML, TypesPlainScalarsAndKeepsQuotedOnesAsText) {
  struct Case {
    const char* text;
    json want;
  };
  // Hex 1F is 16 + 15 = 31 and octal 17 is 8 + 7 = 15. 0x has no digits and 12abc has trailing
  // letters, so both stay text.
  const Case cases[] = {
      {"v: abc", "abc"},
      {"v: 12", 12},
      {"v: -12", -12},
      {"v: +12", 12},
      {"v: 0x1F", 31},
      {"v: 0o17", 15},
      {"v: 18446744073709551615", 18446744073709551615ull},
      {"v: 1.5", 1.5},
      {"v: 1e3", 1000.0},
      {"v: -.5", -0.5},
      {"v: true", true},
      {"v: False", false},
      {"v: yes", "yes"},  // YAML 1.2: only true/false are booleans
      {"v: ~", nullptr},
      {"v: null", nullptr},
      {"v:", nullptr},
      {"v: '12'", "12"},
      {"v: \"true\"", "true"},
      {"v: !!str 12", "12"},
      {"v: 1.2.3", "1.2.3"},
      {"v: 0x", "0x"},
      {"v: 12abc", "12abc"},
      {"v: [1, a, {b: c}]", json::array({1, "a", {{"b", "c"}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseYAML(c.text);
    ASSERT_TRUE(got.Ok()) << got.Error().Message();
    EXPECT_EQ(got->at("v"), c.want);
    // nlohmann::json treats 1000 and 1000.0 as equal, so the type is compared as well: 12 must be
    // a signed integer, 1e3 a float, and only 2^64 - 1, too large for a signed one, is unsigned.
    EXPECT_EQ(got->at("v").type(), c.want.type());
  }
}

// These stand apart from the table because NaN never equals itself. 1e999 is beyond the range of a
// double, about 1.8e308, and becomes infinity, not an error.
TEST(ParseYAML, SpecialFloats) {
  auto got = ParseYAML("a: .inf\nb: -.Inf\nc: .nan\nd: 1e999\n");
  ASSERT_TRUE(got.Ok());
  EXPECT_TRUE(std::isinf(got->at("a").get<double>()));
  EXPECT_LT(got->at("b").get<double>(), 0);
  EXPECT_TRUE(std::isnan(got->at("c").get<double>()));
  EXPECT_TRUE(std::isinf(got->at("d").get<double>()));
}

TEST(ParseYAML, RefusesWhatCannotBeRepresented) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  // The alias points at the list that contains it, so expanding it would never end; the depth
  // limit stops it just as it stops 5000 open brackets.
  const Case cases[] = {
      {"complex key", "? [a, b]\n: c\n", "invalid map key"},
      {"self-referencing alias", "a: &x [1, *x]\n", "nested deeper"},
      {"deep nesting", std::string(5000, '[') + std::string(5000, ']'), "nested deeper"},
      {"bad syntax", "a: [b\n", "yaml:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseYAML(c.text);
    ASSERT_FALSE(got.Ok());
    EXPECT_NE(got.Error().Message().find(c.want), std::string::npos) << got.Error().Message();
  }
}

TEST(EmitYAML, ReadsBackAsTheSameValue) {
  // Written plainly, "true", "12", "- x", "a: b" and "#c" would come back as a boolean, a number,
  // a list, a mapping and a comment. Empty objects and lists must not turn into null.
  const json cases[] = {
      json{{"s", "true"}, {"n", "12"}, {"e", ""}, {"z", "null"}, {"f", "1.5"}, {"t", "~"}},
      json{{"list", {1, -2, 2.5, true, nullptr, "a b", "- x", "a: b", "#c"}}},
      json{{"nested", {{"k", json::object()}, {"l", json::array()}}}},
      json{{"12", "numeric key"}, {"true", "boolean key"}},
      json{{"text", "line1\nline2"}, {"quote", "it's \"q\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dump());
    auto text = EmitYAML(c);
    ASSERT_TRUE(text.Ok()) << text.Error().Message();
    auto back = ParseYAML(*text);
    ASSERT_TRUE(back.Ok()) << back.Error().Message() << "\n" << *text;
    EXPECT_EQ(*back, c) << *text;
  }
}

TEST(EmitYAML, BytesBecomeBase64) {
  auto text = EmitYAML(json{{"b", json::binary({1, 2, 3})}});
  ASSERT_TRUE(text.Ok());
  // The three bytes 01 02 03 split into the 6-bit values 0, 16, 8 and 3, hence AQID. No tag is
  // written, so reading it back gives a string, not bytes.
  EXPECT_EQ(*text, "b: AQID\n");
}

}  // namespace
}  // namespace jprov::provider
