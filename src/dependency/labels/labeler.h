// Dependency labels: open-source or internal (decided by the user's list of regular
// expressions, "depOpenSourceLabelsFile"), plus the language label.
// Thread rules: a Labeler is read-only after construction; AddLabels, HasLabel and
// CanRestrictSelector may run from several threads at once.
#pragma once

#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/log.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace jprov::dependency::labels {

inline constexpr const char* kLabelSourceKey = "trelvane.io/dep-source";
inline constexpr const char* kLabelLanguageKey = "trelvane.io/language";
// "trelvane.io/dep-source=open-source", "...=internal", "trelvane.io/language=java".
extern const std::string kOpenSourceLabel;
extern const std::string kInternalLabel;
extern const std::string kJavaLanguageLabel;

class Labeler {
 public:
  virtual ~Labeler() = default;
  // The labels of a dependency: open-source or internal, then the language label.
  virtual std::vector<std::string> AddLabels(std::string_view name, bool open_source) const = 0;
  // Whether a pattern with exactly this text is loaded (a lookup, not a match).
  virtual bool HasLabel(std::string_view pattern) const = 0;
};

struct DepLabelItem {
  std::shared_ptr<const re2::RE2> r;  // unanchored
  std::set<std::string> labels;
};
// Pattern text (one line of a list, verbatim) -> item.
using DepLabelItems = std::map<std::string, DepLabelItem>;

// The one Labeler: all patterns are matched in one pass over the name (an RE2::Set), with the
// same answer as trying each pattern in turn.
class LabelerImpl final : public Labeler {
 public:
  explicit LabelerImpl(std::optional<DepLabelItems> items);
  ~LabelerImpl() override;
  std::vector<std::string> AddLabels(std::string_view name, bool open_source) const override;
  bool HasLabel(std::string_view pattern) const override;
  // AddLabels trying each compiled pattern in turn (the fallback when the set cannot run).
  std::vector<std::string> AddLabelsEach(std::string_view name, bool open_source) const;

 private:
  std::set<std::string> MatchEach(std::string_view name) const;
  DepLabelItems dep_to_labels_;
  struct patternSet;                 // all patterns in one automaton, index -> item
  std::unique_ptr<patternSet> set_;  // null when the set could not be built
};

using ProviderSettings = std::map<std::string, nlohmann::json>;

// Reads "depOpenSourceLabelsFile" once. Errors: "unable to determine filePath from open source
// dep list", "open source dep list must be a file, not a directory", file-system errors and the
// errors of loadDepLabelItems.
core::Result<std::shared_ptr<Labeler>> GetOpenSourceLabeler(const ProviderSettings& settings,
                                                            const core::Logger& log);
core::Result<std::optional<DepLabelItems>> InitOpenSourceDepLabels(const ProviderSettings& settings,
                                                                   const core::Logger& log);
// One item per line (LF ends a line, one CR before it dropped, untrimmed, blank lines kept,
// lines over 64 KiB end reading silently). Errors: "unable to create regexp for string: %v".
core::Result<DepLabelItems> LoadDepLabelItems(std::istream& in, const std::string& label,
                                              std::optional<DepLabelItems> existing);

// Whether the selector admits an item whose only label is the open-source label.
// Errors: those of NewLabelSelector ("invalid expression '%s'").
core::Result<bool> CanRestrictSelector(std::string_view dep_label_selector);

// The item type CanRestrictSelector evaluates: always just the open-source label.
struct OpenSourceLabels {
  bool value = true;
  std::vector<std::string> GetLabels() const { return {kOpenSourceLabel}; }
};

}  // namespace jprov::dependency::labels
