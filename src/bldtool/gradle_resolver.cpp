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

core::Error WrapText(const std::string& text, const core::Error& cause) {
  return core::Error::WithText(text + cause.Message(), cause);
}

// Puts the project's build files back on every way out of a run.
struct BuildFileGuard {
  std::string temp_file;   // removed when set
  std::string build_file;  // the project's build script
  std::string aside_file;  // where the build script was moved; moved back when set
  bool combined = false;  // the combined script stands at buildFile
  // The order matters: the combined script is unlinked before the original is moved back to the
  // same path. The other way round, the unlink would delete the restored build script.
  ~BuildFileGuard() {
    if (combined) ::unlink(build_file.c_str());
    if (!aside_file.empty()) (void)::rename(aside_file.c_str(), build_file.c_str());
    if (!temp_file.empty()) ::unlink(temp_file.c_str());
  }
};

}  // namespace

GradleResolver::GradleResolver(const ResolverOptions& opts)
    : log_(opts.log),
      decompile_tool_(opts.decompile_tool),
      labeler_(opts.labeler),
      gradle_version_(opts.version),
      location_(opts.location),
      build_file_(opts.build_file),
      wrapper_(opts.wrapper),
      java_home_(opts.java_home),
      task_file_(opts.gradle_task_file) {}

std::shared_ptr<Resolver> GetGradleResolver(const ResolverOptions& opts) {
  return std::make_shared<GradleResolver>(opts);
}

std::string FindGradleHome() {
  std::string home = core::Getenv("GRADLE_USER_HOME");
  if (!home.empty()) return home;
  home = core::Getenv("HOME");
  if (home.empty()) home = "/root";
  return core::JoinPath({home, ".gradle"});
}

core::Result<std::string> FindGradleArtifact(const std::string& root, const std::string& file_name) {
  std::string found;
  core::Error err = core::Walk(
      root,
      [&](const std::string& path, core::FileType type, const core::Error& walk_err) -> core::Error {
        // Any walk error ends the search, so an artifact whose directory is not in the cache comes
        // back as an error, which ResolveSources logs and skips.
        if (walk_err) return walk_err;
        if (type != core::FileType::kDirectory && core::BaseName(path) == file_name) {
          found = path;
          return core::SkipAll();
        }
        return core::Error();
      });
  if (err) return WrapText("found error looking for artifact: ", err);
  return found;
}

core::Result<std::vector<dependency::JavaArtifact>> ParseUnresolvedSourcesForGradle(
    std::string_view output, std::vector<dependency::JavaArtifact>* partial) {
  // The first form needs text on both sides of two colons, so "org.x:lib:1.2" fills g, a and v,
  // while ":lib:" can only match the second form and fills bare. The pattern is static so that it
  // is compiled once.
  static const RE2 kCoordinates(R"((.+):(.+):(.+)|:(.+):)");
  constexpr std::string_view kMarker = "Found 0 sources for ";
  constexpr size_t kMaxLine = 64 * 1024;
  std::vector<dependency::JavaArtifact> out;
  std::unordered_set<dependency::JavaArtifact, dependency::JavaArtifactHash> seen;
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    size_t end = nl == std::string_view::npos ? output.size() : nl;
    std::string_view line = output.substr(start, end - start);
    // The last group of the pattern runs to the end of the line, so a carriage return left here
    // would become part of the version.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) {
      // *partial is written on this path only; after a successful parse it keeps whatever the
      // caller had in it.
      if (partial) *partial = out;
      return core::Error::New("reading gradle output: line longer than 65536 bytes");
    }
    size_t at = line.find(kMarker);
    if (at != std::string_view::npos) {
      std::string_view rest = line.substr(at + kMarker.size());
      std::string g, a, v, bare;
      if (RE2::PartialMatch(rest, kCoordinates, &g, &a, &v, &bare)) {
        dependency::JavaArtifact artifact;
        // A group that took no part in the match leaves its string empty, and the first form
        // cannot match with an empty a, so a tells which form was found.
        if (!a.empty()) {
          artifact.group_id = std::move(g);
          artifact.artifact_id = std::move(a);
          artifact.version = std::move(v);
        } else {
          artifact.artifact_id = std::move(bare);
        }
        // The set stores its own copy, which leaves the artifact free to be moved into the result,
        // where first-seen order is kept.
        if (seen.insert(artifact).second) out.push_back(std::move(artifact));
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

core::Result<ResolvedSources> GradleResolver::ResolveSources(const core::Context& ctx) {
  log_.V(5).Info("resolving dependency sources for gradle");
  // The version decides both which script is added and how Gradle is made to read it: older
  // versions take a separate file through --build-file, an option Gradle 9 no longer has, so there
  // the combined script must stand at the build script's own path.
  const bool gradle9 = UsesGradle9Scripts(gradle_version_);
  const std::string_view script =
      gradle9 ? scripts::kDownloadSourcesGradle9 : scripts::kDownloadSourcesGradle4;
  BuildFileGuard guard;
  std::vector<std::string> args;

  auto content = core::ReadFile(build_file_);
  if (!content.Ok()) {
    return WrapText("error reading build file " + build_file_ + ": ", content.Error());
  }
  // The leading newline keeps the script from joining the last line of a build file that does not
  // end in one.
  std::string tail = "\n";
  tail.append(script);
  if (!gradle9) {
    auto temp = core::CreateTemp(location_, ".trelvane-sources-*.gradle");
    if (!temp.Ok()) {
      return WrapText("error creating temporary build file in " + location_ + ": ", temp.Error());
    }
    guard.temp_file = temp.Value();
    core::UniqueFd fd(::open(guard.temp_file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd) {
      return WrapText("error writing to temporary build file: ",
                      core::PathError("open", guard.temp_file, errno));
    }
    core::Error err = core::WriteAll(fd.Get(), guard.temp_file, content.Value());
    if (!err) err = core::WriteAll(fd.Get(), guard.temp_file, tail);
    if (err) return WrapText("error writing to temporary build file: ", err);
    // Closed explicitly so that an error reported only at close stops the run before Gradle reads
    // an incomplete script.
    if (fd.Close() != 0) {
      return WrapText("error closing temporary build file: ",
                      core::PathError("close", guard.temp_file, errno));
    }
    args = {"--build-file", guard.temp_file, "trelvaneDownloadSources", "--no-daemon"};
  } else {
    const std::string tmp = core::JoinPath({core::DirName(build_file_), "tmp.gradle"});
    // A tmp.gradle of the project's own is neither overwritten nor removed.
    if (core::Error err = core::WriteNewFile(tmp, content.Value() + tail)) {
      return WrapText("error writing to temp file " + tmp + ": ", err);
    }
    // Handed to the guard only after the file was created here; set earlier, a failed creation
    // would make the guard delete a tmp.gradle that belongs to the project.
    guard.temp_file = tmp;
    const std::string aside = core::JoinPath({location_, "toberenamed.gradle"});
    if (core::Error move_err = core::RenameNoReplace(build_file_, aside)) {
      return WrapText("error renaming file " + build_file_ + " to toberenamed.gradle: ", move_err);
    }
    // Set only after the move succeeded. Otherwise a failed move would let the guard rename an
    // unrelated toberenamed.gradle over the build script.
    guard.build_file = build_file_;
    guard.aside_file = aside;
    if (::rename(tmp.c_str(), build_file_.c_str()) != 0) {
      return WrapText("error renaming file " + tmp + " to " + build_file_ + ": ",
                      core::PathError("rename", tmp + " " + build_file_, errno));
    }
    // If the rename above fails, this is still false and temp_file still names tmp, so the guard
    // moves the original back and removes tmp.
    guard.combined = true;
    guard.temp_file.clear();  // it is the build script now
    args = {"trelvaneDownloadSources", "--no-daemon", "--no-configuration-cache"};
  }

  core::Command cmd(wrapper_, std::move(args));
  cmd.dir = location_;
  cmd.extra_env = {"JAVA_HOME=" + java_home_};
  cmd.context = ctx;
  auto res = cmd.CombinedOutput();
  if (!res.Ok()) {
    return core::Error::WithText("error trying to get sources for Gradle: " + res.error.Message() +
                                     " - Gradle output: " + core::CleanToolOutput(res.output),
                                 res.error);
  }
  log_.V(8).Info("got gradle output", "output", res.output);
  auto unresolved = ParseUnresolvedSourcesForGradle(res.output);
  if (!unresolved.Ok()) return unresolved.Error();
  log_.V(5).Info("total unresolved sources", "count", unresolved.Value().size());

  const std::string gradle_home = FindGradleHome();
  const std::string dependency_location = core::JoinPath({gradle_home, "caches/modules-2"});
  if (!unresolved.Value().empty()) {
    const std::string cache_root = core::JoinPath({gradle_home, "caches/modules-2/files-2.1"});
    dependency::DecompilerOpts opts;
    opts.decompile_tool = decompile_tool_;
    opts.log = log_;
    opts.workers = 10;
    opts.labler = labeler_;
    opts.m2_repo = dependency_location;
    opts.maven_index_path = mvn_index_path_;
    // Every pool shares the process-wide bound unless this resolver was given its own.
    auto limiter = limiter_ ? limiter_ : dependency::DefaultDecompilerLimiter();
    // Copied rather than moved, because Capacity() is read below, after opts has been given away.
    opts.limiter = limiter;
    auto pool = dependency::GetDecompiler(std::move(opts));
    if (!pool.Ok()) return pool.Error();
    std::vector<std::string> jars;
    for (const auto& artifact : unresolved.Value()) {
      log_.V(5).Info("sources for artifact not found, decompiling...", "artifact",
                     artifact.DebugString());
      auto jar = FindGradleArtifact(
          core::JoinPath({cache_root, artifact.group_id, artifact.artifact_id, artifact.version}),
          artifact.artifact_id + "-" + artifact.version + ".jar");
      if (!jar.Ok()) {
        log_.V(3).Info("artifact not found in cache, skipping decompilation", "groupId",
                       artifact.group_id, "artifactId", artifact.artifact_id, "version",
                       artifact.version, "error", jar.Error());
        continue;
      }
      jars.push_back(std::move(jar).Value());
    }
    // As many tasks as the bound lets decompile at once, each taking the next jar: a report of
    // thousands of unresolved artifacts must not start thousands of threads.
    std::atomic<size_t> next{0};
    // With 500 jars and a capacity of 4 this gives 4 tasks, with 3 jars and a capacity of 8 it
    // gives 3, and with no jars none. The floor of 1 also keeps a negative capacity from turning
    // into a huge size_t.
    const size_t task_count =
        std::min(jars.size(), static_cast<size_t>(std::max(1, limiter->Capacity())));
    {
      std::vector<std::jthread> tasks;
      for (size_t t = 0; t < task_count; ++t) {
        tasks.emplace_back([&, ctx, decompiler = pool.Value()] {
          // The atomic increment gives each index to exactly one task, and a task ends when its
          // index passes the last jar. jars is not changed while tasks run, so it is read without
          // a lock.
          for (size_t i = next++; i < jars.size(); i = next++) {
            auto result = decompiler->Decompile(ctx, jars[i]);
            if (result.err) log_.Error(result.err, "unable to get java artifact");
          }
        });
      }
    }  // joins every task
    pool.Value()->Close();
  }
  return ResolvedSources{location_, dependency_location};
}

}  // namespace jprov::bldtool
