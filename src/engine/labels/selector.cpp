#include "engine/labels/selector.h"

#include <unordered_map>

#include "core/strings.h"
#include "core/version.h"
#include "engine/labels/boolexpr.h"

namespace jprov::engine::labels {
namespace {

bool isOperatorChar(char c) { return c == '!' || c == '|' || c == '&' || c == '(' || c == ')'; }

bool isOperator(std::string_view t) {
  return t == "!" || t == "||" || t == "&&" || t == "(" || t == ")";
}

// The version part at the end of a value: (\d(?:[\d\.]*\d)?)([\+-])?$, leftmost match.
struct VersionPart {
  bool found = false;
  std::string_view name;     // the value without its version part
  std::string_view version;  // digits and dots, first and last a digit
  char range = 0;            // '+', '-' or 0
};

VersionPart splitVersion(std::string_view v) {
  VersionPart p;
  size_t end = v.size();
  char range = 0;
  if (end > 0 && (v[end - 1] == '+' || v[end - 1] == '-')) {
    range = v[end - 1];
    --end;
  }
  if (end == 0 || !core::IsDigit(v[end - 1])) return p;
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

bool labelValueMatches(std::string_view matchWith, std::string_view candidate) {
  VersionPart mw = splitVersion(matchWith);
  if (!mw.found) return candidate == matchWith;
  VersionPart c = splitVersion(candidate);
  if (!c.found) return candidate == mw.name;
  if (c.name != mw.name) return false;
  auto mv = core::ParseVersion(mw.version);
  auto cv = core::ParseVersion(c.version);
  if (!mv.ok() || !cv.ok()) return mw.version == c.version;
  int cmp = core::CompareVersions(*cv, *mv);
  if (mw.range == '+') return cmp >= 0;
  if (mw.range == '-') return cmp <= 0;
  return cmp == 0;
}

bool matchesAny(const std::string& selectorValue, const std::vector<std::string>& itemValues) {
  for (const auto& v : itemValues) {
    if (v.empty() || labelValueMatches(v, selectorValue)) return true;
  }
  return false;
}

std::vector<std::string> tokenize(std::string_view expr) {
  std::vector<std::string> out;
  size_t i = 0;
  auto push = [&out](std::string_view t) {
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    if (!t.empty() && t.back() == '=') t.remove_suffix(1);
    if (!t.empty()) out.emplace_back(t);
  };
  while (i < expr.size()) {
    char c = expr[i];
    bool twoOf = i + 1 < expr.size() && expr[i + 1] == c;
    if (c == '!' || c == '(' || c == ')') {
      push(expr.substr(i, 1));
      ++i;
    } else if ((c == '|' || c == '&') && twoOf) {
      push(expr.substr(i, 2));
      i += 2;
    } else if (c == '|' || c == '&') {
      ++i;  // a lone bar or ampersand starts no token
    } else {
      size_t start = i;
      while (i < expr.size() && !isOperatorChar(expr[i])) ++i;
      push(expr.substr(start, i - start));
    }
  }
  return out;
}

ParseLabelsResult getLabelsFromExpression(std::string_view expression) {
  std::vector<std::string> labels;
  for (auto& t : tokenize(expression)) {
    if (!isOperator(t)) labels.push_back(std::move(t));
  }
  return ParseLabels(labels);
}

std::string getBooleanExpression(std::string_view expression, const ParsedLabels& itemLabels,
                                 const MatchAny& matchAny) {
  auto parsed = getLabelsFromExpression(expression);
  if (!parsed.err.ok()) return std::string(expression);
  std::unordered_map<std::string, const char*> replace;
  for (const auto& [key, values] : parsed.labels) {
    auto it = itemLabels.find(key);
    for (const auto& value : values) {
      bool v;
      if (it == itemLabels.end()) {
        v = false;
      } else if (value.empty()) {
        v = true;
      } else {
        v = matchAny(value, it->second);
      }
      replace[AsString(key, value)] = v ? "true" : "false";
    }
  }
  std::string out;
  for (const auto& t : tokenize(expression)) {
    if (!out.empty()) out += ' ';
    auto r = replace.find(t);
    out += r == replace.end() ? t : std::string(r->second);
  }
  return out;
}

core::Result<selectorCore> selectorCore::create(std::string_view expression, MatchAny matchAny) {
  auto validated = EvaluateBoolExpression(getBooleanExpression(expression, {}, matchesAny));
  if (!validated.ok()) {
    return core::Error::New("invalid expression '" + std::string(expression) + "'");
  }
  if (!matchAny) matchAny = matchesAny;
  return selectorCore(std::string(expression), std::move(matchAny));
}

core::Result<bool> selectorCore::matches(const std::vector<std::string>& labels) const {
  auto parsed = ParseLabels(labels);  // labels that do not parse are left out, silently
  auto inc = parsed.labels.find(IncludeLabel);
  if (inc != parsed.labels.end() && !inc->second.empty()) {
    if (inc->second.front() == "never") return false;
    if (inc->second.front() == "always") return true;
  }
  auto v = EvaluateBoolExpression(getBooleanExpression(expr_, parsed.labels, matchAny_));
  if (!v.ok()) return v.error();
  if (auto b = std::get_if<bool>(&*v)) return *b;
  return false;
}

}  // namespace jprov::engine::labels
