// mavenBinaryBuildTool: the BuildTool of a bare jar, war or ear. Its own resolver (the archive
// resolver) turns the archive into a Maven project beside it; from then on it answers as a
// mavenBuildTool over that project.
// Thread rules: GetResolver, then ResolveSources, from one thread (initialisation).
// GetDependencies may run from any thread at any time: calls that come before ResolveSources
// has ended wait for it (or for their Context). GetSourceFileLocation fails until then.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "bldtool/build_tool.h"
#include "bldtool/maven.h"
#include "core/chan.h"
#include "core/mutex.h"

namespace jprov::bldtool {

class MavenBinaryBuildTool final : public BuildTool,
                                   public Resolver,
                                   public std::enable_shared_from_this<MavenBinaryBuildTool> {
 public:
  // base: the settings and local repository; binaryLocation: the archive.
  MavenBinaryBuildTool(MavenBaseTool base, std::string binary_location,
                       decltype(BuildToolConfig::progress) progress = nullptr);

  // Waits until ResolveSources has ended, then the generated project's dependencies. Errors:
  // the Context's, "binary is not yet resolved" (the resolution failed), the Maven tool's.
  core::Result<DepMap> GetDependencies(const core::Context& ctx) override;
  std::string GetLocalRepoPath() const override { return base_.mvn_local_repo; }
  // Builds the archive resolver and returns this tool, whose ResolveSources runs it.
  core::Result<std::shared_ptr<Resolver>> GetResolver(const std::string& decompiler_path) override;
  // Error before resolution: "binaries should be decompiled and treated like maven repos".
  core::Result<std::string> GetSourceFileLocation(const core::Context& ctx,
                                                  const std::string& package_path,
                                                  const std::string& jar_path,
                                                  const std::string& java_file_name) override;
  bool ShouldResolve() const override { return true; }

  // Runs the archive resolver, then a mavenBuildTool over the generated project, whose
  // dependencies it lists once (a failure there is logged: the project is still the place to
  // analyse). Opens the gate of GetDependencies on every exit. Errors: "need to get the
  // resolver", the archive resolver's.
  core::Result<ResolvedSources> ResolveSources(const core::Context& ctx) override;

 private:
  MavenBaseTool base_;
  std::string binary_location_;
  decltype(BuildToolConfig::progress) progress_;
  std::shared_ptr<Resolver> resolver_;
  core::Signal resolved_;  // raised when a ResolveSources call has ended
  core::Mutex mu_;
  core::Error resolve_err_ GUARDED_BY(mu_);  // why ResolveSources gave no project
  std::shared_ptr<MavenBuildTool> maven_bld_tool_ GUARDED_BY(mu_);
};

}  // namespace jprov::bldtool
