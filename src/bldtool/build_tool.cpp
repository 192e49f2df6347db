/*
 * Picks the build tool for a location by trying the kinds in a fixed order. The archive test reads
 * only the location's text; the constructors decide whether the project really fits.
 */
#include "bldtool/build_tool.h"

#include <algorithm>
#include <cctype>

namespace jprov::bldtool {

std::string LocationExtension(std::string_view location) {
  // Scans backwards, so "/a/app.tar.gz" gives ".gz", while "/a/lib.v1/app" meets the slash first
  // and gives "".
  for (size_t i = location.size(); i > 0; --i) {
    char c = location[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(location.substr(i - 1));
  }
  return "";
}

bool IsArchiveLocation(std::string_view location) {
  std::string ext = LocationExtension(location);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".jar" || ext == ".ear" || ext == ".war";
}

std::shared_ptr<BuildTool> GetBuildTool(const core::Logger& log, const BuildToolConfig& cfg,
                                        const core::Context& ctx) {
  if (auto gradle = GetGradleBuildTool(log, cfg)) {
    log.Info("getting gradle build tool");
    return gradle;
  }
  if (IsArchiveLocation(cfg.config.location)) {
    log.Info("getting maven binary build tool");
    // Returned even when null, so an archive location never reaches the Maven constructor.
    return GetMavenBinaryBuildTool(log, cfg, ctx);
  }
  auto maven = GetMavenBuildTool(log, cfg, ctx);
  if (!maven) return nullptr;
  log.Info("getting maven build tool");
  return maven;
}

}  // namespace jprov::bldtool
