/*
 * Pins how label text is written, split and checked, and how a list of labels is merged into a map
 * from key to values. The error cases compare whole messages, so the parser's wording is part of
 * what is tested. Items that fail in a list do not discard the items around them.
 */
#include <gtest/gtest.h>

#include "engine/labels/label.h"

namespace jprov::engine::labels {
namespace {

TEST(LabelTest, AsString) {
  EXPECT_EQ(AsString("a", "b"), "a=b");
  // An empty value is written without "=", so "key=" parsed and written back becomes "key".
  EXPECT_EQ(AsString("a", ""), "a");
  EXPECT_EQ(AsString("trelvane.io/dep-source", "open-source"),
            "trelvane.io/dep-source=open-source");
}

TEST(LabelTest, ParseLabel) {
  struct Case {
    std::string label, key, value, err;
  };
  const Case cases[] = {
      {"a=b", "a", "b", ""},
      {"key=", "key", "", ""},
      {"key", "key", "", ""},
      {"key=two words", "key", "two words", ""},
      {"/name", "/name", "", ""},
      {"trelvane.io/dep-source=open-source", "trelvane.io/dep-source", "open-source", ""},
      {"k=srv7+", "k", "srv7+", ""},
      {"k=srv7-", "k", "srv7-", ""},
      {"a_b.c-d/x", "a_b.c-d/x", "", ""},
      {"c+", "c+", "", ""},
      {"a=b=c", "", "", "invalid label 'a=b=c'"},
      {"x/y/z", "", "", "invalid label key 'x/y/z'"},
      {"-bad/name", "", "", "invalid label key prefix '-bad'"},
      {"bad_/name", "", "", "invalid label key prefix 'bad_'"},
      {"ok/-name", "", "", "invalid label key suffix '-name'"},
      {"ok/", "", "", "invalid label key suffix ''"},
      {"key=open_source", "", "", "invalid label value 'open_source'"},
      {"key= v", "", "", "invalid label value ' v'"},
      {"", "", "", "invalid label key ''"},
      {"=v", "", "", "invalid label key ''"},
      {"c++", "", "", "invalid label key 'c++'"},
      {"a b ", "", "", "invalid label key 'a b '"},
      {"ab.", "", "", "invalid label key 'ab.'"},
      // The value is checked before the key.
      {"bad_key=bad_value", "", "", "invalid label value 'bad_value'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = ParseLabel(c.label);
    if (!c.err.empty()) {
      // ASSERT, because the error is read next; a failure here ends the whole table, not just this
      // row.
      ASSERT_FALSE(r.Ok());
      EXPECT_EQ(r.Error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.Ok()) << r.Error().Message();
    EXPECT_EQ(r->key, c.key);
    EXPECT_EQ(r->value, c.value);
  }
}

TEST(LabelTest, ParseLabelsKeepsWhatParsedAndCollectsErrors) {
  auto r = ParseLabels({"a=1", "bad_key", "a", "b=x", "a=b=c", "a=2"});
  ASSERT_FALSE(r.err.Ok());
  EXPECT_EQ(r.err.Message(),
            "failed parsing, errors [invalid label key 'bad_key' invalid label 'a=b=c']");
  // Values keep input order under their key: "a=1", "a" and "a=2" give "1", "", "2", the bare key
  // adding an empty value. Both bad items are reported, also in input order.
  ParsedLabels want{{"a", {"1", "", "2"}}, {"b", {"x"}}};
  EXPECT_EQ(r.labels, want);

  auto ok = ParseLabels({"k=v"});
  EXPECT_TRUE(ok.err.Ok());
  EXPECT_EQ(ok.labels, (ParsedLabels{{"k", {"v"}}}));
}

}  // namespace
}  // namespace jprov::engine::labels
