// The archive resolver: turns a jar, war or ear into a Maven project "java-project" beside it
// (decompiled sources, web resources, and a pom.xml listing every library jar found inside),
// with the library jars placed in the local repository by the decompiler pool.
// Thread rules: one ResolveSources call at a time per resolver; createJavaProject on different
// directories may run at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bldtool/resolver.h"
#include "core/context.h"
#include "core/error.h"
#include "dependency/artifact.h"
#include "dependency/decompiler.h"
#include "core/mutex.h"

namespace jprov::bldtool {

class BinaryDependencyResolver final : public Resolver {
 public:
  explicit BinaryDependencyResolver(const ResolverOptions& o);
  // Explodes and decompiles the archive into <archive dir>/java-project and writes its pom.xml.
  // Returns (project directory, local repository). Errors: the pool's error (the errors of
  // every failing job joined by line feeds), or the pom.xml error.
  core::Result<ResolvedSources> ResolveSources(const core::Context& ctx) override;

  // The archives identified by the last ResolveSources (what the generated pom.xml lists).
  std::vector<dependency::JavaArtifact> Artifacts() const;

 private:
  mutable core::Mutex mu_;
  std::vector<dependency::JavaArtifact> artifacts_ GUARDED_BY(mu_);
  std::string decompile_tool_;
  std::shared_ptr<const dependency::labels::Labeler> labeler_;
  std::string local_repo_;
  core::Logger log_;  // "binary-resolver"
  std::string location_;
  std::string maven_index_path_;
  dependency::ProgressFunc progress_;
};

std::shared_ptr<Resolver> GetBinaryResolver(const ResolverOptions& o);

// The pom.xml of a generated project listing deps (in the given order). Coordinates are
// escaped, so no text of an archive can break or add to the file.
std::string JavaProjectPom(const std::vector<dependency::JavaArtifact>& deps);

// Creates dir/src/main/java, then writes dir/pom.xml from the template with deps sorted by
// group, artifact, version; when dir/pom.xml exists (an archive carried one), appends the
// dependencies it does not list yet and rewrites it (two-space indentation) only when one was
// added. Errors: file errors, "unable to parse pom file %s: %s".
core::Error CreateJavaProject(const core::Context& ctx, const std::string& dir,
                              std::vector<dependency::JavaArtifact> deps);

// The file an archive's own pom.xml is kept in when the generated one replaces it.
inline constexpr const char* kArchivePomName = "archive-pom.xml";

// Whether dir/pom.xml is the generated template (not a pom.xml an archive carried).
bool IsTemplatePom(const std::string& dir);

// Replaces dir/pom.xml, an archive's own, with the template listing deps; the archive's is kept
// as dir/archive-pom.xml. Errors: file errors.
core::Error ReplaceWithTemplatePom(const std::string& dir,
                                   std::vector<dependency::JavaArtifact> deps);

}  // namespace jprov::bldtool
