// A small boolean-expression language: the constants true and false, number and
// double-quoted string literals, "!", "&&", "||" and parentheses. "&&" and "||" have the same
// precedence and group from the left; both short-circuit. Any other bare word is a variable,
// and since no variables are supplied, evaluating one is an error.
// Thread rules: pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"

namespace jprov::engine::labels {

using ExprValue = std::variant<bool, double, std::string>;

// The type name of a value as error messages show it ("bool", "double", "string").
std::string_view TypeName(const ExprValue& v);

// Parses and evaluates text. Errors: parse errors, unknown variables, and
// "unexpected %T expected bool" for an operator applied to a non-boolean.
core::Result<ExprValue> EvaluateBoolExpression(std::string_view text);

}  // namespace jprov::engine::labels
