// mavenBuildTool: the BuildTool of a Maven project. It asks Maven for the local repository at
// construction, lists dependencies with `mvn dependency:tree` (cached per POM digest), and
// unpacks sources archives on demand; a dependency without one gets it from the decompiler.
// Thread rules: GetDependencies may run from several threads at once (the cache lock makes
// concurrent callers run Maven once); GetSourceFileLocation decompiles one archive once (a
// second caller for it waits; a run stopped by its caller's Context is not kept), while two
// requests for one sources archive may both unpack it; the settings are fixed after construction.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bldtool/build_tool.h"
#include "bldtool/dep_cache.h"
#include "core/context.h"
#include "core/log.h"

namespace jprov::bldtool {

// "-Dmaven.resolver.transport=wagon", "-Dmaven.wagon.http.ssl.insecure=true".
std::vector<std::string> MavenInsecureArgs();
// Appends MavenInsecureArgs when insecure, then MavenTrustStoreArgs when trustStore is set: the
// order every Maven run of the provider takes them in.
void AppendMavenTlsArgs(std::vector<std::string>& args, bool insecure,
                        const std::string& trust_store);

// The localRepository of a Maven settings file, trimmed, "${user.home}" replaced by $HOME;
// "" when the file names none. Errors: reading or parsing the file.
core::Result<std::string> SettingsLocalRepository(const std::string& settings_file);

// Settings shared with the binary build tool.
struct MavenBaseTool {
  bool mvn_insecure = false;
  std::string mvn_trust_store;          // "" when none
  std::string mvn_settings_file;        // "-s"; "" when none
  std::string mvn_global_settings_file;  // "-gs"; "" when none
  std::string mvn_local_repo;           // found at construction; may be empty
  std::string maven_index_path;
  // Makes the sources archive of a dependency that has none; "" until GetResolver names it.
  std::string decompiler_path;
  core::Logger log;  // "mvn-bldtool" ("mvn-binary-bldtool" in the binary tool)
  std::shared_ptr<const dependency::labels::Labeler> labeler;

  // The settings of cfg, a logger named logName, and the local repository found for them.
  static MavenBaseTool FromConfig(const core::Logger& log, const char* log_name,
                                  const BuildToolConfig& cfg, const core::Context& ctx);
  // Asks Maven (help:evaluate, run in the current directory, stdout only). When Maven cannot
  // tell (offline without the help plugin, for one), the localRepository of the user settings
  // file, then of the global one, then $HOME/.m2/repository; the choice is logged.
  std::string GetMavenLocalRepoPath(const core::Context& ctx) const;
  // The settings, insecure and trust-store arguments, in dependency:tree order.
  std::vector<std::string> DependencyTreeArgs() const;
};

class MavenBuildTool final : public BuildTool {
 public:
  // pomPath: the POM (its directory is the project directory); the cache is keyed by it.
  MavenBuildTool(MavenBaseTool base, std::string pom_path);

  core::Result<DepMap> GetDependencies(const core::Context& ctx) override;
  std::string GetLocalRepoPath() const override { return base_.mvn_local_repo; }
  core::Result<std::shared_ptr<Resolver>> GetResolver(const std::string& decompiler_path) override;
  // The file in the sources archive (jarPath, or the one beside jarPath when that is the
  // class's own archive), unpacked beside it. An archive without sources is decompiled into
  // one first (at the place the decompiler's jar job gives it). Errors: no sources archive and
  // no decompiler or archive to make one, unpacking, or a class that the sources lack.
  core::Result<std::string> GetSourceFileLocation(const core::Context& ctx,
                                                  const std::string& package_path,
                                                  const std::string& jar_path,
                                                  const std::string& java_file_name) override;
  bool ShouldResolve() const override { return false; }

  // One dependency:tree run (bounded by depTreeTimeout and ctx), parsed; all modules of a
  // multi-module build come under the file URI of this POM. Error: "maven dependency:tree
  // command failed with error %w, maven output: %s", or the first line that does not parse.
  core::Result<DepMap> GetDependenciesForMaven(const core::Context& ctx);

  static constexpr std::chrono::seconds kDepTreeTimeout{300};

  const MavenBaseTool& Base() const { return base_; }
  const std::string& PomPath() const { return pom_path_; }

 private:
  // The sources archive made for archive by the decompiler, once per archive.
  core::Result<std::string> DecompiledSources(const core::Context& ctx, const std::string& archive);

  struct Decompiled {
    std::mutex mu;  // held while the decompiler runs
    bool done = false;
    core::Result<std::string> sources = std::string();
  };

  MavenBaseTool base_;
  std::string pom_path_;
  DepCache cache_;
  std::mutex decompiled_mu_;  // guards decompiler_path_ and decompiled_
  std::string decompiler_path_;
  std::map<std::string, std::shared_ptr<Decompiled>> decompiled_;
};

}  // namespace jprov::bldtool
