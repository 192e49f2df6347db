// BuildTool: everything that depends on the kind of project (Maven, Gradle, binary archive),
// and GetBuildTool, which picks and constructs the implementation for a location.
// Thread rules: GetDependencies may run from several threads at once (the tool's dependency
// cache serialises them); the other operations are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bldtool/resolver.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "records/records.h"

namespace jprov::dependency::labels {
class Labeler;
}

namespace jprov::bldtool {

// A dependency map: file URI of a build file -> its direct dependencies with their transitive
// ones in AddedDeps. Shared by every caller that gets it from a cache; never changed.
using DepMap = std::shared_ptr<const provider::DAGByFile>;

class BuildTool {
 public:
  virtual ~BuildTool() = default;
  // The project's dependencies, from the cache while the build file is unchanged.
  virtual core::Result<DepMap> GetDependencies(const core::Context& ctx) = 0;
  // Directory of the local artifact repository; may be empty.
  virtual std::string GetLocalRepoPath() const = 0;
  // The source resolver of this project; decompilerPath is the decompiler jar.
  virtual core::Result<std::shared_ptr<Resolver>> GetResolver(
      const std::string& decompiler_path) = 0;
  // Where the source file of a class lies once its sources archive is unpacked (unpacking it
  // when needed). packagePath: the class name with dots as separators; jarPath: the sources
  // archive; javaFileName: "<SimpleName>.java". Decompiling and unpacking stop when ctx ends.
  virtual core::Result<std::string> GetSourceFileLocation(const core::Context& ctx,
                                                          const std::string& package_path,
                                                          const std::string& jar_path,
                                                          const std::string& java_file_name) = 0;
  // Whether initialisation must always run the source resolver for this kind of project.
  virtual bool ShouldResolve() const = 0;
};

struct BuildToolConfig {
  provider::InitConfig config;          // Location and DependencyPath matter here
  std::string maven_settings_file;        // Maven user settings ("-s"); may be empty
  std::string maven_global_settings_file;  // Maven global settings ("-gs"); may be empty
  bool maven_insecure = false;           // skip TLS certificate checks in Maven
  std::string maven_trust_store;          // trust-store path; may be empty
  std::string maven_index_path;           // SHA-1 index of known artifacts; may be empty
  std::shared_ptr<const dependency::labels::Labeler> labeler;  // null: labels as with no list
  std::string gradle_sources_task_file;  // "gradleSourcesTaskFile"; may be empty
  // Where an archive's preparation reports its steps (dependency::ProgressFunc); may be empty.
  // Besides the pool's steps: "dependencies" (0 of 1 when the generated project's dependency
  // listing starts, 1 of 1 when it ends).
  std::function<void(const std::string& step, int64_t current, int64_t total)> progress;
};

// The extension of a location: from its last "." to the end when no "/" follows that dot
// (a backslash does not stop the scan), else empty. Not lower-cased.
std::string LocationExtension(std::string_view location);
// True when the lower-cased extension is ".jar", ".war" or ".ear".
bool IsArchiveLocation(std::string_view location);

// Gradle first (a build.gradle in the location), then an archive (none when it does not
// exist; no Maven project is tried), then Maven (a POM in the location). Null: none fits.
// ctx bounds the Maven run that the Maven tool makes at construction.
std::shared_ptr<BuildTool> GetBuildTool(const core::Logger& log, const BuildToolConfig& cfg,
                                        const core::Context& ctx = core::Context::Background());

// The constructors GetBuildTool tries; each gives null when the location is not its kind.
std::shared_ptr<BuildTool> GetGradleBuildTool(const core::Logger& log, const BuildToolConfig& cfg);
std::shared_ptr<BuildTool> GetMavenBinaryBuildTool(const core::Logger& log,
                                                   const BuildToolConfig& cfg,
                                                   const core::Context& ctx);
std::shared_ptr<BuildTool> GetMavenBuildTool(const core::Logger& log, const BuildToolConfig& cfg,
                                             const core::Context& ctx);

}  // namespace jprov::bldtool
