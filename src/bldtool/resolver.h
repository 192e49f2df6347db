// The source resolver of a project: makes the sources of its dependencies available and names
// the location to analyse and the dependency location. The Maven, Gradle and archive resolvers
// implement it; a build tool hands one out through GetResolver.
// Thread rules: one ResolveSources call at a time per resolver.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"

namespace jprov::bldtool {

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
