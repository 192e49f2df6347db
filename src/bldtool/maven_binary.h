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

class mavenBinaryBuildTool final : public BuildTool,
                                   public Resolver,
                                   public std::enable_shared_from_this<mavenBinaryBuildTool> {
 public:
  // base: the settings and local repository; binaryLocation: the archive.
  mavenBinaryBuildTool(mavenBaseTool base, std::string binaryLocation,
                       decltype(BuildToolConfig::Progress) progress = nullptr);

  // Waits until ResolveSources has ended, then the generated project's dependencies. Errors:
  // the Context's, "binary is not yet resolved" (the resolution failed), the Maven tool's.
  core::Result<DepMap> GetDependencies(const core::Context& ctx) override;
  std::string GetLocalRepoPath() const override { return base_.mvnLocalRepo; }
  // Builds the archive resolver and returns this tool, whose ResolveSources runs it.
  core::Result<std::shared_ptr<Resolver>> GetResolver(const std::string& decompilerPath) override;
  // Error before resolution: "binaries should be decompiled and treated like maven repos".
  core::Result<std::string> GetSourceFileLocation(const std::string& packagePath,
                                                  const std::string& jarPath,
                                                  const std::string& javaFileName) override;
  bool ShouldResolve() const override { return true; }

  // Runs the archive resolver, then a mavenBuildTool over the generated project, whose
  // dependencies it lists once (a failure there is logged: the project is still the place to
  // analyse). Opens the gate of GetDependencies on every exit. Errors: "need to get the
  // resolver", the archive resolver's.
  core::Result<ResolvedSources> ResolveSources(const core::Context& ctx) override;

 private:
  mavenBaseTool base_;
  std::string binaryLocation_;
  decltype(BuildToolConfig::Progress) progress_;
  std::shared_ptr<Resolver> resolver_;
  core::Signal resolved_;  // raised when a ResolveSources call has ended
  core::Mutex mu_;
  core::Error resolveErr_ GUARDED_BY(mu_);  // why ResolveSources gave no project
  std::shared_ptr<mavenBuildTool> mavenBldTool_ GUARDED_BY(mu_);
};

}  // namespace jprov::bldtool
