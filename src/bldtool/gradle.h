// gradleBuildTool: the BuildTool of a Gradle project (a directory with a build.gradle; a Kotlin
// build script alone is not taken). Gradle always runs through the project's own wrapper
// (gradlew); the version it reports picks the Java installation (Java 8 up to 8.14) and the
// embedded scripts (9.0 and later configure differently). Dependencies come from Gradle's
// `dependencies` report, cached per build.gradle digest.
// Thread rules: GetDependencies may run from several threads at once (the cache lock makes
// concurrent callers run Gradle once); ResolveDependenciesToCache rewrites the project's build
// files and must not run beside anything else working on them; the other operations only read
// the fixed settings and may run from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bldtool/build_tool.h"
#include "bldtool/dep_cache.h"
#include "core/context.h"
#include "core/log.h"
#include "core/process.h"
#include "core/version.h"

namespace jprov::bldtool {

class GradleBuildTool final : public BuildTool {
 public:
  // buildFile: the absolute path of build.gradle; its directory is the project directory.
  GradleBuildTool(core::Logger log, std::string build_file, std::string task_file,
                  std::string maven_index_path,
                  std::shared_ptr<const dependency::labels::Labeler> labeler);

  core::Result<DepMap> GetDependencies(const core::Context& ctx) override;
  // GRADLE_USER_HOME/caches/modules-2/files-2.1, else $HOME (or /root) /.gradle/caches/...
  std::string GetLocalRepoPath() const override;
  core::Result<std::shared_ptr<Resolver>> GetResolver(const std::string& decompiler_path) override;
  // Finds the sources archive named like jarPath anywhere below jarPath/../.. (Gradle keeps
  // each file in a directory named by its checksum) and unpacks it with `jar xf` unless the
  // package directory is there already. Errors: "found error traversing files: %w", no such
  // archive ("unable to find sources archive %s below %s"), the `jar` failure.
  core::Result<std::string> GetSourceFileLocation(const core::Context& ctx,
                                                  const std::string& package_path,
                                                  const std::string& jar_path,
                                                  const std::string& java_file_name) override;
  bool ShouldResolve() const override { return false; }

  // The project's "gradlew", made absolute. Errors: "error calculating gradle wrapper path",
  // "a gradle wrapper is not present in the project", other status errors with the path.
  core::Result<std::string> GetGradleWrapper() const;
  // `gradlew --version` with only JAVA_HOME=$JAVA8_HOME in its environment, then again with
  // our JAVA_HOME when that fails. The first "Gradle <n.n...>" line; the zero version when
  // none. Error: "error trying to get Gradle version: %w - Gradle output: %s".
  core::Result<core::Version> GetGradleVersion(const core::Context& ctx) const;
  // Above 8.14 our JAVA_HOME (possibly empty); otherwise JAVA8_HOME when set; otherwise, with a
  // log line, JAVA_HOME or else the home of the java on PATH, whichever runs `gradlew --version`.
  // Error: "couldn't get JAVA8_HOME environment variable: ..." (none of them can run it).
  core::Result<std::string> GetJavaHomeForGradle(const core::Context& ctx) const;
  // The subproject paths (":app") from `gradlew projects`; empty for a single-project build.
  // Errors: "error getting gradle subprojects: %w - Gradle output: %s", "error parsing gradle
  // dependency output" (with the paths found so far).
  core::Result<std::vector<std::string>> GetGradleSubprojects(const core::Context& ctx) const;
  // Loads every dependency of every project into Gradle's cache with an embedded task, so that
  // the language server finds them. Gradle's own failures and time-outs are only logged; the
  // error is about preparing the build files. The project's files are as they were on return.
  core::Error ResolveDependenciesToCache(const core::Context& ctx);

  const std::string& BuildFile() const { return cache_.HashFile(); }
  std::string ProjectDir() const;

  static constexpr std::chrono::seconds kDependenciesTimeout{300};
  static constexpr std::chrono::seconds kResolveTimeout{600};

 private:
  // The "gradlew" the listings run: errors "error calculating gradle wrapper path", "a gradle
  // wrapper must be present in the project".
  core::Result<std::string> ListingWrapper() const;
  core::Result<DepMap> ListDependencies(const core::Context& ctx);
  struct VersionProbe {
    core::Version version;
    std::string ran_with;  // the JAVA_HOME the version check succeeded with
    std::string wrapper;
  };
  core::Result<VersionProbe> ProbeGradleVersion(const core::Context& ctx) const;
  core::RunResult RunVersion(const core::Context& ctx, const std::string& wrapper,
                             const std::string& java_home) const;

  core::Logger log_;
  std::string task_file_;
  std::string maven_index_path_;
  std::shared_ptr<const dependency::labels::Labeler> labeler_;
  DepCache cache_;
};

// The subprojects named in `gradlew projects` output: "No sub-projects" ends with none;
// "Root project" starts collecting "- Project '<path>'" lines until "To see a list of".
// Without an end marker the paths found come with "error parsing gradle dependency output".
core::Result<std::vector<std::string>> ParseGradleSubprojects(std::string_view output,
                                                              std::vector<std::string>* partial);

// The version in `gradlew --version` output: the first line (CR dropped, at most 64 KiB)
// holding "Gradle <digits>(.<digits>)*"; the zero version when none does.
core::Result<core::Version> ParseGradleVersion(std::string_view output);

// All trees of a `dependencies` report in one list: top-level lines ("+--- g:a:v") become items,
// nested ones ("|    \--- g:a:v", five characters a level) go into the AddedDeps of the last
// item one level up, marked Indirect. Lines ending "(*)", "(n)" or "(c)" and lines whose parent
// level has no item are skipped.
std::vector<provider::DepDAGItem> ParseGradleDependencyOutput(
    const std::vector<std::string_view>& lines);
// One report entry: "g:a:v" and "g:a -> v" give Name "g.a" and Version v; "g:a:req -> sel"
// gives "g.a" and sel; "project :x:y" gives "x:y"; otherwise the text after the first colon,
// or empty Name and Version. nullopt for entries ending "(*)", "(n)" or "(c)".
std::optional<provider::DepDAGItem> ParseGradleDependencyString(std::string_view text);

// The installation directory of the `java` on PATH (links resolved: <home>/bin/java); empty
// when there is none.
std::string JavaOnPathHome();

// Gradle 9 and later get the configuration-time scripts.
bool UsesGradle9Scripts(const core::Version& v);
// "4.4.1"; "0" for the zero version.
std::string GradleVersionText(const core::Version& v);

}  // namespace jprov::bldtool
