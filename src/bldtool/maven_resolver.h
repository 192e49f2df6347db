// The Maven source resolver: has Maven download every dependency with its sources jar (the
// go-offline plugin with -DdownloadSources), reads from Maven's warning which sources jars do
// not exist, and decompiles those jars into sources jars in the local repository. At most the
// process-wide decompiler bound (TRELVANE_DECOMPILER_PROCESSES, docs/binaries.md) of
// decompilers run at once; each jar gets its one result, and a failing one is only logged.
// Thread rules: one ResolveSources call at a time per resolver; parseUnresolvedSources is pure.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bldtool/resolver.h"
#include "core/error.h"
#include "core/log.h"
#include "dependency/artifact.h"

namespace jprov::bldtool {

class MavenDependencyResolver final : public Resolver {
 public:
  explicit MavenDependencyResolver(const ResolverOptions& o);
  // Runs Maven in the project directory (no time limit; ctx ends it), then decompiles the jars
  // without sources. Returns (project directory, local repository). Errors: "maven
  // downloadSources command failed with error %w, maven output: %s", the parser's error.
  core::Result<ResolvedSources> ResolveSources(const core::Context& ctx) override;

  // The Maven arguments, in order.
  std::vector<std::string> Args() const;

 private:
  std::string decompile_tool_;
  std::shared_ptr<const dependency::labels::Labeler> labeler_;
  std::string local_repo_;
  core::Logger log_;
  std::string global_settings_file_;
  std::string settings_file_;
  bool insecure_ = false;
  std::string trust_store_;
  std::string location_;
  std::string maven_index_path_;
};

std::shared_ptr<Resolver> GetMavenResolver(const ResolverOptions& o);

struct UnresolvedSources {
  std::vector<dependency::JavaArtifact> artifacts;  // Packaging ".jar", in order of appearance
  core::Error err;  // a line longer than 64 KiB; artifacts holds what came before it
};

// The sources jars Maven could not resolve: every group:artifact:type[:classifier]:version on a
// "[WARNING] The following artifacts could not be resolved" line whose classifier is
// "sources", unless its main artifact is missing too (nothing to decompile) or it came already.
// Group, artifact, classifier and version may hold hyphens ("commons-io", "31.1-jre").
UnresolvedSources ParseUnresolvedSources(std::string_view output);

}  // namespace jprov::bldtool
