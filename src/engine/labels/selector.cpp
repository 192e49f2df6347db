/*
 * Decides whether a set of labels satisfies a selector such as "a=1 && !b". The work is done by
 * substitution: Tokenize cuts the expression up, GetBooleanExpression replaces each label with
 * true or false, and EvaluateBoolExpression computes the resulting text. Create runs this once
 * with no labels to reject malformed expressions, and Matches runs it again with the labels it is
 * given.
 */
#include "engine/labels/selector.h"

#include <unordered_map>

#include "core/strings.h"
#include "core/version.h"
#include "engine/labels/boolexpr.h"

namespace jprov::engine::labels {
namespace {

bool IsOperatorChar(char c) { return c == '!' || c == '|' || c == '&' || c == '(' || c == ')'; }

bool IsOperator(std::string_view t) {
  return t == "!" || t == "||" || t == "&&" || t == "(" || t == ")";
}

// The version part at the end of a value: (\d(?:[\d\.]*\d)?)([\+-])?$, leftmost match.
struct VersionPart {
  bool found = false;
  std::string_view name;     // the value without its version part
  std::string_view version;  // digits and dots, first and last a digit
  char range = 0;            // '+', '-' or 0
};

// "openjdk11+" splits into name "openjdk", version "11" and range '+'. Without a digit before the
// optional sign, as in "foo-", found stays false.
VersionPart SplitVersion(std::string_view v) {
  VersionPart p;
  size_t end = v.size();
  char range = 0;
  if (end > 0 && (v[end - 1] == '+' || v[end - 1] == '-')) {
    range = v[end - 1];
    --end;
  }
  if (end == 0 || !core::IsDigit(v[end - 1])) return p;
  // Walks back over digits and dots, then forward past leading dots: in "a.8" the version is "8"
  // and the name "a.".
  size_t start = end;
  while (start > 0 && (core::IsDigit(v[start - 1]) || v[start - 1] == '.')) --start;
  while (!core::IsDigit(v[start])) ++start;  // the match begins at a digit; v[end-1] is one
  p.found = true;
  p.name = v.substr(0, start);
  p.version = v.substr(start, end - start);
  p.range = range;
  return p;
}

}  // namespace

// match_with may carry a range; one on the candidate is ignored. "openjdk11+" accepts "openjdk17",
// since the names agree and 17 >= 11, but not "openjdk8".
bool LabelValueMatches(std::string_view match_with, std::string_view candidate) {
  VersionPart mw = SplitVersion(match_with);
  if (!mw.found) return candidate == match_with;
  VersionPart c = SplitVersion(candidate);
  // A candidate without a version matches on the name alone, so "openjdk" fits "openjdk11+".
  if (!c.found) return candidate == mw.name;
  if (c.name != mw.name) return false;
  auto mv = core::ParseVersion(mw.version);
  auto cv = core::ParseVersion(c.version);
  // If either version cannot be parsed, the two must be the same text and the range has no effect.
  if (!mv.Ok() || !cv.Ok()) return mw.version == c.version;
  int cmp = core::CompareVersions(*cv, *mv);
  if (mw.range == '+') return cmp >= 0;
  if (mw.range == '-') return cmp <= 0;
  return cmp == 0;
}

bool MatchesAny(const std::string& selector_value, const std::vector<std::string>& item_values) {
  for (const auto& v : item_values) {
    // The item's value is the pattern and the selector's value the candidate, so ranges work on
    // the item's side. An empty item value accepts any selector value.
    if (v.empty() || LabelValueMatches(v, selector_value)) return true;
  }
  return false;
}

// Spaces inside a label are kept, as only operator characters end it. "!my label&&(b=)" gives "!",
// "my label", "&&", "(", "b" and ")".
std::vector<std::string> Tokenize(std::string_view expr) {
  std::vector<std::string> out;
  size_t i = 0;
  auto push = [&out](std::string_view t) {
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    // Dropping the final "=" makes "b=" the same token as "b", which is how AsString writes a key
    // with no value.
    if (!t.empty() && t.back() == '=') t.remove_suffix(1);
    if (!t.empty()) out.emplace_back(t);
  };
  while (i < expr.size()) {
    char c = expr[i];
    bool two_of = i + 1 < expr.size() && expr[i + 1] == c;
    if (c == '!' || c == '(' || c == ')') {
      push(expr.substr(i, 1));
      ++i;
    } else if ((c == '|' || c == '&') && two_of) {
      push(expr.substr(i, 2));
      i += 2;
    } else if (c == '|' || c == '&') {
      ++i;  // a lone bar or ampersand starts no token
    } else {
      size_t start = i;
      while (i < expr.size() && !IsOperatorChar(expr[i])) ++i;
      push(expr.substr(start, i - start));
    }
  }
  return out;
}

ParseLabelsResult GetLabelsFromExpression(std::string_view expression) {
  std::vector<std::string> labels;
  for (auto& t : Tokenize(expression)) {
    if (!IsOperator(t)) labels.push_back(std::move(t));
  }
  return ParseLabels(labels);
}

std::string GetBooleanExpression(std::string_view expression, const ParsedLabels& item_labels,
                                 const MatchAny& match_any) {
  auto parsed = GetLabelsFromExpression(expression);
  // If some label does not parse, nothing is replaced and the evaluator gets the original text to
  // judge.
  if (!parsed.err.Ok()) return std::string(expression);
  std::unordered_map<std::string, const char*> replace;
  for (const auto& [key, values] : parsed.labels) {
    auto it = item_labels.find(key);
    for (const auto& value : values) {
      bool v;
      // A missing key is false, a selector label without a value asks only whether the key exists,
      // and otherwise match_any compares the values.
      if (it == item_labels.end()) {
        v = false;
      } else if (value.empty()) {
        v = true;
      } else {
        v = match_any(value, it->second);
      }
      // The map key has to be spelled exactly like the token, or the lookup below would leave the
      // label in place.
      replace[AsString(key, value)] = v ? "true" : "false";
    }
  }
  std::string out;
  // Tokens not in the map are operators and are copied. With only a present, "(a||b)" becomes "(
  // true || false )".
  for (const auto& t : Tokenize(expression)) {
    if (!out.empty()) out += ' ';
    auto r = replace.find(t);
    out += r == replace.end() ? t : std::string(r->second);
  }
  return out;
}

core::Result<SelectorCore> SelectorCore::Create(std::string_view expression, MatchAny match_any) {
  // With no item labels every label turns into false, and the evaluator still checks the syntax of
  // operands it skips. An empty expression is rejected too.
  auto validated = EvaluateBoolExpression(GetBooleanExpression(expression, {}, MatchesAny));
  if (!validated.Ok()) {
    return core::Error::New("invalid expression '" + std::string(expression) + "'");
  }
  if (!match_any) match_any = MatchesAny;
  return SelectorCore(std::string(expression), std::move(match_any));
}

core::Result<bool> SelectorCore::Matches(const std::vector<std::string>& labels) const {
  auto parsed = ParseLabels(labels);  // labels that do not parse are left out, silently
  auto inc = parsed.labels.find(kIncludeLabel);
  // Only the first value of the include label counts, and "never" or "always" settles the answer
  // before the expression is looked at.
  if (inc != parsed.labels.end() && !inc->second.empty()) {
    if (inc->second.front() == "never") return false;
    if (inc->second.front() == "always") return true;
  }
  auto v = EvaluateBoolExpression(GetBooleanExpression(expr_, parsed.labels, match_any_));
  if (!v.Ok()) return v.Error();
  // A result that is not a boolean counts as no match rather than an error.
  if (auto b = std::get_if<bool>(&*v)) return *b;
  return false;
}

}  // namespace jprov::engine::labels
