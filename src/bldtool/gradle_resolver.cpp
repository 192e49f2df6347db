#include "bldtool/gradle_resolver.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <unordered_set>

#include "bldtool/gradle.h"
#include "bldtool/gradle_scripts.h"
#include "core/env.h"
#include "core/format.h"
#include "core/fs.h"
#include "core/unique_fd.h"
#include "core/process.h"
#include "dependency/decompiler.h"

namespace jprov::bldtool {
namespace {

core::Error wrapText(const std::string& text, const core::Error& cause) {
  return core::Error::WithText(text + cause.message(), cause);
}

// Puts the project's build files back on every way out of a run.
struct buildFileGuard {
  std::string tempFile;   // removed when set
  std::string buildFile;  // the project's build script
  std::string asideFile;  // where the build script was moved; moved back when set
  bool combined = false;  // the combined script stands at buildFile
  ~buildFileGuard() {
    if (combined) ::unlink(buildFile.c_str());
    if (!asideFile.empty()) (void)::rename(asideFile.c_str(), buildFile.c_str());
    if (!tempFile.empty()) ::unlink(tempFile.c_str());
  }
};

}  // namespace

gradleResolver::gradleResolver(const ResolverOptions& opts)
    : log_(opts.Log),
      decompileTool_(opts.DecompileTool),
      labeler_(opts.Labeler),
      gradleVersion_(opts.Version),
      location_(opts.Location),
      buildFile_(opts.BuildFile),
      wrapper_(opts.Wrapper),
      javaHome_(opts.JavaHome),
      taskFile_(opts.GradleTaskFile) {}

std::shared_ptr<Resolver> GetGradleResolver(const ResolverOptions& opts) {
  return std::make_shared<gradleResolver>(opts);
}

std::string findGradleHome() {
  std::string home = core::Getenv("GRADLE_USER_HOME");
  if (!home.empty()) return home;
  home = core::Getenv("HOME");
  if (home.empty()) home = "/root";
  return core::JoinPath({home, ".gradle"});
}

core::Result<std::string> findGradleArtifact(const std::string& root, const std::string& fileName) {
  std::string found;
  core::Error err = core::Walk(
      root,
      [&](const std::string& path, core::FileType type, const core::Error& walkErr) -> core::Error {
        if (walkErr) return walkErr;
        if (type != core::FileType::Directory && core::BaseName(path) == fileName) {
          found = path;
          return core::SkipAll();
        }
        return core::Error();
      });
  if (err) return wrapText("found error looking for artifact: ", err);
  return found;
}

core::Result<std::vector<dependency::JavaArtifact>> parseUnresolvedSourcesForGradle(
    std::string_view output, std::vector<dependency::JavaArtifact>* partial) {
  static const RE2 coordinates(R"((.+):(.+):(.+)|:(.+):)");
  constexpr std::string_view marker = "Found 0 sources for ";
  constexpr size_t maxLine = 64 * 1024;
  std::vector<dependency::JavaArtifact> out;
  std::unordered_set<dependency::JavaArtifact, dependency::JavaArtifactHash> seen;
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    size_t end = nl == std::string_view::npos ? output.size() : nl;
    std::string_view line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > maxLine) {
      if (partial) *partial = out;
      return core::Error::New("reading gradle output: line longer than 65536 bytes");
    }
    size_t at = line.find(marker);
    if (at != std::string_view::npos) {
      std::string_view rest = line.substr(at + marker.size());
      std::string g, a, v, bare;
      if (RE2::PartialMatch(rest, coordinates, &g, &a, &v, &bare)) {
        dependency::JavaArtifact artifact;
        if (!a.empty()) {
          artifact.GroupId = std::move(g);
          artifact.ArtifactId = std::move(a);
          artifact.Version = std::move(v);
        } else {
          artifact.ArtifactId = std::move(bare);
        }
        if (seen.insert(artifact).second) out.push_back(std::move(artifact));
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

core::Result<ResolvedSources> gradleResolver::ResolveSources(const core::Context& ctx) {
  log_.v(5).info("resolving dependency sources for gradle");
  const bool gradle9 = usesGradle9Scripts(gradleVersion_);
  const std::string_view script =
      gradle9 ? scripts::DownloadSourcesGradle9 : scripts::DownloadSourcesGradle4;
  buildFileGuard guard;
  std::vector<std::string> args;

  auto content = core::ReadFile(buildFile_);
  if (!content.ok()) {
    return wrapText("error reading build file " + buildFile_ + ": ", content.error());
  }
  std::string tail = "\n";
  tail.append(script);
  if (!gradle9) {
    auto temp = core::CreateTemp(location_, ".trelvane-sources-*.gradle");
    if (!temp.ok()) {
      return wrapText("error creating temporary build file in " + location_ + ": ", temp.error());
    }
    guard.tempFile = temp.value();
    core::UniqueFd fd(::open(guard.tempFile.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd) {
      return wrapText("error writing to temporary build file: ",
                      core::PathError("open", guard.tempFile, errno));
    }
    core::Error err = core::WriteAll(fd.Get(), guard.tempFile, content.value());
    if (!err) err = core::WriteAll(fd.Get(), guard.tempFile, tail);
    if (err) return wrapText("error writing to temporary build file: ", err);
    if (fd.Close() != 0) {
      return wrapText("error closing temporary build file: ",
                      core::PathError("close", guard.tempFile, errno));
    }
    args = {"--build-file", guard.tempFile, "trelvaneDownloadSources", "--no-daemon"};
  } else {
    const std::string tmp = core::JoinPath({core::DirName(buildFile_), "tmp.gradle"});
    // A tmp.gradle of the project's own is neither overwritten nor removed.
    if (core::Error err = core::WriteNewFile(tmp, content.value() + tail)) {
      return wrapText("error writing to temp file " + tmp + ": ", err);
    }
    guard.tempFile = tmp;
    const std::string aside = core::JoinPath({location_, "toberenamed.gradle"});
    if (core::Error moveErr = core::RenameNoReplace(buildFile_, aside)) {
      return wrapText("error renaming file " + buildFile_ + " to toberenamed.gradle: ", moveErr);
    }
    guard.buildFile = buildFile_;
    guard.asideFile = aside;
    if (::rename(tmp.c_str(), buildFile_.c_str()) != 0) {
      return wrapText("error renaming file " + tmp + " to " + buildFile_ + ": ",
                      core::PathError("rename", tmp + " " + buildFile_, errno));
    }
    guard.combined = true;
    guard.tempFile.clear();  // it is the build script now
    args = {"trelvaneDownloadSources", "--no-daemon", "--no-configuration-cache"};
  }

  core::Command cmd(wrapper_, std::move(args));
  cmd.dir = location_;
  cmd.extraEnv = {"JAVA_HOME=" + javaHome_};
  cmd.context = ctx;
  auto res = cmd.combinedOutput();
  if (!res.ok()) {
    return core::Error::WithText("error trying to get sources for Gradle: " + res.error.message() +
                                     " - Gradle output: " + core::CleanToolOutput(res.output),
                                 res.error);
  }
  log_.v(8).info("got gradle output", "output", res.output);
  auto unresolved = parseUnresolvedSourcesForGradle(res.output);
  if (!unresolved.ok()) return unresolved.error();
  log_.v(5).info("total unresolved sources", "count", unresolved.value().size());

  const std::string gradleHome = findGradleHome();
  const std::string dependencyLocation = core::JoinPath({gradleHome, "caches/modules-2"});
  if (!unresolved.value().empty()) {
    const std::string cacheRoot = core::JoinPath({gradleHome, "caches/modules-2/files-2.1"});
    dependency::DecompilerOpts opts;
    opts.DecompileTool = decompileTool_;
    opts.log = log_;
    opts.workers = 10;
    opts.labler = labeler_;
    opts.m2Repo = dependencyLocation;
    opts.mavenIndexPath = mvnIndexPath_;
    // Every pool shares the process-wide bound unless this resolver was given its own.
    auto limiter = limiter_ ? limiter_ : dependency::DefaultDecompilerLimiter();
    opts.limiter = limiter;
    auto pool = dependency::getDecompiler(std::move(opts));
    if (!pool.ok()) return pool.error();
    std::vector<std::string> jars;
    for (const auto& artifact : unresolved.value()) {
      log_.v(5).info("sources for artifact not found, decompiling...", "artifact",
                     artifact.debugString());
      auto jar = findGradleArtifact(
          core::JoinPath({cacheRoot, artifact.GroupId, artifact.ArtifactId, artifact.Version}),
          artifact.ArtifactId + "-" + artifact.Version + ".jar");
      if (!jar.ok()) {
        log_.v(3).info("artifact not found in cache, skipping decompilation", "groupId",
                       artifact.GroupId, "artifactId", artifact.ArtifactId, "version",
                       artifact.Version, "error", jar.error());
        continue;
      }
      jars.push_back(std::move(jar).value());
    }
    // As many tasks as the bound lets decompile at once, each taking the next jar: a report of
    // thousands of unresolved artifacts must not start thousands of threads.
    std::atomic<size_t> next{0};
    const size_t taskCount =
        std::min(jars.size(), static_cast<size_t>(std::max(1, limiter->capacity())));
    {
      std::vector<std::jthread> tasks;
      for (size_t t = 0; t < taskCount; ++t) {
        tasks.emplace_back([&, ctx, decompiler = pool.value()] {
          for (size_t i = next++; i < jars.size(); i = next++) {
            auto result = decompiler->Decompile(ctx, jars[i]);
            if (result.err) log_.error(result.err, "unable to get java artifact");
          }
        });
      }
    }  // joins every task
    pool.value()->Close();
  }
  return ResolvedSources{location_, dependencyLocation};
}

}  // namespace jprov::bldtool
