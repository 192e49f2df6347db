#include "bldtool/maven_resolver.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_set>

#include "bldtool/maven.h"
#include "core/format.h"
#include "core/process.h"
#include "dependency/decompiler.h"

namespace jprov::bldtool {
namespace {

// Lines are read as a line scanner with a 64 KiB buffer reads them.
constexpr size_t kMaxLine = 64 * 1024 - 1;

std::string jarPath(const std::string& repo, const dependency::JavaArtifact& a) {
  std::string groupDir = a.GroupId;
  std::replace(groupDir.begin(), groupDir.end(), '.', '/');
  return repo + "/" + groupDir + "/" + a.ArtifactId + "/" + a.Version + "/" + a.ArtifactId + "-" +
         a.Version + ".jar";
}

}  // namespace

unresolvedSources parseUnresolvedSources(std::string_view output) {
  static const re2::RE2 warning(R"(\[WARNING] The following artifacts could not be resolved)");
  // group:artifact:type:third[:fourth]; the third field is the classifier when a fourth (the
  // version) follows. Hyphens are part of every field (commons-io, 31.1-jre, test-jar).
  static const re2::RE2 coordinate(R"(([\w\.\-]+):([\w\.\-]+):[\w\-]+:([\w\.\-]+):?([\w\.\-]+)?)");
  unresolvedSources out;
  std::vector<dependency::JavaArtifact> sources, missing;
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    std::string_view line = output.substr(start, nl == std::string_view::npos ? nl : nl - start);
    start = nl == std::string_view::npos ? output.size() : nl + 1;
    if (line.size() > kMaxLine) {
      out.err = core::Error::New("reading maven output: line longer than 64 KiB");
      break;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    re2::StringPiece text(line.data(), line.size());
    if (!re2::RE2::PartialMatch(text, warning)) continue;
    std::string group, artifact, third, fourth;
    while (re2::RE2::FindAndConsume(&text, coordinate, &group, &artifact, &third, &fourth)) {
      dependency::JavaArtifact a;
      a.Packaging = ".jar";
      a.GroupId = group;
      a.ArtifactId = artifact;
      if (third == "sources") {
        a.Version = fourth;
        sources.push_back(std::move(a));
      } else {
        a.Version = third;
        missing.push_back(std::move(a));
      }
    }
  }
  // Hash sets: a report of thousands of artifacts stays linear.
  std::unordered_set<dependency::JavaArtifact, dependency::JavaArtifactHash> skip(missing.begin(),
                                                                                  missing.end());
  for (auto& a : sources) {
    if (skip.insert(a).second) out.artifacts.push_back(std::move(a));
  }
  return out;
}

mavenDependencyResolver::mavenDependencyResolver(const ResolverOptions& o)
    : decompileTool_(o.DecompileTool),
      labeler_(o.Labeler),
      localRepo_(o.LocalRepo),
      log_(o.Log),
      globalSettingsFile_(o.GlobalBuildFile),
      settingsFile_(o.BuildFile),
      insecure_(o.Insecure),
      trustStore_(o.TrustStore),
      location_(o.Location),
      mavenIndexPath_(o.MavenIndexPath) {}

std::shared_ptr<Resolver> GetMavenResolver(const ResolverOptions& o) {
  return std::make_shared<mavenDependencyResolver>(o);
}

std::vector<std::string> mavenDependencyResolver::args() const {
  std::vector<std::string> args = {"-B",
                                   "de.qaware.maven:go-offline-maven-plugin:resolve-dependencies",
                                   "-DdownloadSources", "-Djava.net.useSystemProxies=true"};
  if (!settingsFile_.empty()) args.insert(args.end(), {"-s", settingsFile_});
  if (!globalSettingsFile_.empty()) args.insert(args.end(), {"-gs", globalSettingsFile_});
  appendMavenTLSArgs(args, insecure_, trustStore_);
  return args;
}

core::Result<ResolvedSources> mavenDependencyResolver::ResolveSources(const core::Context& ctx) {
  log_.info("resolving dependency sources");
  core::Command cmd("mvn", args());
  cmd.dir = location_;
  cmd.context = ctx;
  auto run = cmd.combinedOutput();
  if (!run.ok()) {
    return core::Error::WithText("maven downloadSources command failed with error " +
                                     run.error.message() +
                                     ", maven output: " + core::CleanToolOutput(run.output),
                                 run.error);
  }
  auto parsed = parseUnresolvedSources(run.output);
  if (parsed.err) return parsed.err;
  const auto& artifacts = parsed.artifacts;
  if (artifacts.empty()) return ResolvedSources{location_, localRepo_};

  // Every pool shares the process-wide bound; more tasks than slots would only wait.
  auto limiter = dependency::DefaultDecompilerLimiter();
  dependency::DecompilerOpts opts;
  opts.DecompileTool = decompileTool_;
  opts.log = log_;
  opts.labler = labeler_;
  opts.m2Repo = localRepo_;
  opts.mavenIndexPath = mavenIndexPath_;
  opts.limiter = limiter;
  auto pool = dependency::getDecompiler(std::move(opts));
  if (!pool.ok()) return pool.error();

  std::vector<std::string> jars;
  for (const auto& a : artifacts) {
    log_.info("sources for artifact not found, decompiling...", "artifact", a.debugString());
    jars.push_back(jarPath(localRepo_, a));
    log_.info("adding to wait group");
  }
  auto [taskCtx, cancel] = core::WithCancel(ctx);
  std::atomic<size_t> next{0};
  const size_t tasks = std::min(jars.size(), static_cast<size_t>(limiter->capacity()));
  {
    std::vector<std::jthread> running;
    for (size_t t = 0; t < tasks; ++t) {
      running.emplace_back([&, taskCtx = taskCtx] {
        for (size_t i = next++; i < jars.size(); i = next++) {
          // One result per jar, also once the context has ended (its error then).
          auto r = pool.value()->Decompile(taskCtx, jars[i]);
          if (r.err) log_.error(r.err, "unable to get java artifact");
        }
      });
    }
    log_.info("wating in resolver");
  }  // joins every task
  log_.info("finished waiting in resolver");
  cancel();
  pool.value()->Close();
  return ResolvedSources{location_, localRepo_};
}

}  // namespace jprov::bldtool
