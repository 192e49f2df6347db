// Rule path scopes (the "trelvane.io/path-scope" chain template) and the provider's validated
// included paths. Thread rules: pure functions over their arguments; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/chain_template.h"

namespace jprov::provider {

struct InitConfig;
struct ProviderContext;

struct ScopedFilepaths {
  std::vector<std::string> included;  // the template's Filepaths
  std::vector<std::string> excluded;  // the template's ExcludedPaths
};

// The path scope among a condition context's templates; both lists empty without one.
ScopedFilepaths GetScopedFilepaths(const std::map<std::string, engine::ChainTemplate>& templates);
// The same, for a condition context's templates.
ScopedFilepaths GetScopedFilepaths(const provider::ProviderContext& context);

// The "includedPaths" of the provider settings that exist, as written in the settings
// (relative ones resolved against the Location only to check them). Without allowFilePaths a
// file is replaced by its directory part. Order kept, repeats kept.
std::vector<std::string> GetIncludedPathsFromConfig(bool allow_file_paths,
                                                    const provider::InitConfig& config);

}  // namespace jprov::provider
