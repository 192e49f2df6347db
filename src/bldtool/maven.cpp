#include "bldtool/maven.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <pugixml.hpp>

#include "bldtool/maven_resolver.h"
#include "bldtool/maven_tree.h"
#include "bldtool/trust_store.h"
#include "core/env.h"
#include "core/format.h"
#include "core/fs.h"
#include "core/process.h"
#include "core/strings.h"
#include "core/uri.h"
#include "dependency/decompiler.h"
#include "dependency/zip_archive.h"

namespace jprov::bldtool {

std::vector<std::string> MavenInsecureArgs() {
  // The second property is a setting of the Wagon transport, so the first has to select that
  // transport for it to have an effect.
  return {"-Dmaven.resolver.transport=wagon", "-Dmaven.wagon.http.ssl.insecure=true"};
}

void AppendMavenTlsArgs(std::vector<std::string>& args, bool insecure,
                        const std::string& trust_store) {
  if (insecure) {
    auto extra = MavenInsecureArgs();
    args.insert(args.end(), extra.begin(), extra.end());
  }
  if (!trust_store.empty()) {
    auto extra = MavenTrustStoreArgs(trust_store);
    args.insert(args.end(), extra.begin(), extra.end());
  }
}

core::Result<std::string> SettingsLocalRepository(const std::string& settings_file) {
  pugi::xml_document doc;
  auto parsed = doc.load_file(settings_file.c_str());
  if (!parsed) {
    return core::Error::New("unable to read maven settings file " + settings_file + ": " +
                            parsed.description());
  }
  pugi::xml_node root = doc.document_element();
  // A well-formed file with another root element counts as naming no repository, not as an error.
  if (core::XmlLocalName(root.name()) != "settings") return std::string();
  std::string repo;
  for (pugi::xml_node child : root.children()) {
    // There is no break, so if localRepository occurs more than once the last one wins.
    if (child.type() == pugi::node_element && core::XmlLocalName(child.name()) == "localRepository")
      repo = std::string(core::TrimSpace(child.text().get()));
  }
  constexpr std::string_view kUserHome = "${user.home}";
  // The search resumes behind the inserted text, so a HOME that itself contained the placeholder
  // could not loop forever. With HOME=/home/u, "${user.home}/repo" becomes "/home/u/repo" and the
  // search goes on from position 7.
  for (size_t at = repo.find(kUserHome); at != std::string::npos; at = repo.find(kUserHome, at)) {
    std::string home = core::Getenv("HOME");
    repo.replace(at, kUserHome.size(), home);
    at += home.size();
  }
  return repo;
}

// Tries four answers in turn: Maven's own evaluation, the user settings file, the global settings
// file, and .m2/repository under HOME. Failures are logged, not returned, and the result is empty
// only when the first three give nothing and HOME is not set.
std::string MavenBaseTool::GetMavenLocalRepoPath(const core::Context& ctx) const {
  std::vector<std::string> args = {"help:evaluate", "-Dexpression=settings.localRepository", "-q",
                                   "-DforceStdout"};
  if (!mvn_global_settings_file.empty()) args.insert(args.end(), {"-gs", mvn_global_settings_file});
  if (!mvn_settings_file.empty()) args.insert(args.end(), {"-s", mvn_settings_file});
  AppendMavenTlsArgs(args, mvn_insecure, mvn_trust_store);
  core::Command cmd("mvn", std::move(args));
  cmd.context = ctx;
  // Only standard output carries the value, so anything Maven writes to standard error is kept out
  // of the path.
  auto res = cmd.Output(core::Stderr::kDiscard);
  // Maven 3.8 wraps the value in terminal resets (ESC[0m) even when captured.
  std::string value = core::CleanToolValue(res.output);
  // A successful run that printed nothing usable also falls through to the settings files.
  if (res.Ok() && !value.empty()) {
    log.Info("got maven local repo path: " + value);
    return value;
  }
  if (!res.Ok()) log.Error(res.error, "could not get maven local repo path");

  // Maven could not tell (offline without the help plugin, for one): without a repository every
  // checksum lookup would be relative to our working directory.
  for (const std::string* file : {&mvn_settings_file, &mvn_global_settings_file}) {
    if (file->empty()) continue;
    auto repo = SettingsLocalRepository(*file);
    if (!repo.Ok()) {
      log.Error(repo.Error(), "unable to read local repository from maven settings file");
      continue;
    }
    if (repo.Value().empty()) continue;
    log.Info("using maven local repo from settings file", "path", repo.Value(), "settingsFile",
             *file);
    return repo.Value();
  }
  std::string home = core::Getenv("HOME");
  if (home.empty()) {
    log.Info("no maven local repo found");
    return "";
  }
  std::string repo = core::JoinPath({home, ".m2/repository"});
  log.Info("using default maven local repo", "path", repo);
  return repo;
}

std::vector<std::string> MavenBaseTool::DependencyTreeArgs() const {
  std::vector<std::string> args;
  if (!mvn_settings_file.empty()) args.insert(args.end(), {"-s", mvn_settings_file});
  if (!mvn_global_settings_file.empty()) args.insert(args.end(), {"-gs", mvn_global_settings_file});
  AppendMavenTlsArgs(args, mvn_insecure, mvn_trust_store);
  return args;
}

MavenBuildTool::MavenBuildTool(MavenBaseTool base, std::string pom_path)
    : base_(std::move(base)),
      pom_path_(std::move(pom_path)),
      cache_(pom_path_, base_.log.Named("dep-cache")),
      decompiler_path_(base_.decompiler_path) {}

std::shared_ptr<BuildTool> GetMavenBuildTool(const core::Logger& log, const BuildToolConfig& cfg,
                                             const core::Context& ctx) {
  const auto& init = cfg.config;
  auto pom = core::AbsPath(core::JoinPath(
      {init.location, init.dependency_path.empty() ? std::string("pom.xml") : init.dependency_path}));
  if (!pom.Ok()) return nullptr;
  struct stat st;
  // Only a missing POM means that this is no Maven project. Other stat failures, such as a denied
  // directory, still give a tool, so the problem shows up when it is used.
  if (::stat(pom.Value().c_str(), &st) != 0 && errno == ENOENT) return nullptr;

  return std::make_shared<MavenBuildTool>(MavenBaseTool::FromConfig(log, "mvn-bldtool", cfg, ctx),
                                          std::move(pom).Value());
}

MavenBaseTool MavenBaseTool::FromConfig(const core::Logger& log, const char* log_name,
                                        const BuildToolConfig& cfg, const core::Context& ctx) {
  MavenBaseTool base;
  base.mvn_insecure = cfg.maven_insecure;
  base.mvn_trust_store = cfg.maven_trust_store;
  base.mvn_settings_file = cfg.maven_settings_file;
  base.mvn_global_settings_file = cfg.maven_global_settings_file;
  base.maven_index_path = cfg.maven_index_path;
  base.labeler = cfg.labeler;
  base.log = log.Named(log_name);
  // Has to follow the assignments above: the call reads the settings files, the TLS options and
  // the logger from base. It also starts mvn, so building the tool waits for that process.
  base.mvn_local_repo = base.GetMavenLocalRepoPath(ctx);
  return base;
}

core::Result<DepMap> MavenBuildTool::GetDependencies(const core::Context& ctx) {
  base_.log.V(3).Info("getting deps");
  DepMap hit;
  DepCache::MissLock miss;
  // A true value means hit has been filled. Otherwise miss carries the lock, which stays held
  // through the Maven run below until SetCachedDeps takes it over.
  auto cached = cache_.UseCache(ctx, &hit, &miss);
  if (!cached.Ok()) return cached.Error();
  if (cached.Value()) return hit;
  // A failure is forgotten (the lock goes with `miss`): the next call runs Maven again.
  auto deps = GetDependenciesForMaven(ctx);
  if (!deps.Ok()) return deps.Error();
  // A store that fails (the POM vanished meanwhile) is logged; the fresh map is still the answer.
  (void)cache_.SetCachedDeps(std::move(miss), deps.Value(), core::Error());
  return deps;
}

core::Result<DepMap> MavenBuildTool::GetDependenciesForMaven(const core::Context& ctx) {
  // Batch mode (-B) keeps Maven from prompting, as nobody is there to answer.
  std::vector<std::string> args = {"-B", "dependency:tree", "-Djava.net.useSystemProxies=true"};
  auto extra = base_.DependencyTreeArgs();
  args.insert(args.end(), extra.begin(), extra.end());
  core::Command cmd("mvn", std::move(args));
  cmd.dir = core::DirName(pom_path_);
  cmd.context = ctx;
  cmd.timeout = kDepTreeTimeout;
  auto res = cmd.CombinedOutput();
  base_.log.V(8).Info("ran mvn command for dependency tree", "output", res.output);
  if (!res.Ok()) {
    return core::Error::WithText("maven dependency:tree command failed with error " +
                                     res.error.Message() +
                                     ", maven output: " + core::CleanToolOutput(res.output),
                                 res.error);
  }
  auto lines = SplitLines(res.output);
  auto trees = ExtractSubmoduleTrees(lines);
  MavenDepParser parser(base_.log, base_.labeler, base_.mvn_local_repo, pom_path_);
  std::vector<provider::DepDAGItem> all;
  // The items of every submodule end up in one list under the URI of this tool's POM, so the
  // result does not show which submodule an item came from. One tree that fails to parse fails the
  // whole call.
  for (const auto& tree : trees) {
    auto items = parser.ParseMavenDepLines(tree);
    if (!items.Ok()) return items.Error();
    for (auto& item : items.Value()) all.push_back(std::move(item));
  }
  auto out = std::make_shared<provider::DAGByFile>();
  (*out)[core::FileURI(pom_path_)] = std::move(all);
  return DepMap(std::move(out));
}

core::Result<std::shared_ptr<Resolver>> MavenBuildTool::GetResolver(
    const std::string& decompiler_path) {
  {
    std::lock_guard<std::mutex> lock(decompiled_mu_);
    decompiler_path_ = decompiler_path;
  }
  ResolverOptions o;
  o.log = base_.log;
  o.location = core::DirName(pom_path_);
  o.decompile_tool = decompiler_path;
  o.labeler = base_.labeler;
  o.local_repo = base_.mvn_local_repo;
  // For Maven, build_file carries the user settings file; the POM is represented only by its
  // directory in location.
  o.build_file = base_.mvn_settings_file;
  o.global_build_file = base_.mvn_global_settings_file;
  o.insecure = base_.mvn_insecure;
  o.trust_store = base_.mvn_trust_store;
  return GetMavenResolver(o);
}

namespace {

constexpr std::string_view kSourcesSuffix = "-sources.jar";

// stat follows symbolic links, so a link to a regular file counts. Any stat failure gives false,
// not just a missing file.
bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

core::Result<std::string> MavenBuildTool::GetSourceFileLocation(const core::Context& ctx,
                                                                const std::string& package_path,
                                                                const std::string& jar_path,
                                                                const std::string& java_file_name) {
  // The class's own archive and its sources archive, whichever of the two jarPath names: the
  // language server names the archive itself when it saw no sources beside it.
  std::string archive = jar_path, sources = jar_path;
  // This suffix has to be tested before ".jar", which it also ends in; otherwise
  // lib-1.2-sources.jar would lead to lib-1.2-sources-sources.jar. For lib-1.2.jar the other
  // branch gives lib-1.2-sources.jar.
  if (jar_path.ends_with(kSourcesSuffix)) {
    archive = jar_path.substr(0, jar_path.size() - kSourcesSuffix.size()) + ".jar";
  } else {
    std::string stem = jar_path.ends_with(".jar") ? jar_path.substr(0, jar_path.size() - 4) : jar_path;
    sources = stem + std::string(kSourcesSuffix);
  }
  // Sources are unpacked into the directory of their archive. For /r/lib/1.2/lib-1.2-sources.jar,
  // package path com/x/A.class and file name A.java, the result is /r/lib/1.2/com/x/A.java.
  auto file_in = [&](const std::string& sources_jar) {
    return core::JoinPath({core::DirName(sources_jar), core::DirName(package_path), java_file_name});
  };
  std::string path = file_in(sources);
  if (IsRegularFile(path)) return path;  // unpacked already
  if (!IsRegularFile(sources)) {
    // Unpacking the class archive would give class files, not the source an incident names.
    auto made = DecompiledSources(ctx, archive);
    if (!made.Ok()) return made.Error();
    sources = made.Value();
    // The archive just made lies in the local repository, which need not be the directory of the
    // given jar, so the path is worked out again and checked for an earlier unpacking there.
    path = file_in(sources);
    if (IsRegularFile(path)) return path;
  }
  // Our own unpacking, not `jar xf`: the repository is not ours, so nothing may be written
  // through a link planted in it, and a hostile archive is bounded.
  if (auto err = dependency::ExtractArchive(ctx, sources, core::DirName(sources))) {
    base_.log.Error(err, "error unpacking java archive");
    return err;
  }
  // An archive can unpack without error and still not hold this file, so the path is checked
  // before it is handed out.
  if (!IsRegularFile(path)) {
    return core::Error::New("no source file " +
                            core::JoinPath({core::DirName(package_path), java_file_name}) + " in " +
                            sources);
  }
  return path;
}

core::Result<std::string> MavenBuildTool::DecompiledSources(const core::Context& ctx,
                                                            const std::string& archive) {
  std::shared_ptr<Decompiled> entry;
  std::string decompiler;
  {
    std::lock_guard<std::mutex> lock(decompiled_mu_);
    decompiler = decompiler_path_;
    auto& slot = decompiled_[archive];
    if (!slot) slot = std::make_shared<Decompiled>();
    entry = slot;
  }
  std::lock_guard<std::mutex> lock(entry->mu);
  if (entry->done) return entry->sources;
  // The work sits in a lambda so that each early return lands in entry->sources, and the code
  // after it decides in one place whether that answer is kept.
  entry->sources = [&]() -> core::Result<std::string> {
    if (!IsRegularFile(archive)) {
      return core::Error::New("no sources archive beside " + archive +
                              " and no such archive to decompile");
    }
    if (decompiler.empty()) {
      return core::Error::New("no sources archive beside " + archive +
                              " and no decompiler to make one");
    }
    base_.log.Info("sources for archive not found, decompiling...", "archive", archive);
    dependency::DecompilerOpts opts;
    opts.decompile_tool = decompiler;
    opts.log = base_.log;
    opts.workers = 1;
    opts.labler = base_.labeler;
    opts.m2_repo = base_.mvn_local_repo;
    opts.maven_index_path = base_.maven_index_path;
    auto pool = dependency::GetDecompiler(std::move(opts));
    if (!pool.Ok()) return pool.Error();
    auto done = pool.Value()->Decompile(ctx, archive);
    // Closed before the result is examined, so the error returns below do not leave the pool open.
    pool.Value()->Close();
    if (done.err) return core::Error::Wrap(done.err, "decompiling " + archive);
    if (done.artifacts.empty()) return core::Error::New("decompiling " + archive + ": no artifact");
    // Where the jar job puts it: the repository directory of the archive's coordinates.
    const auto& a = done.artifacts.front();
    // Dots in the group become directories: org.x with lib and 1.2 gives
    // <repository>/org/x/lib/1.2/lib-1.2-sources.jar. Only the first reported artifact is used.
    std::string group_dir = a.group_id;
    std::replace(group_dir.begin(), group_dir.end(), '.', '/');
    std::string made =
        core::JoinPath({base_.mvn_local_repo, group_dir, a.artifact_id, a.version,
                        a.artifact_id + "-" + a.version + std::string(kSourcesSuffix)});
    if (!IsRegularFile(made)) {
      return core::Error::New("decompiling " + archive + " made no sources archive (" + made + ")");
    }
    return made;
  }();
  // A run its caller gave up on is not the archive's answer: the next caller tries again.
  if (!entry->sources.Ok() && ctx.Done()) {
    core::Result<std::string> stopped = core::Error::Wrap(ctx.Err(), "decompiling " + archive);
    entry->sources = std::string();
    return stopped;
  }
  // From here on failures are remembered like successes, so later calls for this archive get the
  // stored error without another run, and it is logged once.
  entry->done = true;
  if (!entry->sources.Ok()) base_.log.Error(entry->sources.Error(), "no sources for archive");
  return entry->sources;
}

}  // namespace jprov::bldtool
