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
  core::Logger Log;
  std::string Location;       // the analysed location (project directory or archive)
  std::string DecompileTool;  // the decompiler jar
  std::shared_ptr<const dependency::labels::Labeler> Labeler;
  std::string LocalRepo;        // local Maven repository
  std::string BuildFile;        // Maven settings file, or Gradle build file
  std::string GlobalBuildFile;  // Maven global settings file
  bool Insecure = false;
  std::string TrustStore;
  core::Version Version;  // Gradle version
  std::string Wrapper;    // Gradle wrapper path
  std::string JavaHome;
  std::string GradleTaskFile;
  std::string MavenIndexPath;
  // The archive resolver's progress (dependency::ProgressFunc); may be empty.
  std::function<void(const std::string& step, int64_t current, int64_t total)> Progress;
};

struct ResolvedSources {
  std::string sourcesLocation;
  std::string dependencyLocation;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual core::Result<ResolvedSources> ResolveSources(const core::Context& ctx) = 0;
};

}  // namespace jprov::bldtool
