// What Init reads from the provider-specific settings of an InitConfig. A value of another type
// than a setting's own counts as absent (its default holds); only "ruleQueryTimeout" of the
// wrong type is an error.
// Thread rules: pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "records/records.h"

namespace jprov::java {

inline constexpr const char* kDefaultFernFlowerPath = "/bin/fernflower.jar";

struct InitSettings {
  std::string encoding;              // "encoding"
  std::vector<std::string> bundles;  // "bundles" split at ","; "" gives one empty entry
  std::string workspace;             // "workspace"
  std::string maven_settings_file;     // "mavenSettingsFile"
  std::string maven_cache_dir;         // "mavenCacheDir"
  bool maven_insecure = false;        // "mavenInsecure" (a bool)
  std::string maven_ca_file;           // "mavenCaFile"
  std::string lsp_server_path;         // "lspServerPath"
  std::string fern_flower_path = kDefaultFernFlowerPath;  // "fernFlowerPath"
  std::string gradle_sources_task_file;                   // "gradleSourcesTaskFile"
  std::optional<std::string> maven_index_path;           // "mavenIndexPath"; nullopt when absent
  std::string dep_open_source_labels_file;                 // "depOpenSourceLabelsFile"
  std::string jvm_max_mem;                               // "jvmMaxMem"; "" adds no -Xmx
};

InitSettings ReadInitSettings(const provider::InitConfig& config);

// The time limit of one rule query from "ruleQueryTimeout": absent, null or blank gives 0 (the
// evaluation's defaults); otherwise a duration text such as "15m" (blanks around it trimmed;
// zero and negative values accepted). Errors: "providerSpecificConfig.ruleQueryTimeout must be
// a string, e.g. '15m'", "error parsing rule timeout ruleQueryTimeout: %w".
core::Result<core::Clock::duration> ParseRuleQueryTimeout(const provider::InitConfig& config);

}  // namespace jprov::java
