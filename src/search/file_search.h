// File search: turns a condition's paths and patterns, the rule scope and the provider scope
// into one list of files below a root. Every entry of a list may be an existing directory, an
// existing file, or a pattern (a regular expression, else a shell-style glob).
// Thread rules: Search keeps its caches in the call; one FileSearcher may run several searches
// at once. Symbolic links to directories are never followed below the walk root.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"

namespace jprov::search {

struct SearchCriteria {
  std::vector<std::string> patterns;            // every result must match one (if any)
  std::vector<std::string> condition_filepaths;  // each entry may hold several, blank-separated
};

struct IncludeExcludeConstraints {
  std::vector<std::string> include_paths_or_patterns;
  std::vector<std::string> exclude_paths_or_patterns;
};

// Counters of one search, for tests and benchmarks.
struct SearchStats {
  int walks = 0;        // directory trees walked
  int stat_queries = 0;  // file-status queries made
};

struct SearchResult {
  std::vector<std::string> files;
  // "failed to walk dirs - %w" / "failed to walk all dirs - %w" with stopOnWalkError (files
  // then empty); otherwise the joined walk errors, if any, beside the files.
  core::Error err;
};

struct FileSearcher {
  std::string root_path;
  std::vector<std::string> additional_paths;
  IncludeExcludeConstraints provider_scope_constraints;
  IncludeExcludeConstraints rule_scoped_constraints;  // where non-empty, replaces the provider's
  bool stop_on_walk_error = false;
  core::Logger logger;

  // A stop request ends the search at the next directory it would read; the result is then
  // empty with core::Canceled().
  SearchResult Search(const SearchCriteria& criteria, SearchStats* stats = nullptr,
                      std::stop_token stop = {}) const;
};

}  // namespace jprov::search
