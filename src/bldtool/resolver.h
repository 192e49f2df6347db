// The source resolver of a project: makes the sources of its dependencies available and names
// the location to analyse and the dependency location. The Maven, Gradle and archive resolvers
// implement it; a build tool hands one out through GetResolver.
// Thread rules: one ResolveSources call at a time per resolver.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/version.h"

namespace jprov::dependency::labels {
class Labeler;
}

namespace jprov::bldtool {

// What every resolver constructor takes; each resolver copies the fields it uses.
struct ResolverOptions {
  core::Logger log;
  std::string location;       // the analysed location (project directory or archive)
  std::string decompile_tool;  // the decompiler jar
  std::shared_ptr<const dependency::labels::Labeler> labeler;
  std::string local_repo;        // local Maven repository
  std::string build_file;        // Maven settings file, or Gradle build file
  std::string global_build_file;  // Maven global settings file
  bool insecure = false;
  std::string trust_store;
  core::Version version;  // Gradle version
  std::string wrapper;    // Gradle wrapper path
  std::string java_home;
  std::string gradle_task_file;
  std::string maven_index_path;
  // The archive resolver's progress (dependency::ProgressFunc); may be empty.
  std::function<void(const std::string& step, int64_t current, int64_t total)> progress;
};

struct ResolvedSources {
  std::string sources_location;
  std::string dependency_location;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual core::Result<ResolvedSources> ResolveSources(const core::Context& ctx) = 0;
};

}  // namespace jprov::bldtool
