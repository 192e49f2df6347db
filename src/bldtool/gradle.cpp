/*
 * Runs a Gradle project's own wrapper to list its dependencies, find library sources and fill
 * Gradle's cache. The commands depend on one probe, `gradlew --version`: its parsed version picks
 * the Java installation and the embedded script, and the JAVA_HOME it succeeded with saves
 * repeated runs. A dependency request goes through the cache first; on a miss the subprojects are
 * listed, one `dependencies` task is run per project, and the text report is turned into a tree.
 * Pre-resolution appends a script to the build file, in place from Gradle 9 and in a temporary
 * copy before, with destructors undoing the changes on each return.
 */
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

// Renders the arguments for the log line only, so nothing is quoted: {"a", "b c"} becomes "[a b
// c]". An empty list gives "[]".
std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out + "]";
}

// Keeps res.error as the cause while the text gains the tool's output, so callers can still
// examine the original error behind the longer message.
core::Error WithOutput(const std::string& what, const core::RunResult& res) {
  return core::Error::WithText(
      what + res.error.Message() + " - Gradle output: " + core::CleanToolOutput(res.output),
      res.error);
}

core::Error RenameError(const std::string& from, const std::string& to, const core::Error& cause) {
  return core::Error::WithText("error renaming file " + from + " to " + to + ": " + cause.Message(),
                               cause);
}

}  // namespace

// Joins the numeric segments with dots, so {8, 14} gives "8.14". A version without segments would
// give an empty text, hence the "0".
std::string GradleVersionText(const core::Version& v) {
  std::string text;
  for (size_t i = 0; i < v.segments.size(); ++i) {
    if (i) text += '.';
    text += std::to_string(v.segments[i]);
  }
  return text.empty() ? "0" : text;
}

namespace {

// The project's build files swapped for a Gradle 9 run; the destructor puts them back.
struct Gradle9Swap {
  // Each flag is set right after its step succeeds, so the destructor undoes exactly the steps
  // that happened. If moving build.gradle aside worked but putting the combined script in its
  // place failed, moved and created are true and combined is false: the original is renamed back
  // and the temporary file is deleted.
  std::string build_file, tmp_file, aside_file;
  bool created = false;   // tmpFile is ours (a file of that name from elsewhere stays)
  bool moved = false;     // build.gradle is in asideFile
  bool combined = false;  // the combined script is at buildFile
  ~Gradle9Swap() {
    // The combined script goes first, then the original returns to the freed name. Once combined
    // is set, the temporary file has been renamed to build_file, so its old name is no longer ours
    // to delete.
    if (combined) ::unlink(build_file.c_str());
    if (moved) (void)::rename(aside_file.c_str(), build_file.c_str());
    if (created && !combined) ::unlink(tmp_file.c_str());
  }
};

}  // namespace

// Returns null, not an error, when this is no Gradle project: an empty location, no reachable
// build.gradle, or a path that can't be made absolute. The absolute path matters because the
// project directory is later derived from it.
std::shared_ptr<BuildTool> GetGradleBuildTool(const core::Logger& log, const BuildToolConfig& cfg) {
  const std::string& location = cfg.config.location;
  if (location.empty()) return nullptr;
  std::string build_file = core::JoinPath({location, "build.gradle"});
  struct stat st;
  if (::stat(build_file.c_str(), &st) != 0) return nullptr;
  auto abs = core::AbsPath(build_file);
  if (!abs.Ok()) return nullptr;
  return std::make_shared<GradleBuildTool>(log.Named("gradle-bldtool"), std::move(abs).Value(),
                                           cfg.gradle_sources_task_file, cfg.maven_index_path,
                                           cfg.labeler);
}

// The parameter log is moved from in the first initializer, so the cache's logger has to come from
// the member log_. That works because log_ is declared before cache_, and members are initialized
// in declaration order.
GradleBuildTool::GradleBuildTool(core::Logger log, std::string build_file, std::string task_file,
                                 std::string maven_index_path,
                                 std::shared_ptr<const dependency::labels::Labeler> labeler)
    : log_(std::move(log)),
      task_file_(std::move(task_file)),
      maven_index_path_(std::move(maven_index_path)),
      labeler_(std::move(labeler)),
      cache_(std::move(build_file), log_.Named("dep-cache")) {}

// The cache holds the one copy of the build file's path, and the project directory is derived from
// it, so the two can't disagree.
std::string GradleBuildTool::ProjectDir() const { return core::DirName(cache_.HashFile()); }

core::Result<std::string> GradleBuildTool::GetGradleWrapper() const {
  auto wrapper = core::AbsPath(core::JoinPath({ProjectDir(), "gradlew"}));
  if (!wrapper.Ok()) {
    return core::Error::WithText("error calculating gradle wrapper path", wrapper.Error());
  }
  struct stat st;
  if (::stat(wrapper.Value().c_str(), &st) != 0) {
    if (errno == ENOENT) return core::Error::New("a gradle wrapper is not present in the project");
    return core::PathError("stat", wrapper.Value(), errno);
  }
  return wrapper;
}

core::Result<std::string> GradleBuildTool::ListingWrapper() const {
  auto wrapper = core::AbsPath(core::JoinPath({ProjectDir(), "gradlew"}));
  if (!wrapper.Ok()) {
    return core::Error::WithText("error calculating gradle wrapper path", wrapper.Error());
  }
  struct stat st;
  // Only a missing file is refused here. Other stat failures, which GetGradleWrapper reports, pass
  // through, and the command run with this path then has to show the problem.
  if (::stat(wrapper.Value().c_str(), &st) != 0 && errno == ENOENT) {
    return core::Error::New("a gradle wrapper must be present in the project");
  }
  return wrapper;
}

// Scans line by line and stops at the first match. "Gradle 8.14.2" yields "8.14.2": the outer
// group is the one captured, while the inner group only repeats the dotted parts.
core::Result<core::Version> ParseGradleVersion(std::string_view output) {
  static const RE2 kPattern(R"(Gradle (\d+(\.\d+)*))");
  constexpr size_t kMaxLine = 64 * 1024;
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    size_t end = nl == std::string_view::npos ? output.size() : nl;
    std::string_view line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) break;  // the reader gives up on an over-long line
    std::string version;
    if (RE2::PartialMatch(line, kPattern, &version)) return core::ParseVersion(version);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Output without a version line is not an error. The zero version compares below both 8.14 and
  // 9, so callers follow the Java 8 rules and use the older script.
  return core::Version{{0}, {}, {}};
}

core::Result<core::Version> GradleBuildTool::GetGradleVersion(const core::Context& ctx) const {
  auto probed = ProbeGradleVersion(ctx);
  if (!probed.Ok()) return probed.Error();
  return probed->version;
}

// Tries JAVA8_HOME first, even when it is empty, and falls back to JAVA_HOME if that run fails.
// Both runs failing is an error that carries the second run's output.
core::Result<GradleBuildTool::VersionProbe> GradleBuildTool::ProbeGradleVersion(
    const core::Context& ctx) const {
  auto wrapper = GetGradleWrapper();
  if (!wrapper.Ok()) return wrapper.Error();
  const std::string java8 = core::Getenv("JAVA8_HOME");
  log_.V(5).Info("attempting to get Gradle version with Java 8", "wrapper", wrapper.Value(),
                 "java8Home", java8);
  // Must name the home of the run that succeeded, so it changes together with the second attempt.
  // GetJavaHomeForGradle relies on it to skip a check that has already passed.
  std::string ran_with = java8;
  auto res = RunVersion(ctx, wrapper.Value(), java8);
  if (!res.Ok()) {
    log_.V(5).Info("Gradle version check with Java 8 failed, trying with default JAVA_HOME",
                   "error", res.error, "output", res.output);
    const std::string java_home = core::Getenv("JAVA_HOME");
    ran_with = java_home;
    res = RunVersion(ctx, wrapper.Value(), java_home);
    if (!res.Ok()) {
      log_.Error(res.error, "failed to get Gradle version", "wrapper", wrapper.Value(), "javaHome",
                 java_home, "output", res.output);
      return WithOutput("error trying to get Gradle version: ", res);
    }
  }
  auto version = ParseGradleVersion(res.output);
  if (!version.Ok()) return version.Error();
  return VersionProbe{version.Value(), ran_with, wrapper.Value()};
}

core::RunResult GradleBuildTool::RunVersion(const core::Context& ctx, const std::string& wrapper,
                                            const std::string& java_home) const {
  core::Command cmd(wrapper, {"--version"});
  cmd.dir = ProjectDir();
  cmd.env = std::vector<std::string>{"JAVA_HOME=" + java_home};
  cmd.context = ctx;
  return cmd.CombinedOutput();
}

std::string JavaOnPathHome() {
  auto java = core::LookPath("java");
  if (!java.Ok()) return "";
  std::error_code ec;
  // Links have to be resolved before going up two levels. If /usr/bin/java links to
  // /opt/jdk/bin/java, the result is /opt/jdk; without resolving it would be /usr, which is not a
  // Java home.
  auto real = std::filesystem::canonical(java.Value(), ec);
  if (ec) return "";
  // <home>/bin/java
  return real.parent_path().parent_path().string();
}

core::Result<std::string> GradleBuildTool::GetJavaHomeForGradle(const core::Context& ctx) const {
  auto probed = ProbeGradleVersion(ctx);
  if (!probed.Ok()) return probed.Error();
  static const core::Version kThreshold{{8, 14}, {}, {}};
  // The comparison is strict and by number, not by text: 8.5 and 8.14 go on to the Java 8 choice
  // below, while 9.0 returns JAVA_HOME, which may be empty.
  if (core::CompareVersions(probed->version, kThreshold) > 0) return core::Getenv("JAVA_HOME");
  std::string java8 = core::Getenv("JAVA8_HOME");
  if (!java8.empty()) return java8;

  // No Java 8 named: a newer Java serves when it runs this Gradle (Debian's 4.4.1 runs on 17).
  // The version check has already run with an empty JAVA_HOME (the java on PATH) and perhaps
  // with ours; JAVA_HOME is preferred, as the Java the user chose.
  const std::string gradle_version = GradleVersionText(probed->version);
  // Both fallbacks return through here, so the log tells the user which Java was picked in place
  // of the unset JAVA8_HOME.
  auto chosen = [&](const std::string& home, const char* source) {
    log_.Info("JAVA8_HOME is not set: running Gradle " + gradle_version + " with " + source +
                  "; set JAVA8_HOME to a Java 8 installation if the build needs one",
              "javaHome", home);
    return home;
  };
  const std::string java_home = core::Getenv("JAVA_HOME");
  if (!java_home.empty()) {
    // JAVA8_HOME is empty at this point, so the probe's first run had an empty JAVA_HOME. If
    // ran_with equals java_home, that first run failed and the second one passed with this home,
    // so no further run is needed. Otherwise this home is still untested and is tried now.
    if (probed->ran_with == java_home || RunVersion(ctx, probed->wrapper, java_home).Ok())
      return chosen(java_home, "JAVA_HOME");
  }
  const std::string on_path = JavaOnPathHome();
  // An empty ran_with means the probe passed with no JAVA_HOME set, which counts as proof for the
  // java on PATH. Otherwise that Java is tried by its explicit home.
  if (!on_path.empty() &&
      (probed->ran_with.empty() || RunVersion(ctx, probed->wrapper, on_path).Ok()))
    return chosen(on_path, "the java on PATH");
  // A cancelled context makes the runs above fail as an unsuitable Java would. Returning its error
  // keeps the caller from being told to install Java 8.
  if (ctx.Done()) return ctx.Err();
  return core::Error::New("couldn't get JAVA8_HOME environment variable: Gradle " + gradle_version +
                          " needs Java 8 up to version 8.14 and neither JAVA_HOME nor the java "
                          "on PATH can run it; set JAVA8_HOME to a Java 8 installation");
}

// Lines before "Root project" are ignored, and success needs one of the two closing texts. That
// way a report that was cut off is an error and is not mistaken for a project with fewer
// subprojects.
core::Result<std::vector<std::string>> ParseGradleSubprojects(std::string_view output,
                                                              std::vector<std::string>* partial) {
  static const RE2 kProject(R"(.*- Project '(.*)')");
  std::vector<std::string> found;
  bool collecting = false;
  for (std::string_view line : SplitLines(output)) {
    // An empty list is a valid answer: ListDependencies takes it as a single-project build.
    if (line.find("No sub-projects") != std::string_view::npos) return std::vector<std::string>{};
    if (line.find("Root project") != std::string_view::npos) {
      collecting = true;
      continue;
    }
    if (!collecting) continue;
    if (line.find("To see a list of") != std::string_view::npos) return found;
    std::string path;
    if (RE2::PartialMatch(line, kProject, &path)) found.push_back(std::move(path));
  }
  // The paths found so far are handed out only if the caller passed a place for them; partial may
  // be null, as it is in GetGradleSubprojects.
  if (partial) *partial = found;
  return core::Error::New("error parsing gradle dependency output");
}

core::Result<std::vector<std::string>> GradleBuildTool::GetGradleSubprojects(
    const core::Context& ctx) const {
  auto java_home = GetJavaHomeForGradle(ctx);
  if (!java_home.Ok()) return java_home.Error();
  auto wrapper = ListingWrapper();
  if (!wrapper.Ok()) return wrapper.Error();
  core::Command cmd(wrapper.Value(), {"projects"});
  cmd.dir = ProjectDir();
  cmd.env = std::vector<std::string>{"JAVA_HOME=" + java_home.Value()};
  // Bound to the caller: a wrapper that never ends must not keep the dependency cache locked.
  cmd.context = ctx;
  auto res = cmd.CombinedOutput();
  if (!res.Ok()) return WithOutput("error getting gradle subprojects: ", res);
  return ParseGradleSubprojects(res.output, nullptr);
}

core::Result<DepMap> GradleBuildTool::GetDependencies(const core::Context& ctx) {
  log_.V(3).Info("getting deps");
  DepMap hit;
  DepCache::MissLock miss;
  // On a miss the cache lock is held by `miss` while Gradle runs, so other callers wait for this
  // result. Storing the map hands the lock over to the cache.
  auto cached = cache_.UseCache(ctx, &hit, &miss);
  if (!cached.Ok()) return cached.Error();
  if (cached.Value()) return hit;
  // A failure stores nothing (the lock goes with `miss`): the next call runs Gradle again.
  auto deps = ListDependencies(ctx);
  if (!deps.Ok()) return deps.Error();
  // A store that fails (the build file vanished meanwhile) is logged; the map is still the answer.
  (void)cache_.SetCachedDeps(std::move(miss), deps.Value(), core::Error());
  return deps;
}

core::Result<DepMap> GradleBuildTool::ListDependencies(const core::Context& ctx) {
  auto subprojects = GetGradleSubprojects(ctx);
  if (!subprojects.Ok()) return subprojects.Error();
  std::vector<std::string> tasks;
  if (subprojects.Value().empty()) {
    tasks.push_back("dependencies");
  } else {
    // The paths begin with a colon, so ":app" becomes the task ":app:dependencies". All tasks go
    // to a single Gradle run, whose output holds the reports one after another.
    for (const auto& path : subprojects.Value()) tasks.push_back(path + ":dependencies");
  }
  auto wrapper = ListingWrapper();
  if (!wrapper.Ok()) return wrapper.Error();
  // Only the report command is bound to runCtx; choosing the Java still uses ctx. Both ways out
  // after this line have to call cancel to release the timer.
  auto [runCtx, cancel] = core::WithTimeout(ctx, kDependenciesTimeout);
  auto java_home = GetJavaHomeForGradle(ctx);
  if (!java_home.Ok()) {
    cancel();
    return java_home.Error();
  }
  core::Command cmd(wrapper.Value(), std::move(tasks));
  cmd.dir = ProjectDir();
  cmd.env = std::vector<std::string>{"JAVA_HOME=" + java_home.Value()};
  cmd.context = runCtx;
  auto res = cmd.CombinedOutput();
  cancel();
  if (!res.Ok()) return WithOutput("error trying to get Gradle dependencies: ", res);
  // The report's trees, whichever subproject they belong to, are filed under one key, the URI of
  // the root build file.
  auto out = std::make_shared<provider::DAGByFile>();
  (*out)[core::FileURI(cache_.HashFile())] = ParseGradleDependencyOutput(SplitLines(res.output));
  return DepMap(std::move(out));
}

namespace {

// Gradle marks a subtree it has already printed with "(*)", a constraint with "(c)" and an
// unresolved declaration with "(n)". None of these lines is a dependency of its own to record.
bool EmptyEntry(std::string_view text) {
  return text.ends_with("(n)") || text.ends_with("(*)") || text.ends_with("(c)");
}

// Fills Name and Version of a report entry that is not empty (see parseGradleDependencyString).
void ParseEntry(std::string_view text, provider::Dep& dep) {
  // "g:a:9.9 FAILED": Gradle could not resolve it; the mark is not part of the version.
  constexpr std::string_view kFailed = " FAILED";
  while (text.size() > kFailed.size() && text.ends_with(kFailed)) text.remove_suffix(kFailed.size());
  // A project dependency: its path may hold further colons (":app:lib").
  if (text.starts_with("project ")) {
    // "project :app:lib" gives the name "app:lib": cutting at the first colon keeps the rest of
    // the path whole. The version stays empty.
    size_t colon = text.find(':');
    if (colon != std::string_view::npos) dep.name.assign(text.substr(colon + 1));
    return;
  }
  // "(.+):(.+)(:| -> )((.*) -> )?(.*)" as a backtracking matcher takes it: the separator is the
  // last ":" or " -> "; before it, the last colon that leaves the second part non-empty.
  constexpr std::string_view kArrow = " -> ";
  // Whichever separator stands last begins the version. In "g:a:1.0" that is the colon at index 3;
  // in "g:a:1.0 -> 2.0" it is the arrow at index 7, since the last colon comes before it.
  size_t last_colon = text.rfind(':');
  size_t last_arrow = text.rfind(kArrow);
  size_t sep = std::string_view::npos, sep_len = 0;
  if (last_colon != std::string_view::npos &&
      (last_arrow == std::string_view::npos || last_colon > last_arrow)) {
    sep = last_colon, sep_len = 1;
  } else if (last_arrow != std::string_view::npos) {
    sep = last_arrow, sep_len = kArrow.size();
  }
  size_t split = std::string_view::npos;
  // Three characters are the least that can precede the separator: one, a colon, one more.
  // Searching from sep - 2 keeps the second part non-empty. For "g:a:1.0", sep is 3 and the search
  // from index 1 finds the colon there, giving "g", "a" and "1.0".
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
    // For "g:a:1.0 -> 2.0" the split falls at index 3, leaving "g:a" and "1.0". Cutting the first
    // part again gives "g" and "a", and the requested 1.0 is dropped. "g:a -> 2.0" has no inner
    // colon and keeps its parts.
    if (sep_len == kArrow.size() && inner != std::string_view::npos) {
      second = first.substr(inner + 1);
      first = first.substr(0, inner);
    }
    dep.name.reserve(first.size() + 1 + second.size());
    dep.name.append(first).append(".").append(second);
    dep.version.assign(text.substr(sep + sep_len));
    return;
  }
  // Reached when there is no full group, artifact and version. "g:a" gives the name "a" and no
  // version; text without a colon leaves both empty.
  size_t colon = text.find(':');
  if (colon != std::string_view::npos) dep.name.assign(text.substr(colon + 1));
}

}  // namespace

std::optional<provider::DepDAGItem> ParseGradleDependencyString(std::string_view text) {
  if (EmptyEntry(text)) return std::nullopt;
  provider::DepDAGItem item;
  ParseEntry(text, item.dep);
  return item;
}

std::vector<provider::DepDAGItem> ParseGradleDependencyOutput(
    const std::vector<std::string_view>& lines) {
  // First the shape: which lines are entries, and each one's parent. Then every item is built
  // once, in place: each list is reserved to its final size, so no item moves afterwards and
  // the places recorded for parents stay valid.
  struct Entry {
    // A view into the caller's report, so the output must outlive this function's work. The items
    // themselves get their own copies of the name and version.
    std::string_view text;
    long parent;  // -1: top level
    // Counted in the first pass and used in the second as the exact size to reserve. A count that
    // is too low would let the list reallocate and leave `placed` pointers dangling.
    size_t children = 0;
    provider::DepDAGItem* placed = nullptr;
  };
  std::vector<Entry> entries;
  entries.reserve(lines.size());
  std::vector<long> last_at_depth;  // depth -> index of the entry last recorded there, or -1
  size_t top_level = 0;
  for (std::string_view line : lines) {
    size_t prefix = 0;
    while (prefix < line.size() && (line[prefix] == '|' || line[prefix] == ' ')) ++prefix;
    if (prefix >= line.size() || (line[prefix] != '+' && line[prefix] != '\\')) continue;
    if (line.substr(prefix + 1, 4) != "--- ") continue;
    std::string_view text = line.substr(prefix + 5);
    if (EmptyEntry(text)) continue;
    size_t depth = 0;
    long parent = -1;
    if (prefix > 0) {
      // Each level is five characters wide: "|    \--- g:b:2" has a prefix of 5 and depth 1, and a
      // prefix of 10 means depth 2. A prefix of 1 to 4 gives depth 0 and is rejected on the next
      // line, as is a depth with no recorded parent level.
      depth = prefix / 5;
      if (depth == 0 || depth > last_at_depth.size() || last_at_depth[depth - 1] < 0) continue;
      parent = last_at_depth[depth - 1];
      ++entries[static_cast<size_t>(parent)].children;
    } else {
      ++top_level;
    }
    if (last_at_depth.size() <= depth) last_at_depth.resize(depth + 1, -1);
    // The entry is not appended yet, so the current size is the index it is about to get. The two
    // statements must stay in this order.
    last_at_depth[depth] = static_cast<long>(entries.size());
    entries.push_back(Entry{text, parent});
  }
  std::vector<provider::DepDAGItem> result;
  result.reserve(top_level);
  for (auto& e : entries) {
    provider::DepDAGItem* item;
    if (e.parent < 0) {
      item = &result.emplace_back();
    } else {
      // A parent's index is smaller than its children's, because it was recorded before they were
      // read. Its item has therefore already been built when this loop reaches a child.
      item = &entries[static_cast<size_t>(e.parent)].placed->added_deps.emplace_back();
      item->dep.indirect = true;
    }
    item->added_deps.reserve(e.children);
    ParseEntry(e.text, item->dep);
    e.placed = item;
  }
  return result;
}

std::string GradleBuildTool::GetLocalRepoPath() const {
  std::string home = core::Getenv("GRADLE_USER_HOME");
  if (!home.empty()) return core::JoinPath({home, "caches/modules-2/files-2.1"});
  home = core::Getenv("HOME");
  if (home.empty()) home = "/root";
  return core::JoinPath({home, ".gradle/caches/modules-2/files-2.1"});
}

core::Result<std::string> GradleBuildTool::GetSourceFileLocation(
    const core::Context& ctx, const std::string& package_path, const std::string& jar_path,
    const std::string& java_file_name) {
  // The first ".." drops the file name and the second the checksum directory. For
  // "a/1.0/<checksum>/a-1.0-sources.jar" the search starts at "a/1.0", which also covers the
  // sibling checksum directories.
  const std::string root = core::CleanPath(jar_path + "/../..");
  const std::string name = core::BaseName(jar_path);
  std::string found;
  core::Error walk_err = core::Walk(
      root,
      [&](const std::string& path, core::FileType type, const core::Error& err) -> core::Error {
        if (err) return err;
        if (ctx.Done()) return ctx.Err();
        // The walk goes on after a match, so if several files have this name, the last one visited
        // is used.
        if (type != core::FileType::kDirectory && core::BaseName(path) == name) found = path;
        return core::Error();
      });
  if (walk_err) {
    return core::Error::WithText("found error traversing files: " + walk_err.Message(), walk_err);
  }
  if (found.empty()) {
    return core::Error::New("unable to find sources archive " + name + " below " + root);
  }
  const std::string archive_dir = core::DirName(found);
  // Only the directory part of package_path counts: "org/demo/Foo" with "Foo.java" gives
  // "org/demo/Foo.java" next to the archive.
  std::string path = core::JoinPath({archive_dir, core::DirName(package_path), java_file_name});
  struct stat st;
  // The package directory decides whether to unpack, so later requests for the same package skip
  // the extraction. The returned file itself is not checked.
  if (::stat(core::DirName(path).c_str(), &st) != 0) {
    // Our own unpacking, not `jar xf`: nothing is written through a link planted in the cache,
    // and a hostile archive is bounded.
    if (auto err = dependency::ExtractArchive(ctx, found, archive_dir)) {
      log_.Error(err, "error unpacking java archive");
      return err;
    }
  }
  return path;
}

// The signature carries no context, so the version probes run on a background one. Gradle is asked
// for its version at least twice, once here and once while choosing the Java.
core::Result<std::shared_ptr<Resolver>> GradleBuildTool::GetResolver(
    const std::string& decompiler_path) {
  const core::Context bg = core::Context::Background();
  auto version = GetGradleVersion(bg);
  if (!version.Ok()) return version.Error();
  auto wrapper = GetGradleWrapper();
  if (!wrapper.Ok()) return wrapper.Error();
  auto java_home = GetJavaHomeForGradle(bg);
  if (!java_home.Ok()) return java_home.Error();
  ResolverOptions opts;
  opts.log = log_;
  opts.version = version.Value();
  opts.location = ProjectDir();
  opts.build_file = cache_.HashFile();
  opts.wrapper = wrapper.Value();
  opts.java_home = java_home.Value();
  opts.decompile_tool = decompiler_path;
  opts.labeler = labeler_;
  opts.gradle_task_file = task_file_;
  return GetGradleResolver(opts);
}

bool UsesGradle9Scripts(const core::Version& v) {
  static const core::Version kNine{{9}, {}, {}};
  return core::CompareVersions(v, kNine) >= 0;
}

// Pre-resolution is optional: without a version, a Java or a wrapper it is skipped with a log line
// and no error. These checks come before the build files are touched, so a skip has nothing to
// undo.
core::Error GradleBuildTool::ResolveDependenciesToCache(const core::Context& ctx) {
  log_.Info("resolving Gradle dependencies to cache");
  auto version = GetGradleVersion(ctx);
  if (!version.Ok()) {
    log_.Info("unable to get Gradle version, skipping dependency pre-resolution", "error",
              version.Error());
    return core::Error();
  }
  const bool gradle9 = UsesGradle9Scripts(version.Value());
  const std::string version_text = GradleVersionText(version.Value());
  std::string_view script;
  if (gradle9) {
    log_.Info("using Gradle 9+ resolve-deps task (embedded)", "version", version_text);
    script = scripts::kResolveDepsGradle9;
  } else {
    log_.Info("using Gradle <9 resolve-deps task (embedded)", "version", version_text);
    script = scripts::kResolveDepsGradle4;
  }
  auto java_home = GetJavaHomeForGradle(ctx);
  if (!java_home.Ok()) {
    log_.Info("unable to get Java home, skipping dependency pre-resolution", "error",
              java_home.Error());
    return core::Error();
  }
  auto wrapper = GetGradleWrapper();
  if (!wrapper.Ok()) {
    log_.Info("unable to get Gradle wrapper, skipping dependency pre-resolution", "error",
              wrapper.Error());
    return core::Error();
  }

  const std::string dir = ProjectDir();
  const std::string& build_file = cache_.HashFile();
  std::vector<std::string> args;
  std::optional<Gradle9Swap> swap;
  std::string temp_file;
  // Declared after temp_file, so it is destroyed first and its pointer is still valid. An empty
  // path means no temporary file was made, as in the Gradle 9 branch.
  struct RemoveOnExit {
    std::string* path;
    ~RemoveOnExit() {
      if (!path->empty()) ::unlink(path->c_str());
    }
  } remove_temp{&temp_file};

  if (gradle9) {
    // Gradle 9 no longer accepts --build-file, so the combined script has to stand under the name
    // build.gradle while Gradle runs.
    swap.emplace();
    swap->build_file = build_file;
    swap->tmp_file = core::JoinPath({dir, "tmp-resolve-deps.gradle"});
    swap->aside_file = core::JoinPath({dir, "toberenamed-resolve-deps.gradle"});
    auto content = core::ReadFile(build_file);
    if (!content.Ok()) {
      return core::Error::WithText(
          "error reading build file " + build_file + ": " + content.Error().Message(),
          content.Error());
    }
    std::string combined = std::move(content.Value());
    // The newline keeps the script's first line from joining a last line that has no line end,
    // which could be a comment.
    combined += '\n';
    combined.append(script);
    // Never over a file of the project's own that happens to have this name.
    if (core::Error err = core::WriteNewFile(swap->tmp_file, combined)) {
      return core::Error::WithText(
          "error copying file " + build_file + " to " + swap->tmp_file + ": " + err.Message(), err);
    }
    // Set only after the file was written as a new one. Were it set earlier, a project file that
    // already had this name would be deleted by the destructor.
    swap->created = true;
    // The original must not land on an existing file. If the aside name is taken, this fails with
    // build.gradle still in place, and only the temporary file is removed.
    if (core::Error err = core::RenameNoReplace(build_file, swap->aside_file)) {
      return RenameError(build_file, swap->aside_file, err);
    }
    swap->moved = true;
    if (::rename(swap->tmp_file.c_str(), build_file.c_str()) != 0) {
      auto cause = core::PathError("rename", swap->tmp_file + " " + build_file, errno);
      return RenameError(swap->tmp_file, build_file, cause);
    }
    swap->combined = true;
    args = {"trelvaneResolveDependencies", "--no-daemon", "--no-configuration-cache"};
  } else {
    auto content = core::ReadFile(build_file);
    if (!content.Ok()) {
      return core::Error::WithText(
          "error reading build file " + build_file + ": " + content.Error().Message(),
          content.Error());
    }
    // The copy lies in the project directory, so that relative paths in the build script keep
    // their meaning when Gradle is started with --build-file.
    auto temp = core::CreateTemp(dir, ".trelvane-resolve-deps-*.gradle");
    if (!temp.Ok()) {
      return core::Error::WithText("error creating temporary build file: " + temp.Error().Message(),
                                   temp.Error());
    }
    // Recorded straight after creation, so each error return below also removes the file.
    temp_file = temp.Value();
    core::UniqueFd fd(::open(temp_file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd) {
      auto cause = core::PathError("open", temp_file, errno);
      return core::Error::WithText("error writing to temporary build file: " + cause.Message(),
                                   cause);
    }
    if (core::Error err = core::WriteAll(fd.Get(), temp_file, content.Value())) {
      return core::Error::WithText("error writing to temporary build file: " + err.Message(), err);
    }
    std::string tail = "\n";
    tail.append(script);
    if (core::Error err = core::WriteAll(fd.Get(), temp_file, tail)) {
      return core::Error::WithText(
          "error writing task content to temporary build file: " + err.Message(), err);
    }
    // Closed explicitly before Gradle reads the file, so that a write error reported only at close
    // stops the run.
    if (fd.Close() != 0) {
      auto cause = core::PathError("close", temp_file, errno);
      return core::Error::WithText("error closing temporary build file: " + cause.Message(), cause);
    }
    log_.V(5).Info("created temporary combined build file", "path", temp_file);
    args = {"--build-file", temp_file, "trelvaneResolveDependencies", "--no-daemon"};
  }

  // The arguments are logged before the next statement moves them into the command; afterwards
  // args must not be read.
  log_.Info("executing Gradle dependency resolution", "wrapper", wrapper.Value(), "args",
            JoinArgs(args), "dir", dir, "javaHome", java_home.Value());
  core::Command cmd(wrapper.Value(), std::move(args));
  cmd.dir = dir;
  cmd.extra_env = {"JAVA_HOME=" + java_home.Value()};
  cmd.context = ctx;
  cmd.timeout = kResolveTimeout;
  auto res = cmd.CombinedOutput();
  log_.Info("Gradle dependency resolution output", "output", res.output);
  // A failed or timed-out run is not passed on, since whatever was downloaded stays in Gradle's
  // cache. The build files are put back when the function returns, after Gradle has ended.
  if (!res.Ok()) {
    log_.Info("Gradle dependency resolution completed with warnings or errors", "error", res.error);
  } else {
    log_.Info("Gradle dependency resolution completed successfully");
  }
  return core::Error();
}

}  // namespace jprov::bldtool
