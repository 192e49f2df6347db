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
  return {"-Dmaven.resolver.transport=wagon", "-Dmaven.wagon.http.ssl.insecure=true"};
}

void appendMavenTLSArgs(std::vector<std::string>& args, bool insecure,
                        const std::string& trustStore) {
  if (insecure) {
    auto extra = MavenInsecureArgs();
    args.insert(args.end(), extra.begin(), extra.end());
  }
  if (!trustStore.empty()) {
    auto extra = MavenTrustStoreArgs(trustStore);
    args.insert(args.end(), extra.begin(), extra.end());
  }
}

core::Result<std::string> settingsLocalRepository(const std::string& settingsFile) {
  pugi::xml_document doc;
  auto parsed = doc.load_file(settingsFile.c_str());
  if (!parsed) {
    return core::Error::New("unable to read maven settings file " + settingsFile + ": " +
                            parsed.description());
  }
  pugi::xml_node root = doc.document_element();
  if (core::XmlLocalName(root.name()) != "settings") return std::string();
  std::string repo;
  for (pugi::xml_node child : root.children()) {
    if (child.type() == pugi::node_element && core::XmlLocalName(child.name()) == "localRepository")
      repo = std::string(core::TrimSpace(child.text().get()));
  }
  constexpr std::string_view userHome = "${user.home}";
  for (size_t at = repo.find(userHome); at != std::string::npos; at = repo.find(userHome, at)) {
    std::string home = core::Getenv("HOME");
    repo.replace(at, userHome.size(), home);
    at += home.size();
  }
  return repo;
}

std::string mavenBaseTool::getMavenLocalRepoPath(const core::Context& ctx) const {
  std::vector<std::string> args = {"help:evaluate", "-Dexpression=settings.localRepository", "-q",
                                   "-DforceStdout"};
  if (!mvnGlobalSettingsFile.empty()) args.insert(args.end(), {"-gs", mvnGlobalSettingsFile});
  if (!mvnSettingsFile.empty()) args.insert(args.end(), {"-s", mvnSettingsFile});
  appendMavenTLSArgs(args, mvnInsecure, mvnTrustStore);
  core::Command cmd("mvn", std::move(args));
  cmd.context = ctx;
  auto res = cmd.output(core::Stderr::Discard);
  // Maven 3.8 wraps the value in terminal resets (ESC[0m) even when captured.
  std::string value = core::CleanToolValue(res.output);
  if (res.ok() && !value.empty()) {
    log.info("got maven local repo path: " + value);
    return value;
  }
  if (!res.ok()) log.error(res.error, "could not get maven local repo path");

  // Maven could not tell (offline without the help plugin, for one): without a repository every
  // checksum lookup would be relative to our working directory.
  for (const std::string* file : {&mvnSettingsFile, &mvnGlobalSettingsFile}) {
    if (file->empty()) continue;
    auto repo = settingsLocalRepository(*file);
    if (!repo.ok()) {
      log.error(repo.error(), "unable to read local repository from maven settings file");
      continue;
    }
    if (repo.value().empty()) continue;
    log.info("using maven local repo from settings file", "path", repo.value(), "settingsFile",
             *file);
    return repo.value();
  }
  std::string home = core::Getenv("HOME");
  if (home.empty()) {
    log.info("no maven local repo found");
    return "";
  }
  std::string repo = core::JoinPath({home, ".m2/repository"});
  log.info("using default maven local repo", "path", repo);
  return repo;
}

std::vector<std::string> mavenBaseTool::dependencyTreeArgs() const {
  std::vector<std::string> args;
  if (!mvnSettingsFile.empty()) args.insert(args.end(), {"-s", mvnSettingsFile});
  if (!mvnGlobalSettingsFile.empty()) args.insert(args.end(), {"-gs", mvnGlobalSettingsFile});
  appendMavenTLSArgs(args, mvnInsecure, mvnTrustStore);
  return args;
}

mavenBuildTool::mavenBuildTool(mavenBaseTool base, std::string pomPath)
    : base_(std::move(base)),
      pomPath_(std::move(pomPath)),
      cache_(pomPath_, base_.log.named("dep-cache")),
      decompiler_path_(base_.decompilerPath) {}

std::shared_ptr<BuildTool> getMavenBuildTool(const core::Logger& log, const BuildToolConfig& cfg,
                                             const core::Context& ctx) {
  const auto& init = cfg.Config;
  auto pom = core::AbsPath(core::JoinPath(
      {init.Location, init.DependencyPath.empty() ? std::string("pom.xml") : init.DependencyPath}));
  if (!pom.ok()) return nullptr;
  struct stat st;
  if (::stat(pom.value().c_str(), &st) != 0 && errno == ENOENT) return nullptr;

  return std::make_shared<mavenBuildTool>(mavenBaseTool::FromConfig(log, "mvn-bldtool", cfg, ctx),
                                          std::move(pom).value());
}

mavenBaseTool mavenBaseTool::FromConfig(const core::Logger& log, const char* logName,
                                        const BuildToolConfig& cfg, const core::Context& ctx) {
  mavenBaseTool base;
  base.mvnInsecure = cfg.MavenInsecure;
  base.mvnTrustStore = cfg.MavenTrustStore;
  base.mvnSettingsFile = cfg.MavenSettingsFile;
  base.mvnGlobalSettingsFile = cfg.MavenGlobalSettingsFile;
  base.mavenIndexPath = cfg.MavenIndexPath;
  base.labeler = cfg.Labeler;
  base.log = log.named(logName);
  base.mvnLocalRepo = base.getMavenLocalRepoPath(ctx);
  return base;
}

core::Result<DepMap> mavenBuildTool::GetDependencies(const core::Context& ctx) {
  base_.log.v(3).info("getting deps");
  DepMap hit;
  depCache::MissLock miss;
  auto cached = cache_.useCache(ctx, &hit, &miss);
  if (!cached.ok()) return cached.error();
  if (cached.value()) return hit;
  // A failure is forgotten (the lock goes with `miss`): the next call runs Maven again.
  auto deps = getDependenciesForMaven(ctx);
  if (!deps.ok()) return deps.error();
  // A store that fails (the POM vanished meanwhile) is logged; the fresh map is still the answer.
  (void)cache_.setCachedDeps(std::move(miss), deps.value(), core::Error());
  return deps;
}

core::Result<DepMap> mavenBuildTool::getDependenciesForMaven(const core::Context& ctx) {
  std::vector<std::string> args = {"-B", "dependency:tree", "-Djava.net.useSystemProxies=true"};
  auto extra = base_.dependencyTreeArgs();
  args.insert(args.end(), extra.begin(), extra.end());
  core::Command cmd("mvn", std::move(args));
  cmd.dir = core::DirName(pomPath_);
  cmd.context = ctx;
  cmd.timeout = depTreeTimeout;
  auto res = cmd.combinedOutput();
  base_.log.v(8).info("ran mvn command for dependency tree", "output", res.output);
  if (!res.ok()) {
    return core::Error::WithText("maven dependency:tree command failed with error " +
                                     res.error.message() +
                                     ", maven output: " + core::CleanToolOutput(res.output),
                                 res.error);
  }
  auto lines = splitLines(res.output);
  auto trees = extractSubmoduleTrees(lines);
  mavenDepParser parser(base_.log, base_.labeler, base_.mvnLocalRepo, pomPath_);
  std::vector<provider::DepDAGItem> all;
  for (const auto& tree : trees) {
    auto items = parser.parseMavenDepLines(tree);
    if (!items.ok()) return items.error();
    for (auto& item : items.value()) all.push_back(std::move(item));
  }
  auto out = std::make_shared<provider::DAGByFile>();
  (*out)[core::FileURI(pomPath_)] = std::move(all);
  return DepMap(std::move(out));
}

core::Result<std::shared_ptr<Resolver>> mavenBuildTool::GetResolver(
    const std::string& decompilerPath) {
  {
    std::lock_guard<std::mutex> lock(decompiled_mu_);
    decompiler_path_ = decompilerPath;
  }
  ResolverOptions o;
  o.Log = base_.log;
  o.Location = core::DirName(pomPath_);
  o.DecompileTool = decompilerPath;
  o.Labeler = base_.labeler;
  o.LocalRepo = base_.mvnLocalRepo;
  o.BuildFile = base_.mvnSettingsFile;
  o.GlobalBuildFile = base_.mvnGlobalSettingsFile;
  o.Insecure = base_.mvnInsecure;
  o.TrustStore = base_.mvnTrustStore;
  return GetMavenResolver(o);
}

namespace {

constexpr std::string_view kSourcesSuffix = "-sources.jar";

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

core::Result<std::string> mavenBuildTool::GetSourceFileLocation(const std::string& packagePath,
                                                                const std::string& jarPath,
                                                                const std::string& javaFileName) {
  // The class's own archive and its sources archive, whichever of the two jarPath names: the
  // language server names the archive itself when it saw no sources beside it.
  std::string archive = jarPath, sources = jarPath;
  if (jarPath.ends_with(kSourcesSuffix)) {
    archive = jarPath.substr(0, jarPath.size() - kSourcesSuffix.size()) + ".jar";
  } else {
    std::string stem = jarPath.ends_with(".jar") ? jarPath.substr(0, jarPath.size() - 4) : jarPath;
    sources = stem + std::string(kSourcesSuffix);
  }
  auto fileIn = [&](const std::string& sourcesJar) {
    return core::JoinPath({core::DirName(sourcesJar), core::DirName(packagePath), javaFileName});
  };
  std::string path = fileIn(sources);
  if (IsRegularFile(path)) return path;  // unpacked already
  if (!IsRegularFile(sources)) {
    // Unpacking the class archive would give class files, not the source an incident names.
    auto made = DecompiledSources(archive);
    if (!made.ok()) return made.error();
    sources = made.value();
    path = fileIn(sources);
    if (IsRegularFile(path)) return path;
  }
  // Our own unpacking, not `jar xf`: the repository is not ours, so nothing may be written
  // through a link planted in it, and a hostile archive is bounded.
  if (auto err = dependency::ExtractArchive(core::Context::Background(), sources,
                                            core::DirName(sources))) {
    base_.log.error(err, "error unpacking java archive");
    return err;
  }
  if (!IsRegularFile(path)) {
    return core::Error::New("no source file " +
                            core::JoinPath({core::DirName(packagePath), javaFileName}) + " in " +
                            sources);
  }
  return path;
}

core::Result<std::string> mavenBuildTool::DecompiledSources(const std::string& archive) {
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
  entry->sources = [&]() -> core::Result<std::string> {
    if (!IsRegularFile(archive)) {
      return core::Error::New("no sources archive beside " + archive +
                              " and no such archive to decompile");
    }
    if (decompiler.empty()) {
      return core::Error::New("no sources archive beside " + archive +
                              " and no decompiler to make one");
    }
    base_.log.info("sources for archive not found, decompiling...", "archive", archive);
    dependency::DecompilerOpts opts;
    opts.DecompileTool = decompiler;
    opts.log = base_.log;
    opts.workers = 1;
    opts.labler = base_.labeler;
    opts.m2Repo = base_.mvnLocalRepo;
    opts.mavenIndexPath = base_.mavenIndexPath;
    auto pool = dependency::getDecompiler(std::move(opts));
    if (!pool.ok()) return pool.error();
    auto done = pool.value()->Decompile(core::Context::Background(), archive);
    pool.value()->Close();
    if (done.err) return core::Error::Wrap(done.err, "decompiling " + archive);
    if (done.artifacts.empty()) return core::Error::New("decompiling " + archive + ": no artifact");
    // Where the jar job puts it: the repository directory of the archive's coordinates.
    const auto& a = done.artifacts.front();
    std::string groupDir = a.GroupId;
    std::replace(groupDir.begin(), groupDir.end(), '.', '/');
    std::string made =
        core::JoinPath({base_.mvnLocalRepo, groupDir, a.ArtifactId, a.Version,
                        a.ArtifactId + "-" + a.Version + std::string(kSourcesSuffix)});
    if (!IsRegularFile(made)) {
      return core::Error::New("decompiling " + archive + " made no sources archive (" + made + ")");
    }
    return made;
  }();
  entry->done = true;
  if (!entry->sources.ok()) base_.log.error(entry->sources.error(), "no sources for archive");
  return entry->sources;
}

}  // namespace jprov::bldtool
