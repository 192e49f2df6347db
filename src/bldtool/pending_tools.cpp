// Stand-ins until the Gradle and archive build tools land: no location is taken for either
// kind yet. Delete this file (and its CMake entry) when their real constructors exist.
#include "bldtool/build_tool.h"

namespace jprov::bldtool {

std::shared_ptr<BuildTool> getGradleBuildTool(const core::Logger&, const BuildToolConfig&) {
  return nullptr;
}

std::shared_ptr<BuildTool> getMavenBinaryBuildTool(const core::Logger&, const BuildToolConfig&,
                                                   const core::Context&) {
  return nullptr;
}

}  // namespace jprov::bldtool
