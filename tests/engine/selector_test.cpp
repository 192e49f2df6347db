#include <gtest/gtest.h>

#include "engine/labels/selector.h"

namespace jprov::engine::labels {
namespace {

struct Item {
  std::vector<std::string> labels;
  const std::vector<std::string>& GetLabels() const { return labels; }
  bool operator==(const Item& o) const { return labels == o.labels; }
};

bool Matches(const std::string& expr, const std::vector<std::string>& labels) {
  auto sel = NewLabelSelector<Item>(expr);
  EXPECT_TRUE(sel.Ok()) << expr << ": " << sel.Error().Message();
  if (!sel.Ok()) return false;
  auto m = sel->Matches(Item{labels});
  EXPECT_TRUE(m.Ok()) << expr << ": " << m.Error().Message();
  return m.Ok() && *m;
}

TEST(SelectorTest, Matches) {
  const std::string src = "trelvane.io/dep-source";
  const std::string lang = "trelvane.io/language";
  struct Case {
    std::string expr;
    std::vector<std::string> labels;
    bool want;
  };
  const Case cases[] = {
      {src + "=open-source", {src + "=open-source"}, true},
      {src + "=open-source", {src + "=internal"}, false},
      {src + "=open-source", {lang + "=java"}, false},
      {src + "=internal || !" + lang + "=java", {src + "=open-source", lang + "=java"}, false},
      {src + "=internal || !" + lang + "=java", {src + "=internal", lang + "=java"}, true},
      // A key alone selects every item with that key; a trailing "=" changes nothing.
      {lang, {lang + "=java"}, true},
      {lang + "=", {lang + "=go"}, true},
      {lang, {src + "=internal"}, false},
      // An item key without a value matches every selector value.
      {lang + "=java", {lang}, true},
      {lang + "=java", {lang + "=go", lang + "=java"}, true},
      // Labels of the item that do not parse are ignored.
      {"k=v", {"bad_label", "k=v"}, true},
      // a, b, c true, false, false: read as (a || b) && c.
      {"a || b && c", {"a"}, false},
      {"a || (b && c)", {"a"}, true},
      {"!(a && b)", {"a"}, true},
      {"!(a || b)", {"a"}, false},
      {"!!a", {"a"}, true},
      {"  a   &&b  ", {"a", "b"}, true},
      // Blanks inside a label belong to it.
      {"k=two words", {"k=two words"}, true},
      {"k=two words", {"k=two"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(Matches(c.expr, c.labels), c.want);
  }
}

TEST(SelectorTest, VersionRanges) {
  struct Case {
    std::string item, selector;
    bool want;
  };
  const Case cases[] = {
      {"srv7+", "srv8", true},
      {"srv7+", "srv7", true},
      {"srv7+", "srv7.0", true},
      {"srv7+", "srv", true},
      {"srv7+", "srv6", false},
      {"srv7+", "srv6.9.9", false},
      {"srv7+", "srv10", true},
      {"srv7+", "app8", false},
      {"srv7-", "srv6", true},
      {"srv7-", "srv7", true},
      {"srv7-", "srv8", false},
      {"srv7-", "srv7.0.1", false},
      {"srv7", "srv7", true},
      {"srv7", "srv7.0", true},
      {"srv7", "srv", true},
      {"srv7", "srv8", false},
      {"srv7", "srv6", false},
      {"srv7", "app7", false},
      // The candidate's range symbol plays no role.
      {"srv7", "srv7+", true},
      {"srv7", "srv8-", false},
      // Without a version on the item, only equal texts match.
      {"srv", "srv", true},
      {"srv", "srv7", false},
      {"java", "java", true},
      // Versions that do not parse compare as texts.
      {"srv1..2+", "srv1..2", true},
      {"srv1..2+", "srv1..3", false},
      {"srv1..2+", "srv2", false},
      // Numbers too large for a segment are no crash: texts compare.
      {"v99999999999999999999999+", "v99999999999999999999999", true},
      {"1.2.3", "1.2.3", true},
      {"1.2.3", "1.2.3.0", true},
      {"1.2.3+", "1.10", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item + " vs " + c.selector);
    EXPECT_EQ(LabelValueMatches(c.item, c.selector), c.want);
    EXPECT_EQ(Matches("k=" + c.selector, {"k=" + c.item}), c.want);
  }
}

TEST(SelectorTest, IncludeLabelDecidesFirst) {
  EXPECT_FALSE(Matches("k=v", {"k=v", "trelvane.io/include=never"}));
  EXPECT_TRUE(Matches("k=v", {"trelvane.io/include=always"}));
  EXPECT_TRUE(Matches("!k=v", {"k=v", "trelvane.io/include=always"}));
  // Only the first value counts; any other value leaves the decision to the expression.
  EXPECT_FALSE(Matches("k=v", {"trelvane.io/include=never", "trelvane.io/include=always", "k=v"}));
  EXPECT_TRUE(Matches("k=v", {"trelvane.io/include=maybe", "k=v"}));
  EXPECT_FALSE(Matches("k=v", {"trelvane.io/include=maybe"}));
}

TEST(SelectorTest, InvalidExpressions) {
  for (const std::string e : {"", "   ", "a | b", "a & b", "a &&", "(a", "a)", "a (b)", "a=b=c",
                              "bad_label", "!", "||", "a || bad_label"}) {
    SCOPED_TRACE(e);
    auto sel = NewLabelSelector<Item>(e);
    ASSERT_FALSE(sel.Ok());
    EXPECT_EQ(sel.Error().Message(), "invalid expression '" + e + "'");
  }
  // A label that does not parse is kept as text, which is fine when never evaluated.
  EXPECT_TRUE(NewLabelSelector<Item>("true || bad_label").Ok());
}

TEST(SelectorTest, MatchListKeepsOrderAndExpression) {
  auto sel = NewLabelSelector<Item>("a || c");
  ASSERT_TRUE(sel.Ok());
  EXPECT_EQ(sel->Expression(), "a || c");
  std::vector<Item> items{{{"c"}}, {{"b"}}, {{"a"}}, {{"a=x"}}};
  auto got = sel->MatchList(items);
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(*got, (std::vector<Item>{{{"c"}}, {{"a"}}, {{"a=x"}}}));
}

TEST(SelectorTest, CustomMatchAny) {
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
  auto sel = NewLabelSelector<Item>(
      "k=ANY", [&calls](const std::string& sv, const std::vector<std::string>& iv) {
        calls.emplace_back(sv, iv);
        return true;
      });
  ASSERT_TRUE(sel.Ok());
  EXPECT_TRUE(calls.empty());  // creation evaluates against no labels
  auto m = sel->Matches(Item{{"k=1", "k=2"}});
  ASSERT_TRUE(m.Ok());
  EXPECT_TRUE(*m);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "ANY");
  EXPECT_EQ(calls[0].second, (std::vector<std::string>{"1", "2"}));
}

TEST(SelectorTest, TokenizeAndRewrite) {
  EXPECT_EQ(Tokenize(" a= ||!(b && c=d )|e& f"),
            (std::vector<std::string>{"a", "||", "!", "(", "b", "&&", "c=d", ")", "e", "f"}));
  EXPECT_TRUE(Tokenize("  ").empty());
  ParsedLabels item{{"a", {"1"}}, {"b", {""}}};
  EXPECT_EQ(GetBooleanExpression("a=1 && !(b=2 || c)", item, MatchesAny),
            "true && ! ( true || false )");
  // Labels that do not parse leave the expression as it was.
  EXPECT_EQ(GetBooleanExpression("a=1 && x_y", item, MatchesAny), "a=1 && x_y");
}

}  // namespace
}  // namespace jprov::engine::labels
