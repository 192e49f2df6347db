#include "bldtool/maven.h"

#include <sys/stat.h>
#include <unistd.h>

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
      cache_(pomPath_, base_.log.named("dep-cache")) {}

std::shared_ptr<BuildTool> getMavenBuildTool(const core::Logger& log, const BuildToolConfig& cfg,
                                             const core::Context& ctx) {
  const auto& init = cfg.Config;
  auto pom = core::AbsPath(core::JoinPath({
      init.Location, init.DependencyPath.empty() ? std::string("pom.xml") : init.DependencyPath}));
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

core::Result<std::string> mavenBuildTool::GetSourceFileLocation(const std::string& packagePath,
                                                                const std::string& jarPath,
                                                                const std::string& javaFileName) {
  std::string jarDir = core::DirName(jarPath);
  std::string path = core::JoinPath({jarDir, core::DirName(packagePath), javaFileName});
  struct stat st;
  if (::stat(core::DirName(path).c_str(), &st) != 0) {
    // Our own unpacking, not `jar xf`: the repository is not ours, so nothing may be written
    // through a link planted in it, and a hostile archive is bounded.
    if (auto err = dependency::ExtractArchive(core::Context::Background(), jarPath, jarDir)) {
      base_.log.error(err, "error unpacking java archive");
      return err;
    }
  }
  return path;
}

}  // namespace jprov::bldtool
