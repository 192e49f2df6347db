// gradleResolver: makes the sources of a Gradle project's dependencies available. It runs an
// embedded sources-download task through the project's wrapper, reads which modules have no
// sources archive ("Found 0 sources for g:a:v"), finds their jars in Gradle's file cache and
// decompiles them with the decompiler pool (its process bound holds), so that a sources archive
// exists for each under <Gradle home>/caches/modules-2.
// Thread rules: one ResolveSources call at a time per resolver (it rewrites the project's build
// files for the run and restores them); the free functions are safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bldtool/resolver.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/version.h"
#include "dependency/artifact.h"

namespace jprov::dependency {
class ProcessLimiter;
}

namespace jprov::bldtool {

class GradleResolver final : public Resolver {
 public:
  explicit GradleResolver(const ResolverOptions& opts);

  // (location, <Gradle home>/caches/modules-2). Errors: preparing the build files, "error trying
  // to get sources for Gradle: %w - Gradle output: %s", an over-long output line. A jar that
  // cannot be decompiled, or is not in the cache, is logged and passed over.
  core::Result<ResolvedSources> ResolveSources(const core::Context& ctx) override;

  // Bounds this resolver's decompiler processes with limiter instead of the shared default.
  void SetProcessLimiter(std::shared_ptr<dependency::ProcessLimiter> limiter) {
    limiter_ = std::move(limiter);
  }

 private:
  core::Logger log_;
  std::string decompile_tool_;
  std::shared_ptr<const dependency::labels::Labeler> labeler_;
  core::Version gradle_version_;
  std::string location_;
  std::string build_file_;
  std::string wrapper_;
  std::string java_home_;
  std::string task_file_;  // carried, not used
  std::string mvn_index_path_;
  std::shared_ptr<dependency::ProcessLimiter> limiter_;
};

std::shared_ptr<Resolver> GetGradleResolver(const ResolverOptions& opts);

// The modules without sources named in the task's output ("Found 0 sources for g:a:v", or
// ":a:" without a group), each once, in order of first appearance. Lines whose rest matches
// neither form are skipped. A line over 64 KiB stops the reading with "reading gradle output:
// line longer than 65536 bytes" (*partial gets the artifacts found before it).
core::Result<std::vector<dependency::JavaArtifact>> ParseUnresolvedSourcesForGradle(
    std::string_view output, std::vector<dependency::JavaArtifact>* partial = nullptr);

// GRADLE_USER_HOME when set and not empty; else $HOME/.gradle, or /root/.gradle without HOME.
std::string FindGradleHome();

// The first regular file named fileName in the tree at root (depth first, lexical order); ""
// when none. Error: "found error looking for artifact: %w" (a missing root, for one).
core::Result<std::string> FindGradleArtifact(const std::string& root, const std::string& file_name);

}  // namespace jprov::bldtool
