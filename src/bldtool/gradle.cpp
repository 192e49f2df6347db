#include "bldtool/gradle.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "bldtool/gradle_resolver.h"
#include "bldtool/gradle_scripts.h"
#include "bldtool/maven_tree.h"
#include "core/env.h"
#include "core/format.h"
#include "core/fs.h"
#include "core/unique_fd.h"
#include "core/process.h"
#include "core/uri.h"
#include "dependency/zip_archive.h"

namespace jprov::bldtool {
namespace {

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out + "]";
}

core::Error withOutput(const std::string& what, const core::RunResult& res) {
  return core::Error::WithText(
      what + res.error.message() + " - Gradle output: " + core::CleanToolOutput(res.output),
      res.error);
}

core::Error renameError(const std::string& from, const std::string& to, const core::Error& cause) {
  return core::Error::WithText("error renaming file " + from + " to " + to + ": " + cause.message(),
                               cause);
}

}  // namespace

std::string gradleVersionText(const core::Version& v) {
  std::string text;
  for (size_t i = 0; i < v.segments.size(); ++i) {
    if (i) text += '.';
    text += std::to_string(v.segments[i]);
  }
  return text.empty() ? "0" : text;
}

namespace {

// The project's build files swapped for a Gradle 9 run; the destructor puts them back.
struct gradle9Swap {
  std::string buildFile, tmpFile, asideFile;
  bool created = false;   // tmpFile is ours (a file of that name from elsewhere stays)
  bool moved = false;     // build.gradle is in asideFile
  bool combined = false;  // the combined script is at buildFile
  ~gradle9Swap() {
    if (combined) ::unlink(buildFile.c_str());
    if (moved) (void)::rename(asideFile.c_str(), buildFile.c_str());
    if (created && !combined) ::unlink(tmpFile.c_str());
  }
};

}  // namespace

std::shared_ptr<BuildTool> getGradleBuildTool(const core::Logger& log, const BuildToolConfig& cfg) {
  const std::string& location = cfg.Config.Location;
  if (location.empty()) return nullptr;
  std::string buildFile = core::JoinPath({location, "build.gradle"});
  struct stat st;
  if (::stat(buildFile.c_str(), &st) != 0) return nullptr;
  auto abs = core::AbsPath(buildFile);
  if (!abs.ok()) return nullptr;
  return std::make_shared<gradleBuildTool>(log.named("gradle-bldtool"), std::move(abs).value(),
                                           cfg.GradleSourcesTaskFile, cfg.MavenIndexPath,
                                           cfg.Labeler);
}

gradleBuildTool::gradleBuildTool(core::Logger log, std::string buildFile, std::string taskFile,
                                 std::string mavenIndexPath,
                                 std::shared_ptr<const dependency::labels::Labeler> labeler)
    : log_(std::move(log)),
      taskFile_(std::move(taskFile)),
      mavenIndexPath_(std::move(mavenIndexPath)),
      labeler_(std::move(labeler)),
      cache_(std::move(buildFile), log_.named("dep-cache")) {}

std::string gradleBuildTool::projectDir() const { return core::DirName(cache_.hashFile()); }

core::Result<std::string> gradleBuildTool::GetGradleWrapper() const {
  auto wrapper = core::AbsPath(core::JoinPath({projectDir(), "gradlew"}));
  if (!wrapper.ok()) {
    return core::Error::WithText("error calculating gradle wrapper path", wrapper.error());
  }
  struct stat st;
  if (::stat(wrapper.value().c_str(), &st) != 0) {
    if (errno == ENOENT) return core::Error::New("a gradle wrapper is not present in the project");
    return core::PathError("stat", wrapper.value(), errno);
  }
  return wrapper;
}

core::Result<std::string> gradleBuildTool::listingWrapper() const {
  auto wrapper = core::AbsPath(core::JoinPath({projectDir(), "gradlew"}));
  if (!wrapper.ok()) {
    return core::Error::WithText("error calculating gradle wrapper path", wrapper.error());
  }
  struct stat st;
  if (::stat(wrapper.value().c_str(), &st) != 0 && errno == ENOENT) {
    return core::Error::New("a gradle wrapper must be present in the project");
  }
  return wrapper;
}

core::Result<core::Version> parseGradleVersion(std::string_view output) {
  static const RE2 pattern(R"(Gradle (\d+(\.\d+)*))");
  constexpr size_t maxLine = 64 * 1024;
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    size_t end = nl == std::string_view::npos ? output.size() : nl;
    std::string_view line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > maxLine) break;  // the reader gives up on an over-long line
    std::string version;
    if (RE2::PartialMatch(line, pattern, &version)) return core::ParseVersion(version);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return core::Version{{0}, {}, {}};
}

core::Result<core::Version> gradleBuildTool::GetGradleVersion(const core::Context& ctx) const {
  auto probed = probeGradleVersion(ctx);
  if (!probed.ok()) return probed.error();
  return probed->version;
}

core::Result<gradleBuildTool::versionProbe> gradleBuildTool::probeGradleVersion(
    const core::Context& ctx) const {
  auto wrapper = GetGradleWrapper();
  if (!wrapper.ok()) return wrapper.error();
  const std::string java8 = core::Getenv("JAVA8_HOME");
  log_.v(5).info("attempting to get Gradle version with Java 8", "wrapper", wrapper.value(),
                 "java8Home", java8);
  std::string ranWith = java8;
  auto res = runVersion(ctx, wrapper.value(), java8);
  if (!res.ok()) {
    log_.v(5).info("Gradle version check with Java 8 failed, trying with default JAVA_HOME",
                   "error", res.error, "output", res.output);
    const std::string javaHome = core::Getenv("JAVA_HOME");
    ranWith = javaHome;
    res = runVersion(ctx, wrapper.value(), javaHome);
    if (!res.ok()) {
      log_.error(res.error, "failed to get Gradle version", "wrapper", wrapper.value(), "javaHome",
                 javaHome, "output", res.output);
      return withOutput("error trying to get Gradle version: ", res);
    }
  }
  auto version = parseGradleVersion(res.output);
  if (!version.ok()) return version.error();
  return versionProbe{version.value(), ranWith, wrapper.value()};
}

core::RunResult gradleBuildTool::runVersion(const core::Context& ctx, const std::string& wrapper,
                                            const std::string& javaHome) const {
  core::Command cmd(wrapper, {"--version"});
  cmd.dir = projectDir();
  cmd.env = std::vector<std::string>{"JAVA_HOME=" + javaHome};
  cmd.context = ctx;
  return cmd.combinedOutput();
}

std::string JavaOnPathHome() {
  auto java = core::LookPath("java");
  if (!java.ok()) return "";
  std::error_code ec;
  auto real = std::filesystem::canonical(java.value(), ec);
  if (ec) return "";
  // <home>/bin/java
  return real.parent_path().parent_path().string();
}

core::Result<std::string> gradleBuildTool::GetJavaHomeForGradle(const core::Context& ctx) const {
  auto probed = probeGradleVersion(ctx);
  if (!probed.ok()) return probed.error();
  static const core::Version threshold{{8, 14}, {}, {}};
  if (core::CompareVersions(probed->version, threshold) > 0) return core::Getenv("JAVA_HOME");
  std::string java8 = core::Getenv("JAVA8_HOME");
  if (!java8.empty()) return java8;

  // No Java 8 named: a newer Java serves when it runs this Gradle (Debian's 4.4.1 runs on 17).
  // The version check has already run with an empty JAVA_HOME (the java on PATH) and perhaps
  // with ours; JAVA_HOME is preferred, as the Java the user chose.
  const std::string gradleVersion = gradleVersionText(probed->version);
  auto chosen = [&](const std::string& home, const char* source) {
    log_.info("JAVA8_HOME is not set: running Gradle " + gradleVersion + " with " + source +
                  "; set JAVA8_HOME to a Java 8 installation if the build needs one",
              "javaHome", home);
    return home;
  };
  const std::string javaHome = core::Getenv("JAVA_HOME");
  if (!javaHome.empty()) {
    if (probed->ran_with == javaHome || runVersion(ctx, probed->wrapper, javaHome).ok())
      return chosen(javaHome, "JAVA_HOME");
  }
  const std::string onPath = JavaOnPathHome();
  if (!onPath.empty() &&
      (probed->ran_with.empty() || runVersion(ctx, probed->wrapper, onPath).ok()))
    return chosen(onPath, "the java on PATH");
  if (ctx.done()) return ctx.err();
  return core::Error::New("couldn't get JAVA8_HOME environment variable: Gradle " + gradleVersion +
                          " needs Java 8 up to version 8.14 and neither JAVA_HOME nor the java "
                          "on PATH can run it; set JAVA8_HOME to a Java 8 installation");
}

core::Result<std::vector<std::string>> parseGradleSubprojects(std::string_view output,
                                                              std::vector<std::string>* partial) {
  static const RE2 project(R"(.*- Project '(.*)')");
  std::vector<std::string> found;
  bool collecting = false;
  for (std::string_view line : splitLines(output)) {
    if (line.find("No sub-projects") != std::string_view::npos) return std::vector<std::string>{};
    if (line.find("Root project") != std::string_view::npos) {
      collecting = true;
      continue;
    }
    if (!collecting) continue;
    if (line.find("To see a list of") != std::string_view::npos) return found;
    std::string path;
    if (RE2::PartialMatch(line, project, &path)) found.push_back(std::move(path));
  }
  if (partial) *partial = found;
  return core::Error::New("error parsing gradle dependency output");
}

core::Result<std::vector<std::string>> gradleBuildTool::getGradleSubprojects(
    const core::Context& ctx) const {
  auto javaHome = GetJavaHomeForGradle(ctx);
  if (!javaHome.ok()) return javaHome.error();
  auto wrapper = listingWrapper();
  if (!wrapper.ok()) return wrapper.error();
  core::Command cmd(wrapper.value(), {"projects"});
  cmd.dir = projectDir();
  cmd.env = std::vector<std::string>{"JAVA_HOME=" + javaHome.value()};
  // Bound to the caller: a wrapper that never ends must not keep the dependency cache locked.
  cmd.context = ctx;
  auto res = cmd.combinedOutput();
  if (!res.ok()) return withOutput("error getting gradle subprojects: ", res);
  return parseGradleSubprojects(res.output, nullptr);
}

core::Result<DepMap> gradleBuildTool::GetDependencies(const core::Context& ctx) {
  log_.v(3).info("getting deps");
  DepMap hit;
  depCache::MissLock miss;
  auto cached = cache_.useCache(ctx, &hit, &miss);
  if (!cached.ok()) return cached.error();
  if (cached.value()) return hit;
  // A failure stores nothing (the lock goes with `miss`): the next call runs Gradle again.
  auto deps = listDependencies(ctx);
  if (!deps.ok()) return deps.error();
  // A store that fails (the build file vanished meanwhile) is logged; the map is still the answer.
  (void)cache_.setCachedDeps(std::move(miss), deps.value(), core::Error());
  return deps;
}

core::Result<DepMap> gradleBuildTool::listDependencies(const core::Context& ctx) {
  auto subprojects = getGradleSubprojects(ctx);
  if (!subprojects.ok()) return subprojects.error();
  std::vector<std::string> tasks;
  if (subprojects.value().empty()) {
    tasks.push_back("dependencies");
  } else {
    for (const auto& path : subprojects.value()) tasks.push_back(path + ":dependencies");
  }
  auto wrapper = listingWrapper();
  if (!wrapper.ok()) return wrapper.error();
  auto [runCtx, cancel] = core::WithTimeout(ctx, dependenciesTimeout);
  auto javaHome = GetJavaHomeForGradle(ctx);
  if (!javaHome.ok()) {
    cancel();
    return javaHome.error();
  }
  core::Command cmd(wrapper.value(), std::move(tasks));
  cmd.dir = projectDir();
  cmd.env = std::vector<std::string>{"JAVA_HOME=" + javaHome.value()};
  cmd.context = runCtx;
  auto res = cmd.combinedOutput();
  cancel();
  if (!res.ok()) return withOutput("error trying to get Gradle dependencies: ", res);
  auto out = std::make_shared<provider::DAGByFile>();
  (*out)[core::FileURI(cache_.hashFile())] = parseGradleDependencyOutput(splitLines(res.output));
  return DepMap(std::move(out));
}

namespace {

bool emptyEntry(std::string_view text) {
  return text.ends_with("(n)") || text.ends_with("(*)") || text.ends_with("(c)");
}

// Fills Name and Version of a report entry that is not empty (see parseGradleDependencyString).
void parseEntry(std::string_view text, provider::Dep& dep) {
  // "g:a:9.9 FAILED": Gradle could not resolve it; the mark is not part of the version.
  constexpr std::string_view failed = " FAILED";
  while (text.size() > failed.size() && text.ends_with(failed)) text.remove_suffix(failed.size());
  // A project dependency: its path may hold further colons (":app:lib").
  if (text.starts_with("project ")) {
    size_t colon = text.find(':');
    if (colon != std::string_view::npos) dep.Name.assign(text.substr(colon + 1));
    return;
  }
  // "(.+):(.+)(:| -> )((.*) -> )?(.*)" as a backtracking matcher takes it: the separator is the
  // last ":" or " -> "; before it, the last colon that leaves the second part non-empty.
  constexpr std::string_view arrow = " -> ";
  size_t lastColon = text.rfind(':');
  size_t lastArrow = text.rfind(arrow);
  size_t sep = std::string_view::npos, sepLen = 0;
  if (lastColon != std::string_view::npos &&
      (lastArrow == std::string_view::npos || lastColon > lastArrow)) {
    sep = lastColon, sepLen = 1;
  } else if (lastArrow != std::string_view::npos) {
    sep = lastArrow, sepLen = arrow.size();
  }
  size_t split = std::string_view::npos;
  if (sep != std::string_view::npos && sep >= 3) {
    split = text.rfind(':', sep - 2);
    if (split == 0) split = std::string_view::npos;
  }
  if (split != std::string_view::npos) {
    std::string_view first = text.substr(0, split);
    std::string_view second = text.substr(split + 1, sep - split - 1);
    // "group:artifact:requested -> selected": the name is group.artifact, the version the
    // selected one (the requested version is not part of the name).
    size_t inner = first.find(':');
    if (sepLen == arrow.size() && inner != std::string_view::npos) {
      second = first.substr(inner + 1);
      first = first.substr(0, inner);
    }
    dep.Name.reserve(first.size() + 1 + second.size());
    dep.Name.append(first).append(".").append(second);
    dep.Version.assign(text.substr(sep + sepLen));
    return;
  }
  size_t colon = text.find(':');
  if (colon != std::string_view::npos) dep.Name.assign(text.substr(colon + 1));
}

}  // namespace

std::optional<provider::DepDAGItem> parseGradleDependencyString(std::string_view text) {
  if (emptyEntry(text)) return std::nullopt;
  provider::DepDAGItem item;
  parseEntry(text, item.Dep);
  return item;
}

std::vector<provider::DepDAGItem> parseGradleDependencyOutput(
    const std::vector<std::string_view>& lines) {
  // First the shape: which lines are entries, and each one's parent. Then every item is built
  // once, in place: each list is reserved to its final size, so no item moves afterwards and
  // the places recorded for parents stay valid.
  struct entry {
    std::string_view text;
    long parent;  // -1: top level
    size_t children = 0;
    provider::DepDAGItem* placed = nullptr;
  };
  std::vector<entry> entries;
  entries.reserve(lines.size());
  std::vector<long> lastAtDepth;  // depth -> index of the entry last recorded there, or -1
  size_t topLevel = 0;
  for (std::string_view line : lines) {
    size_t prefix = 0;
    while (prefix < line.size() && (line[prefix] == '|' || line[prefix] == ' ')) ++prefix;
    if (prefix >= line.size() || (line[prefix] != '+' && line[prefix] != '\\')) continue;
    if (line.substr(prefix + 1, 4) != "--- ") continue;
    std::string_view text = line.substr(prefix + 5);
    if (emptyEntry(text)) continue;
    size_t depth = 0;
    long parent = -1;
    if (prefix > 0) {
      depth = prefix / 5;
      if (depth == 0 || depth > lastAtDepth.size() || lastAtDepth[depth - 1] < 0) continue;
      parent = lastAtDepth[depth - 1];
      ++entries[static_cast<size_t>(parent)].children;
    } else {
      ++topLevel;
    }
    if (lastAtDepth.size() <= depth) lastAtDepth.resize(depth + 1, -1);
    lastAtDepth[depth] = static_cast<long>(entries.size());
    entries.push_back(entry{text, parent});
  }
  std::vector<provider::DepDAGItem> result;
  result.reserve(topLevel);
  for (auto& e : entries) {
    provider::DepDAGItem* item;
    if (e.parent < 0) {
      item = &result.emplace_back();
    } else {
      item = &entries[static_cast<size_t>(e.parent)].placed->AddedDeps.emplace_back();
      item->Dep.Indirect = true;
    }
    item->AddedDeps.reserve(e.children);
    parseEntry(e.text, item->Dep);
    e.placed = item;
  }
  return result;
}

std::string gradleBuildTool::GetLocalRepoPath() const {
  std::string home = core::Getenv("GRADLE_USER_HOME");
  if (!home.empty()) return core::JoinPath({home, "caches/modules-2/files-2.1"});
  home = core::Getenv("HOME");
  if (home.empty()) home = "/root";
  return core::JoinPath({home, ".gradle/caches/modules-2/files-2.1"});
}

core::Result<std::string> gradleBuildTool::GetSourceFileLocation(const std::string& packagePath,
                                                                 const std::string& jarPath,
                                                                 const std::string& javaFileName) {
  const std::string root = core::CleanPath(jarPath + "/../..");
  const std::string name = core::BaseName(jarPath);
  std::string found;
  core::Error walkErr = core::Walk(
      root,
      [&](const std::string& path, core::FileType type, const core::Error& err) -> core::Error {
        if (err) return err;
        if (type != core::FileType::Directory && core::BaseName(path) == name) found = path;
        return core::Error();
      });
  if (walkErr) {
    return core::Error::WithText("found error traversing files: " + walkErr.message(), walkErr);
  }
  if (found.empty()) {
    return core::Error::New("unable to find sources archive " + name + " below " + root);
  }
  const std::string archiveDir = core::DirName(found);
  std::string path = core::JoinPath({archiveDir, core::DirName(packagePath), javaFileName});
  struct stat st;
  if (::stat(core::DirName(path).c_str(), &st) != 0) {
    // Our own unpacking, not `jar xf`: nothing is written through a link planted in the cache,
    // and a hostile archive is bounded.
    if (auto err = dependency::ExtractArchive(core::Context::Background(), found, archiveDir)) {
      log_.error(err, "error unpacking java archive");
      return err;
    }
  }
  return path;
}

core::Result<std::shared_ptr<Resolver>> gradleBuildTool::GetResolver(
    const std::string& decompilerPath) {
  const core::Context bg = core::Context::Background();
  auto version = GetGradleVersion(bg);
  if (!version.ok()) return version.error();
  auto wrapper = GetGradleWrapper();
  if (!wrapper.ok()) return wrapper.error();
  auto javaHome = GetJavaHomeForGradle(bg);
  if (!javaHome.ok()) return javaHome.error();
  ResolverOptions opts;
  opts.Log = log_;
  opts.Version = version.value();
  opts.Location = projectDir();
  opts.BuildFile = cache_.hashFile();
  opts.Wrapper = wrapper.value();
  opts.JavaHome = javaHome.value();
  opts.DecompileTool = decompilerPath;
  opts.Labeler = labeler_;
  opts.GradleTaskFile = taskFile_;
  return GetGradleResolver(opts);
}

bool usesGradle9Scripts(const core::Version& v) {
  static const core::Version nine{{9}, {}, {}};
  return core::CompareVersions(v, nine) >= 0;
}

core::Error gradleBuildTool::ResolveDependenciesToCache(const core::Context& ctx) {
  log_.info("resolving Gradle dependencies to cache");
  auto version = GetGradleVersion(ctx);
  if (!version.ok()) {
    log_.info("unable to get Gradle version, skipping dependency pre-resolution", "error",
              version.error());
    return core::Error();
  }
  const bool gradle9 = usesGradle9Scripts(version.value());
  const std::string versionText = gradleVersionText(version.value());
  std::string_view script;
  if (gradle9) {
    log_.info("using Gradle 9+ resolve-deps task (embedded)", "version", versionText);
    script = scripts::ResolveDepsGradle9;
  } else {
    log_.info("using Gradle <9 resolve-deps task (embedded)", "version", versionText);
    script = scripts::ResolveDepsGradle4;
  }
  auto javaHome = GetJavaHomeForGradle(ctx);
  if (!javaHome.ok()) {
    log_.info("unable to get Java home, skipping dependency pre-resolution", "error",
              javaHome.error());
    return core::Error();
  }
  auto wrapper = GetGradleWrapper();
  if (!wrapper.ok()) {
    log_.info("unable to get Gradle wrapper, skipping dependency pre-resolution", "error",
              wrapper.error());
    return core::Error();
  }

  const std::string dir = projectDir();
  const std::string& buildFile = cache_.hashFile();
  std::vector<std::string> args;
  std::optional<gradle9Swap> swap;
  std::string tempFile;
  struct removeOnExit {
    std::string* path;
    ~removeOnExit() {
      if (!path->empty()) ::unlink(path->c_str());
    }
  } removeTemp{&tempFile};

  if (gradle9) {
    swap.emplace();
    swap->buildFile = buildFile;
    swap->tmpFile = core::JoinPath({dir, "tmp-resolve-deps.gradle"});
    swap->asideFile = core::JoinPath({dir, "toberenamed-resolve-deps.gradle"});
    auto content = core::ReadFile(buildFile);
    if (!content.ok()) {
      return core::Error::WithText(
          "error reading build file " + buildFile + ": " + content.error().message(),
          content.error());
    }
    std::string combined = std::move(content.value());
    combined += '\n';
    combined.append(script);
    // Never over a file of the project's own that happens to have this name.
    if (core::Error err = core::WriteNewFile(swap->tmpFile, combined)) {
      return core::Error::WithText(
          "error copying file " + buildFile + " to " + swap->tmpFile + ": " + err.message(), err);
    }
    swap->created = true;
    if (core::Error err = core::RenameNoReplace(buildFile, swap->asideFile)) {
      return renameError(buildFile, swap->asideFile, err);
    }
    swap->moved = true;
    if (::rename(swap->tmpFile.c_str(), buildFile.c_str()) != 0) {
      auto cause = core::PathError("rename", swap->tmpFile + " " + buildFile, errno);
      return renameError(swap->tmpFile, buildFile, cause);
    }
    swap->combined = true;
    args = {"trelvaneResolveDependencies", "--no-daemon", "--no-configuration-cache"};
  } else {
    auto content = core::ReadFile(buildFile);
    if (!content.ok()) {
      return core::Error::WithText(
          "error reading build file " + buildFile + ": " + content.error().message(),
          content.error());
    }
    auto temp = core::CreateTemp(dir, ".trelvane-resolve-deps-*.gradle");
    if (!temp.ok()) {
      return core::Error::WithText("error creating temporary build file: " + temp.error().message(),
                                   temp.error());
    }
    tempFile = temp.value();
    core::UniqueFd fd(::open(tempFile.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd) {
      auto cause = core::PathError("open", tempFile, errno);
      return core::Error::WithText("error writing to temporary build file: " + cause.message(),
                                   cause);
    }
    if (core::Error err = core::WriteAll(fd.Get(), tempFile, content.value())) {
      return core::Error::WithText("error writing to temporary build file: " + err.message(), err);
    }
    std::string tail = "\n";
    tail.append(script);
    if (core::Error err = core::WriteAll(fd.Get(), tempFile, tail)) {
      return core::Error::WithText(
          "error writing task content to temporary build file: " + err.message(), err);
    }
    if (fd.Close() != 0) {
      auto cause = core::PathError("close", tempFile, errno);
      return core::Error::WithText("error closing temporary build file: " + cause.message(), cause);
    }
    log_.v(5).info("created temporary combined build file", "path", tempFile);
    args = {"--build-file", tempFile, "trelvaneResolveDependencies", "--no-daemon"};
  }

  log_.info("executing Gradle dependency resolution", "wrapper", wrapper.value(), "args",
            joinArgs(args), "dir", dir, "javaHome", javaHome.value());
  core::Command cmd(wrapper.value(), std::move(args));
  cmd.dir = dir;
  cmd.extraEnv = {"JAVA_HOME=" + javaHome.value()};
  cmd.context = ctx;
  cmd.timeout = resolveTimeout;
  auto res = cmd.combinedOutput();
  log_.info("Gradle dependency resolution output", "output", res.output);
  if (!res.ok()) {
    log_.info("Gradle dependency resolution completed with warnings or errors", "error", res.error);
  } else {
    log_.info("Gradle dependency resolution completed successfully");
  }
  return core::Error();
}

}  // namespace jprov::bldtool
