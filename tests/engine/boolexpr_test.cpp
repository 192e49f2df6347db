/*
 * Runs expression strings through EvaluateBoolExpression and checks the value or error that comes
 * back. The result is either an error or a variant holding a bool, string or double, so the tests
 * check Ok() before they unpack it. Together they pin down left-to-right grouping,
 * short-circuiting, error texts and a limit on nesting depth.
 */
#include <gtest/gtest.h>

#include "engine/labels/boolexpr.h"

namespace jprov::engine::labels {
namespace {

TEST(BoolExprTest, Evaluates) {
  struct Case {
    std::string expr;
    bool want;
  };
  // && and || bind equally, so "true || false && false" is (true || false) && false, which is
  // false; with the usual precedence it would be true. Quoted "true" and "false" work as booleans
  // under an operator.
  const Case cases[] = {
      {"true", true},
      {"false", false},
      {"!true", false},
      {"!!true", true},
      {"! ( true && false )", true},
      // Equal precedence, grouping from the left.
      {"true || false && false", false},
      {"true || ( false && false )", true},
      {"false && true || true", true},
      {"( true )", true},
      {"!\"true\"", false},
      {"\"false\" || \"true\"", true},
      {"\n\ttrue  &&\r\n true ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto r = EvaluateBoolExpression(c.expr);
    ASSERT_TRUE(r.Ok()) << r.Error().Message();
    ASSERT_TRUE(std::holds_alternative<bool>(*r));
    EXPECT_EQ(std::get<bool>(*r), c.want);
  }
}

TEST(BoolExprTest, ShortCircuitSkipsUnknownWords) {
  // The right operand is not evaluated, so its unknown word is no error.
  for (const char* e : {"true || nope", "false && nope", "false && !nope || true"}) {
    SCOPED_TRACE(e);
    auto r = EvaluateBoolExpression(e);
    ASSERT_TRUE(r.Ok()) << r.Error().Message();
  }
  // Skipping covers one operand, not the rest of the line: false && nope gives false, and the
  // following || true still makes the result true.
  EXPECT_TRUE(std::get<bool>(*EvaluateBoolExpression("false && nope || true")));
  // Skipped operands still have to be well formed.
  EXPECT_FALSE(EvaluateBoolExpression("true || (nope").Ok());
  EXPECT_FALSE(EvaluateBoolExpression("false && )").Ok());
}

TEST(BoolExprTest, Errors) {
  struct Case {
    std::string expr, err;  // err empty: any error
  };
  // Operators accept only booleans or strings that spell one, so "yes" and 5 are type errors. An
  // unquoted word is taken as a variable name.
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"nope", "unknown variable nope"},
      {"nope || true", "unknown variable nope"},
      {"!nope", "unknown variable nope"},
      {"!5", "unexpected double expected bool"},
      {"!\"yes\"", "unexpected string expected bool"},
      {"true && 5", "unexpected double expected bool"},
      {"5 || true", "unexpected double expected bool"},
      {"true false", ""},
      {"(true", ""},
      {"true)", ""},
      {"!", ""},
      {"true &&", ""},
      {"&& true", ""},
      {"true | false", ""},
      {"a=b", ""},
      {"\"open", ""},
      {"\"bad\\q\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto r = EvaluateBoolExpression(c.expr);
    ASSERT_FALSE(r.Ok());
    if (!c.err.empty()) {
      EXPECT_EQ(r.Error().Message(), c.err);
    }
  }
}

// Without an operator nothing is converted to bool, so the caller has to check which type it
// received.
TEST(BoolExprTest, NonBooleanResultIsAValue) {
  auto r = EvaluateBoolExpression("\"x\"");
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(TypeName(*r), "string");
  auto n = EvaluateBoolExpression("(2.5)");
  ASSERT_TRUE(n.Ok());
  EXPECT_EQ(std::get<double>(*n), 2.5);
}

TEST(BoolExprTest, DeepNestingIsAnErrorNotACrash) {
  // One recursive call per bracket or "!" would exhaust the stack at this depth, so an error has
  // to come back first.
  std::string parens(100000, '(');
  EXPECT_FALSE(EvaluateBoolExpression(parens + "true" + std::string(100000, ')')).Ok());
  EXPECT_FALSE(EvaluateBoolExpression(std::string(100000, '!') + "true").Ok());
  // Long flat chains are fine: they do not nest.
  std::string chain = "true";
  for (int i = 0; i < 100000; ++i) chain += " && true";
  auto r = EvaluateBoolExpression(chain);
  ASSERT_TRUE(r.Ok());
  EXPECT_TRUE(std::get<bool>(*r));
  // Moderate nesting works.
  EXPECT_TRUE(std::get<bool>(
      *EvaluateBoolExpression(std::string(50, '(') + "true" + std::string(50, ')'))));
}

}  // namespace
}  // namespace jprov::engine::labels
