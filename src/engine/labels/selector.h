// Label selectors: boolean expressions over labels, such as
// "trelvane.io/dep-source=internal || !trelvane.io/language=java", evaluated against the
// labels of one item. Value comparison understands version ranges ("srv7+", "srv7-").
// Thread rules: a LabelSelector is immutable after creation and may be used from any thread
// (a custom MatchAny must be safe to call concurrently too).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "engine/labels/label.h"

namespace jprov::engine::labels {

// The label key whose first value on an item overrides any selector: "never" or "always".
inline constexpr const char* kIncludeLabel = "trelvane.io/include";

// (selector value, the item's values for that key) -> whether they match.
using MatchAny = std::function<bool(const std::string&, const std::vector<std::string>&)>;

// The default MatchAny: an empty item value matches anything, else labelValueMatches.
bool MatchesAny(const std::string& selector_value, const std::vector<std::string>& item_values);
// matchWith is the item's value (its range symbol counts), candidate the selector's.
bool LabelValueMatches(std::string_view match_with, std::string_view candidate);

// The expression's tokens: "!", "||", "&&", "(", ")" and labels (blanks trimmed, one trailing
// "=" dropped, empty ones left out). A lone "|" or "&" is skipped.
std::vector<std::string> Tokenize(std::string_view expression);
// The labels named in the expression, or the parse error.
ParseLabelsResult GetLabelsFromExpression(std::string_view expression);
// The expression with each label replaced by true or false for an item with these labels;
// the expression unchanged when its labels do not parse.
std::string GetBooleanExpression(std::string_view expression, const ParsedLabels& item_labels,
                                 const MatchAny& match_any);

// The part of a selector that does not depend on the item type.
class SelectorCore {
 public:
  // Errors: "invalid expression '%s'".
  static core::Result<SelectorCore> Create(std::string_view expression, MatchAny match_any);
  core::Result<bool> Matches(const std::vector<std::string>& labels) const;
  const std::string& Expression() const { return expr_; }

 private:
  SelectorCore(std::string expr, MatchAny m) : expr_(std::move(expr)), match_any_(std::move(m)) {}
  std::string expr_;
  MatchAny match_any_;
};

// A selector over items of type T, which offer GetLabels() returning their label strings.
template <class T>
class LabelSelector {
 public:
  explicit LabelSelector(SelectorCore core) : core_(std::move(core)) {}

  // Labels of the item that do not parse are ignored. Errors: the evaluator's.
  core::Result<bool> Matches(const T& item) const { return core_.Matches(item.GetLabels()); }

  // The selected items in input order; the first error ends the call.
  core::Result<std::vector<T>> MatchList(const std::vector<T>& items) const {
    std::vector<T> out;
    for (const auto& item : items) {
      auto m = Matches(item);
      if (!m.Ok()) return m.Error();
      if (*m) out.push_back(item);
    }
    return out;
  }

  const std::string& Expression() const { return core_.Expression(); }

 private:
  SelectorCore core_;
};

// matchAny may be empty, meaning matchesAny. Errors: "invalid expression '%s'".
template <class T>
core::Result<LabelSelector<T>> NewLabelSelector(std::string_view expression,
                                                MatchAny match_any = nullptr) {
  auto c = SelectorCore::Create(expression, std::move(match_any));
  if (!c.Ok()) return c.Error();
  return LabelSelector<T>(std::move(c).Value());
}

}  // namespace jprov::engine::labels
