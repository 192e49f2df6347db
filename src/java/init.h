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

inline constexpr const char* DefaultFernFlowerPath = "/bin/fernflower.jar";

struct initSettings {
  std::string encoding;              // "encoding"
  std::vector<std::string> bundles;  // "bundles" split at ","; "" gives one empty entry
  std::string workspace;             // "workspace"
  std::string mavenSettingsFile;     // "mavenSettingsFile"
  std::string mavenCacheDir;         // "mavenCacheDir"
  bool mavenInsecure = false;        // "mavenInsecure" (a bool)
  std::string mavenCaFile;           // "mavenCaFile"
  std::string lspServerPath;         // "lspServerPath"
  std::string fernFlowerPath = DefaultFernFlowerPath;  // "fernFlowerPath"
  std::string gradleSourcesTaskFile;                   // "gradleSourcesTaskFile"
  std::optional<std::string> mavenIndexPath;           // "mavenIndexPath"; nullopt when absent
  std::string depOpenSourceLabelsFile;                 // "depOpenSourceLabelsFile"
  std::string jvmMaxMem;                               // "jvmMaxMem"; "" adds no -Xmx
};

initSettings readInitSettings(const provider::InitConfig& config);

// The time limit of one rule query from "ruleQueryTimeout": absent, null or blank gives 0 (the
// evaluation's defaults); otherwise a duration text such as "15m" (blanks around it trimmed;
// zero and negative values accepted). Errors: "providerSpecificConfig.ruleQueryTimeout must be
// a string, e.g. '15m'", "error parsing rule timeout ruleQueryTimeout: %w".
core::Result<core::Clock::duration> parseRuleQueryTimeout(const provider::InitConfig& config);

}  // namespace jprov::java
