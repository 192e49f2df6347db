#include "bldtool/maven_binary.h"

#include <sys/stat.h>

#include "bldtool/binary_resolver.h"
#include "core/fs.h"
#include "core/mutex.h"

namespace jprov::bldtool {

mavenBinaryBuildTool::mavenBinaryBuildTool(mavenBaseTool base, std::string binaryLocation,
                                           decltype(BuildToolConfig::Progress) progress)
    : base_(std::move(base)),
      binaryLocation_(std::move(binaryLocation)),
      progress_(std::move(progress)) {}

std::shared_ptr<BuildTool> getMavenBinaryBuildTool(const core::Logger& log,
                                                   const BuildToolConfig& cfg,
                                                   const core::Context& ctx) {
  const std::string& location = cfg.Config.Location;
  struct stat st;
  if (location.empty() || ::stat(location.c_str(), &st) != 0) return nullptr;
  auto base = mavenBaseTool::FromConfig(log, "mvn-binary-bldtool", cfg, ctx);
  base.log.info("found m2 local repo: " + base.mvnLocalRepo);
  return std::make_shared<mavenBinaryBuildTool>(std::move(base), location, cfg.Progress);
}

core::Result<std::shared_ptr<Resolver>> mavenBinaryBuildTool::GetResolver(
    const std::string& decompilerPath) {
  ResolverOptions o;
  o.Log = base_.log;
  o.Location = binaryLocation_;
  o.BuildFile = base_.mvnSettingsFile;
  o.LocalRepo = base_.mvnLocalRepo;
  o.Insecure = base_.mvnInsecure;
  o.TrustStore = base_.mvnTrustStore;
  o.DecompileTool = decompilerPath;
  o.Labeler = base_.labeler;
  o.MavenIndexPath = base_.mavenIndexPath;
  o.Progress = progress_;
  // The Maven tool of the generated project decompiles what still lacks sources with it.
  base_.decompilerPath = decompilerPath;
  resolver_ = GetBinaryResolver(o);
  auto self = weak_from_this().lock();
  if (!self) return core::Error::New("binary build tool is not held by a shared pointer");
  return std::shared_ptr<Resolver>(std::move(self));
}

core::Result<ResolvedSources> mavenBinaryBuildTool::ResolveSources(const core::Context& ctx) {
  struct openGate {
    core::Signal& s;
    ~openGate() { s.raise(); }
  } gate{resolved_};
  auto failed = [&](core::Error err) {
    core::MutexLock lk(mu_);
    resolveErr_ = err;
    return err;
  };
  if (!resolver_) return failed(core::Error::New("need to get the resolver"));
  auto resolved = resolver_->ResolveSources(ctx);
  if (!resolved.ok()) return failed(resolved.error());

  mavenBaseTool base = base_;
  base.log = base_.log.named("mvn-bldtool");
  auto tool = std::make_shared<mavenBuildTool>(
      std::move(base), core::CleanPath(resolved->sourcesLocation + "/pom.xml"));
  {
    core::MutexLock lk(mu_);
    mavenBldTool_ = tool;
  }
  // Fills the tool's cache. A failure (Maven unable to resolve the generated project, say) is
  // no reason to analyse the archive instead of the project made from it; later queries retry.
  if (progress_) progress_("dependencies", 0, 1);
  auto deps = tool->GetDependencies(ctx);
  auto binary = std::dynamic_pointer_cast<binaryDependencyResolver>(resolver_);
  if (!deps.ok() && !ctx.done() && binary && !isTemplatePom(resolved->sourcesLocation)) {
    // The archive's own pom.xml, which Maven cannot read offline (an unknown packaging, a
    // plug-in without a version, a parent it cannot find): the generated one lists what the
    // archive holds, which is what the analysis needs.
    base_.log.info(
        "the archive's pom.xml cannot be used; generating one with the identified "
        "dependencies (the archive's is kept as " +
            std::string(kArchivePomName) + ")",
        "path", resolved->sourcesLocation, "cause", deps.error().message());
    if (auto err = replaceWithTemplatePom(resolved->sourcesLocation, binary->Artifacts())) {
      base_.log.error(err, "unable to write the generated pom.xml", "path",
                      resolved->sourcesLocation);
    } else {
      mavenBaseTool again = base_;
      again.log = base_.log.named("mvn-bldtool");
      tool = std::make_shared<mavenBuildTool>(
          std::move(again), core::CleanPath(resolved->sourcesLocation + "/pom.xml"));
      {
        core::MutexLock lk(mu_);
        mavenBldTool_ = tool;
      }
      deps = tool->GetDependencies(ctx);
    }
  }
  if (!deps.ok()) {
    base_.log.error(deps.error(), "unable to get dependencies of the generated project", "path",
                    resolved->sourcesLocation);
  }
  if (progress_) progress_("dependencies", 1, 1);
  return resolved;
}

core::Result<DepMap> mavenBinaryBuildTool::GetDependencies(const core::Context& ctx) {
  if (!resolved_.wait(ctx)) return ctx.err();
  std::shared_ptr<mavenBuildTool> tool;
  core::Error resolveErr;
  {
    core::MutexLock lk(mu_);
    tool = mavenBldTool_;
    resolveErr = resolveErr_;
  }
  // "not yet" holds only while nothing has ended resolution; after a failure, that failure.
  if (!tool && resolveErr) return core::Error::Wrap(resolveErr, "binary could not be resolved");
  if (!tool) return core::Error::New("binary is not yet resolved");
  base_.log.info("getting dependencies from mavenBldTool for binary");
  return tool->GetDependencies(ctx);
}

core::Result<std::string> mavenBinaryBuildTool::GetSourceFileLocation(
    const std::string& packagePath, const std::string& jarPath, const std::string& javaFileName) {
  std::shared_ptr<mavenBuildTool> tool;
  {
    core::MutexLock lk(mu_);
    tool = mavenBldTool_;
  }
  if (!tool) return core::Error::New("binaries should be decompiled and treated like maven repos");
  return tool->GetSourceFileLocation(packagePath, jarPath, javaFileName);
}

}  // namespace jprov::bldtool
