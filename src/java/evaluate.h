// Pieces of condition evaluation that callers and tests name on their own.
// Thread rules: pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"

namespace jprov::java {

// The time limit of one rule query: the configured one when above zero, else 600 s for a pattern
// that ends with "*" or "*)", else 300 s.
core::Clock::duration RuleQueryLimit(core::Clock::duration configured, std::string_view pattern);

// A condition's file paths as the query uses them: the first entry split at each single blank
// (empty pieces kept); the other entries are dropped.
std::vector<std::string> ConditionFilepaths(const std::vector<std::string>& filepaths);

}  // namespace jprov::java
