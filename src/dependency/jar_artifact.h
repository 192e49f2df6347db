// The jar artifact job: identifies one jar the project depends on (artifact.h), gives it
// placeholder coordinates when that fails, makes sure a sources jar exists for it in the
// repository (decompiling the jar unless it is a known published artifact) and copies the jar
// into the repository layout under its coordinates.
// Thread rules: a job runs once, on one thread. Jobs for jars with the same coordinates take
// turns on their repository directory (process-wide), so the second finds the first's sources.
#pragma once

#include <memory>
#include <string>

#include "dependency/jobs.h"

namespace jprov::dependency {

inline constexpr const char* kPlaceholderGroupId = "io.trelvane.embededdep";
inline constexpr const char* kPlaceholderVersion = "0.0.0-SNAPSHOT";

// What every job has: the archive, the pool's settings, the pool (to add jobs) and the request.
struct BaseArtifact {
  std::string artifact_path;
  std::shared_ptr<const JobSettings> settings;
  InternalDecompiler* decompiler = nullptr;
  std::shared_ptr<DecompileRequest> request;

  // Base name of artifactPath without a final ".jar" (exact case; other names whole).
  std::string GetFileName() const;
  // The artifact id of an unidentified jar: getFileName with every byte outside Maven's id
  // pattern [A-Za-z0-9_\-.] replaced by "_" ("." and ".." become "_"), so the generated POM
  // stays one Maven accepts whatever the jar is called.
  std::string PlaceholderArtifactId() const;
  // m2Repo/<group parts>/<artifact>/<version>; when m2Repo lies in Gradle's file cache
  // ("modules-2/files-2.1"), the directory that holds the jar instead.
  std::string GetM2Path(const JavaArtifact& a) const;
};

// True when the coordinates can name repository directories and a POM that Maven accepts:
// group and artifact match Maven's id pattern [A-Za-z0-9_\-.]+, the version is printable ASCII
// without blanks or \ / : " < > | ? * & ', and no group part, artifact or version is "." or
// "..". Coordinates come from the archive itself (pom.properties), so they must neither lead
// out of the repository nor break the generated project.
bool SafeCoordinates(const JavaArtifact& a);

class JarArtifact final : public DecompileJob, public BaseArtifact {
 public:
  explicit JarArtifact(BaseArtifact base) : BaseArtifact(std::move(base)) {}
  core::Error Run(const core::Context& ctx, const core::Logger& log) override;

  std::string GetSourcesJarDestPath(const JavaArtifact& a) const;  // <m2>/<a>-<v>-sources.jar
  std::string GetJarDestPath(const JavaArtifact& a) const;         // <m2>/<a>-<v>.jar
};

}  // namespace jprov::dependency
