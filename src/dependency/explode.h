// Explosion of a jar, war or ear into a Maven-style project: the archive is unpacked into a
// fresh temporary directory ("explode-<name>-<random>", removed when the request is over), the
// unpacked tree is walked in lexical order and every entry is sent to its place in the project:
// class files are decompiled into src/main/java, web resources go to src/main/webapp, an
// embedded META-INF/.../pom.xml becomes the project's pom.xml, library jars become jar jobs and
// the modules of an ear are exploded into the same project.
//
// The substring rules ("lib", "classes", "WEB-INF", "src/main/java") look at output paths
// relative to the project directory, so where the project lives does not change them.
// Unpacking is done in-process (zip_archive.h): entries that would land outside the temporary
// directory make the job fail before anything is written, so no entry can reach beyond the
// temporary directory or the project.
//
// Thread rules: a job runs once, on one thread; HandleFile runs on that thread. Jobs of one
// request write into the same project directory at once; the last writer of a path wins.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "core/fs.h"
#include "dependency/jar_artifact.h"

namespace jprov::dependency {

// Explosion directories are "explode-<pid>-<name>-<random>" in the temporary directory, and
// decompiler scratch directories "decompile-<pid>-<random>" beside the sources jar they make
// (core/owned_dirs.h).
inline constexpr const char* kExplodeDirPrefix = "explode-";
inline constexpr const char* kDecompileScratchPrefix = "decompile-";
// How deep below a local repository scratch directories are looked for: a group of up to ten
// parts, the artifact, the version, the scratch directory.
inline constexpr int kRepositoryScratchDepth = 14;

// Removes the explosion directories in tmpDir of providers that have ended.
std::vector<std::string> RemoveStaleExplosionDirs(const std::string& tmp_dir,
                                                  const core::Logger& log);
// Removes the decompiler scratch directories below a local repository of providers that have
// ended.
std::vector<std::string> RemoveStaleScratchDirs(const std::string& m2_repo, const core::Logger& log);

struct ExplodeArtifactJob : BaseArtifact {
  std::string output_path;  // the project directory

  // Unpacks the archive into a new temporary directory and returns it.
  core::Result<std::string> ExplodeArtifact(const core::Context& ctx, const core::Logger& log);
  // outputPath joined with rel ("." gives outputPath).
  std::string Join(const std::string& rel) const;
  // out relative to outputPath (out lies below it).
  std::string RelToOutput(const std::string& out) const;
};

class JarExplodeArtifact final : public DecompileJob, public ExplodeArtifactJob {
 public:
  explicit JarExplodeArtifact(ExplodeArtifactJob base) : ExplodeArtifactJob(std::move(base)) {}
  core::Error Run(const core::Context& ctx, const core::Logger& log) override;
  core::Error HandleFile(const std::string& path, core::FileType type, const core::Error& err);
  std::string GetOutputPath(const std::string& rel) const;

  std::string tmp_dir;
  core::Context ctx = core::Context::Background();
  std::set<std::string> found_class_dirs;
  core::Logger log;
};

class WarArtifact final : public DecompileJob, public ExplodeArtifactJob {
 public:
  explicit WarArtifact(ExplodeArtifactJob base) : ExplodeArtifactJob(std::move(base)) {}
  core::Error Run(const core::Context& ctx, const core::Logger& log) override;
  core::Error HandleFile(const std::string& path, core::FileType type, const core::Error& err);
  bool ShouldHandleFile(const std::string& rel) const;
  std::string GetOutputPath(const std::string& rel) const;

  std::string tmp_dir;
  core::Context ctx = core::Context::Background();
  core::Logger log;
};

class EarArtifact final : public DecompileJob, public ExplodeArtifactJob {
 public:
  explicit EarArtifact(ExplodeArtifactJob base) : ExplodeArtifactJob(std::move(base)) {}
  core::Error Run(const core::Context& ctx, const core::Logger& log) override;
  core::Error HandleFile(const std::string& path, core::FileType type, const core::Error& err);
  bool ShouldHandleFile(const std::string& rel) const;
  std::string GetOutputPath(const std::string& rel) const;

  std::string tmp_dir;
  core::Context ctx = core::Context::Background();
  std::vector<std::string> archive_files;  // nested .jar and .war files, in walk order
  core::Logger log;
};

}  // namespace jprov::dependency
