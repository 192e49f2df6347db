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

// Follows the local repository layout: group com.example, artifact lib, version 1.0 gives
// <repo>/com/example/lib/1.0/lib-1.0.jar. Only dots in the group become directories; those in the
// artifact and version stay.
std::string JarPath(const std::string& repo, const dependency::JavaArtifact& a) {
  std::string group_dir = a.group_id;
  std::replace(group_dir.begin(), group_dir.end(), '.', '/');
  return repo + "/" + group_dir + "/" + a.artifact_id + "/" + a.version + "/" + a.artifact_id + "-" +
         a.version + ".jar";
}

}  // namespace

// Works in two passes, because a main artifact may be reported missing after its sources jar:
// first both kinds are collected over the whole output, then the sources entries are filtered.
UnresolvedSources ParseUnresolvedSources(std::string_view output) {
  static const re2::RE2 kWarning(R"(\[WARNING] The following artifacts could not be resolved)");
  // group:artifact:type:third[:fourth]; the third field is the classifier when a fourth (the
  // version) follows. Hyphens are part of every field (commons-io, 31.1-jre, test-jar).
  static const re2::RE2 kCoordinate(R"(([\w\.\-]+):([\w\.\-]+):[\w\-]+:([\w\.\-]+):?([\w\.\-]+)?)");
  UnresolvedSources out;
  std::vector<dependency::JavaArtifact> sources, missing;
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    std::string_view line = output.substr(start, nl == std::string_view::npos ? nl : nl - start);
    start = nl == std::string_view::npos ? output.size() : nl + 1;
    // Leaves the loop rather than the function, so entries read so far still pass the filter
    // below. A trailing carriage return counts towards the length, as it is removed only
    // afterwards.
    if (line.size() > kMaxLine) {
      out.err = core::Error::New("reading maven output: line longer than 64 KiB");
      break;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    re2::StringPiece text(line.data(), line.size());
    if (!re2::RE2::PartialMatch(text, kWarning)) continue;
    std::string group, artifact, third, fourth;
    // Each match moves text past itself, so one warning line can yield many artifacts. For
    // g:lib:jar:sources:1.0 third is "sources" and fourth "1.0"; for g:lib:jar:1.0 third is "1.0"
    // and fourth is empty.
    while (re2::RE2::FindAndConsume(&text, kCoordinate, &group, &artifact, &third, &fourth)) {
      dependency::JavaArtifact a;
      // The same value in both lists, so that packaging cannot make a sources entry differ from
      // its main artifact in the set below.
      a.packaging = ".jar";
      a.group_id = group;
      a.artifact_id = artifact;
      if (third == "sources") {
        a.version = fourth;
        sources.push_back(std::move(a));
      } else {
        a.version = third;
        missing.push_back(std::move(a));
      }
    }
  }
  // Hash sets: a report of thousands of artifacts stays linear.
  std::unordered_set<dependency::JavaArtifact, dependency::JavaArtifactHash> skip(missing.begin(),
                                                                                  missing.end());
  for (auto& a : sources) {
    // The set starts with the missing artifacts and grows with each one accepted, which also drops
    // repeats: sources x, y, x with y missing gives just x. insert copies a, so moving it
    // afterwards is fine.
    if (skip.insert(a).second) out.artifacts.push_back(std::move(a));
  }
  return out;
}

// build_file and global_build_file carry Maven settings files here, not POMs; Args passes them
// with -s and -gs.
MavenDependencyResolver::MavenDependencyResolver(const ResolverOptions& o)
    : decompile_tool_(o.decompile_tool),
      labeler_(o.labeler),
      local_repo_(o.local_repo),
      log_(o.log),
      global_settings_file_(o.global_build_file),
      settings_file_(o.build_file),
      insecure_(o.insecure),
      trust_store_(o.trust_store),
      location_(o.location),
      maven_index_path_(o.maven_index_path) {}

std::shared_ptr<Resolver> GetMavenResolver(const ResolverOptions& o) {
  return std::make_shared<MavenDependencyResolver>(o);
}

std::vector<std::string> MavenDependencyResolver::Args() const {
  // -B is Maven's batch mode: nobody is there to answer a prompt.
  std::vector<std::string> args = {"-B",
                                   "de.qaware.maven:go-offline-maven-plugin:resolve-dependencies",
                                   "-DdownloadSources", "-Djava.net.useSystemProxies=true"};
  if (!settings_file_.empty()) args.insert(args.end(), {"-s", settings_file_});
  if (!global_settings_file_.empty()) args.insert(args.end(), {"-gs", global_settings_file_});
  AppendMavenTlsArgs(args, insecure_, trust_store_);
  return args;
}

core::Result<ResolvedSources> MavenDependencyResolver::ResolveSources(const core::Context& ctx) {
  log_.Info("resolving dependency sources");
  core::Command cmd("mvn", Args());
  cmd.dir = location_;
  cmd.context = ctx;
  auto run = cmd.CombinedOutput();
  if (!run.Ok()) {
    return core::Error::WithText("maven downloadSources command failed with error " +
                                     run.error.Message() +
                                     ", maven output: " + core::CleanToolOutput(run.output),
                                 run.error);
  }
  auto parsed = ParseUnresolvedSources(run.output);
  if (parsed.err) return parsed.err;
  const auto& artifacts = parsed.artifacts;
  if (artifacts.empty()) return ResolvedSources{location_, local_repo_};

  // Every pool shares the process-wide bound; more tasks than slots would only wait.
  auto limiter = dependency::DefaultDecompilerLimiter();
  dependency::DecompilerOpts opts;
  opts.decompile_tool = decompile_tool_;
  opts.log = log_;
  opts.labler = labeler_;
  opts.m2_repo = local_repo_;
  opts.maven_index_path = maven_index_path_;
  opts.limiter = limiter;
  auto pool = dependency::GetDecompiler(std::move(opts));
  if (!pool.Ok()) return pool.Error();

  // Filled completely before the threads start; they read it without a lock, so it must not change
  // while they run.
  std::vector<std::string> jars;
  for (const auto& a : artifacts) {
    log_.Info("sources for artifact not found, decompiling...", "artifact", a.DebugString());
    jars.push_back(JarPath(local_repo_, a));
    log_.Info("adding to wait group");
  }
  auto [taskCtx, cancel] = core::WithCancel(ctx);
  // Hands each index to exactly one task. With 5 jars and a capacity of 2, two tasks draw 0 to 4
  // between them as they become free, and each stops at its first index of 5 or more.
  std::atomic<size_t> next{0};
  const size_t tasks = std::min(jars.size(), static_cast<size_t>(limiter->Capacity()));
  {
    // The inner scope makes the jthread destructors join here. The tasks hold references to jars,
    // next and pool, so cancel and Close must wait until they have ended.
    std::vector<std::jthread> running;
    for (size_t t = 0; t < tasks; ++t) {
      running.emplace_back([&, task_ctx = taskCtx] {
        for (size_t i = next++; i < jars.size(); i = next++) {
          // One result per jar, also once the context has ended (its error then).
          auto r = pool.Value()->Decompile(task_ctx, jars[i]);
          if (r.err) log_.Error(r.err, "unable to get java artifact");
        }
      });
    }
    log_.Info("wating in resolver");
  }  // joins every task
  log_.Info("finished waiting in resolver");
  cancel();
  pool.Value()->Close();
  return ResolvedSources{location_, local_repo_};
}

}  // namespace jprov::bldtool
