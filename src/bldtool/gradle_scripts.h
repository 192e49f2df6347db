// The Gradle scripts the Gradle build tool and resolver add to a project's build for one run.
// Their sources are src/bldtool/resources/*.gradle, embedded at build time.
// Thread rules: constant data.
#pragma once

#include <string_view>

namespace jprov::bldtool::scripts {

// Task trelvaneResolveDependencies: loads every dependency into Gradle's cache.
extern const std::string_view kResolveDepsGradle4;  // Gradle 4 to 8, work in the task action
extern const std::string_view kResolveDepsGradle9;  // Gradle 9+, work while configuring
// Task trelvaneDownloadSources: prints "Found 0 sources for g:a:v" per module without sources.
extern const std::string_view kDownloadSourcesGradle4;
extern const std::string_view kDownloadSourcesGradle9;

}  // namespace jprov::bldtool::scripts
