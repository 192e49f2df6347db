/*
 * Turns a Java archive into a Maven project and then forwards dependency and source queries to a
 * MavenBuildTool over that project. GetResolver has to come first, since it builds the resolver
 * that ResolveSources runs. ResolveSources stores either a tool or an error under mu_, and on
 * leaving raises the signal that GetDependencies waits for. If Maven cannot list the project with
 * the archive's own POM, a generated POM and a second tool take over.
 */
#include "bldtool/maven_binary.h"

#include <sys/stat.h>

#include "bldtool/binary_resolver.h"
#include "core/fs.h"
#include "core/mutex.h"

namespace jprov::bldtool {

MavenBinaryBuildTool::MavenBinaryBuildTool(MavenBaseTool base, std::string binary_location,
                                           decltype(BuildToolConfig::progress) progress)
    : base_(std::move(base)),
      binary_location_(std::move(binary_location)),
      progress_(std::move(progress)) {}

std::shared_ptr<BuildTool> GetMavenBinaryBuildTool(const core::Logger& log,
                                                   const BuildToolConfig& cfg,
                                                   const core::Context& ctx) {
  const std::string& location = cfg.config.location;
  struct stat st;
  // Checked before FromConfig, which may run Maven to find the local repository; a location that
  // is empty or does not exist costs nothing and yields null.
  if (location.empty() || ::stat(location.c_str(), &st) != 0) return nullptr;
  auto base = MavenBaseTool::FromConfig(log, "mvn-binary-bldtool", cfg, ctx);
  base.log.Info("found m2 local repo: " + base.mvn_local_repo);
  // The tool has to live in a shared pointer, because GetResolver hands out a second owner of the
  // same object.
  return std::make_shared<MavenBinaryBuildTool>(std::move(base), location, cfg.progress);
}

core::Result<std::shared_ptr<Resolver>> MavenBinaryBuildTool::GetResolver(
    const std::string& decompiler_path) {
  ResolverOptions o;
  o.log = base_.log;
  o.location = binary_location_;
  o.build_file = base_.mvn_settings_file;
  o.local_repo = base_.mvn_local_repo;
  o.insecure = base_.mvn_insecure;
  o.trust_store = base_.mvn_trust_store;
  o.decompile_tool = decompiler_path;
  o.labeler = base_.labeler;
  o.maven_index_path = base_.maven_index_path;
  o.progress = progress_;
  // The Maven tool of the generated project decompiles what still lacks sources with it.
  base_.decompiler_path = decompiler_path;
  resolver_ = GetBinaryResolver(o);
  // lock() gives null for an object no shared pointer owns, where shared_from_this() would throw;
  // that case becomes an ordinary error.
  auto self = weak_from_this().lock();
  if (!self) return core::Error::New("binary build tool is not held by a shared pointer");
  return std::shared_ptr<Resolver>(std::move(self));
}

core::Result<ResolvedSources> MavenBinaryBuildTool::ResolveSources(const core::Context& ctx) {
  // Raised by the destructor, so every return wakes the waiting callers, and only after the tool
  // or the error has been stored.
  struct OpenGate {
    core::Signal& s;
    ~OpenGate() { s.Raise(); }
  } gate{resolved_};
  auto failed = [&](core::Error err) {
    core::MutexLock lk(mu_);
    resolve_err_ = err;
    return err;
  };
  if (!resolver_) return failed(core::Error::New("need to get the resolver"));
  auto resolved = resolver_->ResolveSources(ctx);
  if (!resolved.Ok()) return failed(resolved.Error());

  // A copy, since base_ is needed again for logging and perhaps for a second tool.
  MavenBaseTool base = base_;
  base.log = base_.log.Named("mvn-bldtool");
  auto tool = std::make_shared<MavenBuildTool>(
      std::move(base), core::CleanPath(resolved->sources_location + "/pom.xml"));
  {
    // Published before the listing starts: GetSourceFileLocation does not wait for the signal and
    // can use the tool while Maven still runs.
    core::MutexLock lk(mu_);
    maven_bld_tool_ = tool;
  }
  // Fills the tool's cache. A failure (Maven unable to resolve the generated project, say) is
  // no reason to analyse the archive instead of the project made from it; later queries retry.
  if (progress_) progress_("dependencies", 0, 1);
  auto deps = tool->GetDependencies(ctx);
  auto binary = std::dynamic_pointer_cast<BinaryDependencyResolver>(resolver_);
  // A run ended by its Context says nothing about the POM, so it must not cause a replacement; nor
  // is a POM replaced that is already the template.
  if (!deps.Ok() && !ctx.Done() && binary && !IsTemplatePom(resolved->sources_location)) {
    // The archive's own pom.xml, which Maven cannot read offline (an unknown packaging, a
    // plug-in without a version, a parent it cannot find): the generated one lists what the
    // archive holds, which is what the analysis needs.
    base_.log.Info(
        "the archive's pom.xml cannot be used; generating one with the identified "
        "dependencies (the archive's is kept as " +
            std::string(kArchivePomName) + ")",
        "path", resolved->sources_location, "cause", deps.Error().Message());
    if (auto err = ReplaceWithTemplatePom(resolved->sources_location, binary->Artifacts())) {
      base_.log.Error(err, "unable to write the generated pom.xml", "path",
                      resolved->sources_location);
    } else {
      MavenBaseTool again = base_;
      again.log = base_.log.Named("mvn-bldtool");
      // Callers that fetched the first tool keep it alive through their own pointer while this one
      // takes its place.
      tool = std::make_shared<MavenBuildTool>(
          std::move(again), core::CleanPath(resolved->sources_location + "/pom.xml"));
      {
        core::MutexLock lk(mu_);
        maven_bld_tool_ = tool;
      }
      deps = tool->GetDependencies(ctx);
    }
  }
  // resolve_err_ stays empty here, so GetDependencies still asks the tool instead of reporting a
  // failed resolution.
  if (!deps.Ok()) {
    base_.log.Error(deps.Error(), "unable to get dependencies of the generated project", "path",
                    resolved->sources_location);
  }
  if (progress_) progress_("dependencies", 1, 1);
  return resolved;
}

core::Result<DepMap> MavenBinaryBuildTool::GetDependencies(const core::Context& ctx) {
  if (!resolved_.Wait(ctx)) return ctx.Err();
  std::shared_ptr<MavenBuildTool> tool;
  core::Error resolve_err;
  {
    // Both are copied so that the Maven run below happens without mu_, which would otherwise block
    // GetSourceFileLocation for its whole length. The tool is tested first because resolve_err_ is
    // never cleared: a success after a failed attempt must win.
    core::MutexLock lk(mu_);
    tool = maven_bld_tool_;
    resolve_err = resolve_err_;
  }
  // "not yet" holds only while nothing has ended resolution; after a failure, that failure.
  if (!tool && resolve_err) return core::Error::Wrap(resolve_err, "binary could not be resolved");
  if (!tool) return core::Error::New("binary is not yet resolved");
  base_.log.Info("getting dependencies from mavenBldTool for binary");
  return tool->GetDependencies(ctx);
}

core::Result<std::string> MavenBinaryBuildTool::GetSourceFileLocation(
    const core::Context& ctx, const std::string& package_path, const std::string& jar_path,
    const std::string& java_file_name) {
  std::shared_ptr<MavenBuildTool> tool;
  {
    core::MutexLock lk(mu_);
    tool = maven_bld_tool_;
  }
  if (!tool) return core::Error::New("binaries should be decompiled and treated like maven repos");
  return tool->GetSourceFileLocation(ctx, package_path, jar_path, java_file_name);
}

}  // namespace jprov::bldtool
