// Init of javaProvider: from one InitConfig to a ready javaServiceClient.
#include "java/init.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "bldtool/build_tool.h"
#include "bldtool/downloader.h"
#include "bldtool/gradle.h"
#include "bldtool/trust_store.h"
#include "core/duration.h"
#include "core/format.h"
#include "core/fs.h"
#include "dependency/decompiler_choice.h"
#include "dependency/labels/labeler.h"
#include "records/scope.h"
#include "java/builtin_server.h"
#include "java/ls_process.h"
#include "java/maven_settings.h"
#include "java/prepare_progress.h"
#include "java/prerequisites.h"
#include "java/provider.h"
#include "java/service_client.h"
#include "java/temp_dirs.h"
#include "core/mutex.h"

namespace jprov::java {

using core::Error;

namespace {

constexpr const char* kRuleQueryTimeoutKey = "ruleQueryTimeout";
// How long a language server that failed its handshake may take to end and print why.
constexpr auto kOutputGrace = std::chrono::seconds(2);

const provider::Value* setting(const provider::InitConfig& config, const char* key) {
  if (!config.ProviderSpecificConfig) return nullptr;
  auto it = config.ProviderSpecificConfig->find(key);
  return it == config.ProviderSpecificConfig->end() ? nullptr : &it->second;
}

std::optional<std::string> textSetting(const provider::InitConfig& config, const char* key) {
  const provider::Value* v = setting(config, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Every piece between commas, empty ones included ("" is one empty piece).
std::vector<std::string> splitAtCommas(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    size_t comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

// A directory made for one client, removed when its last owner lets go. The trust store lives
// in one: Maven runs of the build tool and the language server read it for as long as the
// client lives, so it goes with the client (after Stop has ended the language server).
class ownedDir {
 public:
  explicit ownedDir(std::string path) : path_(std::move(path)) {}
  ~ownedDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ownedDir(const ownedDir&) = delete;
  ownedDir& operator=(const ownedDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A new client whose deletion also releases dir (none: nothing more).
std::shared_ptr<javaServiceClient> newClient(std::shared_ptr<ownedDir> dir) {
  if (!dir) return std::make_shared<javaServiceClient>();
  return std::shared_ptr<javaServiceClient>(new javaServiceClient(),
                                            [dir = std::move(dir)](javaServiceClient* c) mutable {
                                              delete c;
                                              dir.reset();
                                            });
}

// The Gradle build tool, when tool is one; null otherwise.
bldtool::gradleBuildTool* asGradle(bldtool::BuildTool& tool) {
  return dynamic_cast<bldtool::gradleBuildTool*>(&tool);
}

struct trustStoreResult {
  std::shared_ptr<ownedDir> dir;  // null: no store built
  std::string path;
};

// The trust store of step "mavenCaFile": none when the bundle is missing or empty.
core::Result<trustStoreResult> buildTrustStoreFor(const std::string& caFile,
                                                  const core::Logger& log) {
  struct stat st;
  bool missing = false;
  if (::stat(caFile.c_str(), &st) != 0) {
    int errnum = errno;
    if (errnum != ENOENT) {
      return Error::Wrap(core::PathError("stat", caFile, errnum),
                         "failed inspecting CA bundle " + caFile);
    }
    missing = true;
  }
  if (missing || st.st_size == 0) {
    log.v(5).info("no custom Maven CA bundle provided; skipping truststore build", "caCert",
                  caFile);
    return trustStoreResult{};
  }
  log.info("building Maven/JDTLS truststore from custom CA bundle", "caCert", caFile);
  // Named after this process, so that a later provider can tell whether its owner still runs.
  auto dir = core::MkdirTemp(core::TempDir(), TrustStoreDirPattern());
  if (!dir.ok()) return Error::Wrap(dir.error(), "failed creating truststore directory");
  trustStoreResult out;
  out.dir = std::make_shared<ownedDir>(dir.value());
  auto path = bldtool::BuildTrustStore(caFile, dir.value(), log);
  if (!path.ok()) {
    return Error::Wrap(path.error(), "failed building truststore from CA bundle " + caFile);
  }
  out.path = std::move(path).value();
  return out;
}

}  // namespace

initSettings readInitSettings(const provider::InitConfig& config) {
  initSettings s;
  auto text = [&](const char* key) { return textSetting(config, key).value_or(""); };
  s.encoding = text("encoding");
  s.bundles = splitAtCommas(text("bundles"));
  s.workspace = text("workspace");
  s.mavenSettingsFile = text("mavenSettingsFile");
  s.mavenCacheDir = text("mavenCacheDir");
  const provider::Value* insecure = setting(config, "mavenInsecure");
  s.mavenInsecure = insecure && insecure->is_boolean() && insecure->get<bool>();
  s.mavenCaFile = text("mavenCaFile");
  s.lspServerPath = text("lspServerPath");
  s.fernFlowerPath = textSetting(config, "fernFlowerPath").value_or(DefaultFernFlowerPath);
  s.gradleSourcesTaskFile = text("gradleSourcesTaskFile");
  s.mavenIndexPath = textSetting(config, "mavenIndexPath");
  s.depOpenSourceLabelsFile = text("depOpenSourceLabelsFile");
  s.jvmMaxMem = text("jvmMaxMem");
  return s;
}

core::Result<core::Clock::duration> parseRuleQueryTimeout(const provider::InitConfig& config) {
  const provider::Value* v = setting(config, kRuleQueryTimeoutKey);
  if (!v || v->is_null()) return core::Clock::duration::zero();
  if (!v->is_string()) {
    return Error::New(std::string("providerSpecificConfig.") + kRuleQueryTimeoutKey +
                      " must be a string, e.g. '15m'");
  }
  std::string text(core::TrimSpace(v->get_ref<const std::string&>()));
  if (text.empty()) return core::Clock::duration::zero();
  auto d = core::ParseDuration(text);
  if (!d.ok()) {
    return Error::Wrap(d.error(),
                       std::string("error parsing rule timeout ") + kRuleQueryTimeoutKey);
  }
  return std::chrono::duration_cast<core::Clock::duration>(d.value());
}

core::Result<provider::BaseClient::InitResult> javaProvider::Init(
    const core::Context& ctx, const core::Logger& log, const provider::InitConfig& initConfig) {
  provider::InitConfig config = initConfig;
  std::string mode = config.AnalysisMode.empty() ? provider::FullAnalysisMode : config.AnalysisMode;
  if (mode != provider::FullAnalysisMode && mode != provider::SourceOnlyAnalysisMode) {
    return Error::New("invalid Analysis Mode");
  }
  config.AnalysisMode = mode;
  initSettings s = readInitSettings(config);
  setEncoding(s.encoding);
  core::Logger clientLog =
      log.with("provider", "java").with("analysis-mode", mode).with("project", config.Location);

  // The Maven global settings file carries the local repository and the proxies.
  std::string globalSettings;
  bool proxied =
      config.Proxy && (!config.Proxy->HTTPProxy.empty() || !config.Proxy->HTTPSProxy.empty());
  if (!s.mavenCacheDir.empty() || proxied) {
    if (!s.mavenCacheDir.empty()) {
      clientLog.info("using custom Maven local repository", "m2", s.mavenCacheDir);
    }
    if (config.Proxy) {
      clientLog.info("proxy config received", "httpProxy", redactProxyURL(config.Proxy->HTTPProxy),
                     "httpsProxy", redactProxyURL(config.Proxy->HTTPSProxy), "noProxy",
                     config.Proxy->NoProxy);
    }
    auto path = BuildSettingsFile(s.mavenCacheDir, config.Proxy);
    if (!path.ok()) return path.error();
    globalSettings = std::move(path).value();
    clientLog.info("generated Maven global settings file", "path", globalSettings);
  }

  if (s.mavenInsecure) clientLog.info("maven insecure setting enabled");

  trustStoreResult trustStore;
  if (!s.mavenCaFile.empty()) {
    auto built = buildTrustStoreFor(s.mavenCaFile, clientLog);
    if (!built.ok()) return built.error();
    trustStore = std::move(built).value();
  }

  if (!s.mavenIndexPath) {
    clientLog.info("unable to find the maven index path in the provider specific config");
  }

  // Settings and prerequisites before any long work (download, Maven, Gradle, decompiling).
  auto labeler = dependency::labels::GetOpenSourceLabeler(
      config.ProviderSpecificConfig.value_or(provider::AnyMap{}), clientLog);
  if (!labeler.ok()) {
    clientLog.error(labeler.error(),
                    "failed to initialize dep labels lookup for open source packages");
    return labeler.error();
  }
  auto ruleQueryTimeout = parseRuleQueryTimeout(config);
  if (!ruleQueryTimeout.ok()) return ruleQueryTimeout.error();
  {
    PrerequisiteInput need;
    need.location = config.Location;
    need.dependency_path = config.DependencyPath;
    need.mode = mode;
    need.language_server_given = config.RPC != nullptr;
    need.lsp_server_path = s.lspServerPath;
    need.fern_flower_path = textSetting(config, "fernFlowerPath");
    need.default_decompiler = DefaultFernFlowerPath;
    need.builtin_decompiler = dependency::BuiltinDecompilerPath();
    if (s.lspServerPath.empty() && !config.RPC) need.builtin_server = FindBuiltinServer();
    if (Error err = CheckPrerequisites(need)) {
      clientLog.error(err, "unable to init java provider");
      return err;
    }
  }

  // Each step of the preparation on the progress stream.
  std::shared_ptr<progress::Collector> events;
  {
    core::MutexLock lk(progressMutex);
    events = prepareEvents;
  }
  auto steps = std::make_shared<PrepareReporter>(events, config.Location);

  // The child context serves the download only.
  {
    auto [downloadCtx, cancelDownload] = core::WithCancel(ctx);
    if (config.Location.size() >= 6 && config.Location.compare(0, 6, "mvn://") == 0) {
      bldtool::mavenDownloader downloader(config.Location, s.mavenSettingsFile, s.mavenInsecure,
                                          trustStore.path, clientLog);
      steps->Step("download", 0, 1);
      auto downloaded = downloader.Download(downloadCtx);
      steps->Step("download", 1, 1);
      if (!downloaded.ok()) {
        cancelDownload();
        return downloaded.error();
      }
      config.Location = std::move(downloaded).value();
    }
    cancelDownload();
  }

  bldtool::BuildToolConfig toolConfig;
  toolConfig.Config = config;
  toolConfig.MavenSettingsFile = s.mavenSettingsFile;
  toolConfig.MavenGlobalSettingsFile = globalSettings;
  toolConfig.MavenInsecure = s.mavenInsecure;
  toolConfig.MavenTrustStore = trustStore.path;
  toolConfig.MavenIndexPath = s.mavenIndexPath.value_or("");
  toolConfig.Labeler = labeler.value();
  toolConfig.GradleSourcesTaskFile = s.gradleSourcesTaskFile;
  toolConfig.Progress = [steps](const std::string& step, int64_t current, int64_t total) {
    steps->Step(step, current, total);
  };
  std::shared_ptr<bldtool::BuildTool> buildTool = bldtool::GetBuildTool(clientLog, toolConfig, ctx);
  if (!buildTool) return Error::New("unable to get build tool");

  clientLog.info("Pre-resolving Gradle dependencies to cache for JDTLS");
  bldtool::gradleBuildTool* gradle = asGradle(*buildTool);
  if (gradle) {
    if (Error err = gradle->ResolveDependenciesToCache(ctx)) {
      clientLog.error(err, "failed to pre-resolve Gradle dependencies, analysis may be incomplete");
    }
  }

  if (buildTool->ShouldResolve() || mode == provider::FullAnalysisMode) {
    clientLog.info("Resolving project", "location", config.Location);
    // Without "fernFlowerPath", the default jar when it exists, else the built-in decompiler.
    const auto decompiler = dependency::ChooseDecompiler(textSetting(config, "fernFlowerPath"),
                                                         DefaultFernFlowerPath, clientLog);
    if (buildTool->ShouldResolve() && !decompiler.exists) {
      // An archive is nothing but decompiling: fail now, naming what is missing.
      return Error::New("no decompiler to run: " + decompiler.path +
                        (decompiler.kind == "configured"
                             ? " (\"fernFlowerPath\") does not exist"
                             : " does not exist and the built-in decompiler is not installed; "
                               "set \"fernFlowerPath\" to a decompiler jar"));
    }
    auto resolver = buildTool->GetResolver(decompiler.path);
    if (!resolver.ok()) {
      clientLog.error(resolver.error(), "unable to resolve");
      return resolver.error();
    }
    const bool archive = buildTool->ShouldResolve();
    steps->Step(archive ? "explode" : "resolve-sources", 0, archive ? 0 : 1);
    auto resolved = resolver.value()->ResolveSources(ctx);
    if (!archive) steps->Step("resolve-sources", 1, 1);
    if (resolved.ok()) {
      config.Location = resolved->sourcesLocation;
      config.DependencyPath = resolved->dependencyLocation;
    } else if (buildTool->ShouldResolve()) {
      // An archive that could not be turned into a project leaves nothing to analyse: say why
      // now rather than answer every later query with nothing.
      clientLog.error(resolved.error(), "unable to resolve sources");
      return Error::Wrap(resolved.error(), "unable to resolve sources of " + config.Location);
    } else {
      // The resolver has no paths to offer then; the project as it was is still the best
      // place to analyse, so it stays.
      clientLog.error(resolved.error(), "unable to resolve sources, continuing...");
    }
  }

  // Fields that both modes share.
  auto client = newClient(trustStore.dir);
  client->config = config;
  client->log = clientLog;
  client->includedPaths = provider::GetIncludedPathsFromConfig(false, config);
  client->buildTool = buildTool;
  client->gradleBuildTool = gradle != nullptr;
  client->mvnIndexPath = s.depOpenSourceLabelsFile;
  client->mvnSettingsFile = s.mavenSettingsFile;
  client->ruleQueryTimeout = ruleQueryTimeout.value();

  if (config.RPC) {
    // The host already connected the language server: no process, no handshake, ready now.
    client->rpc = config.RPC;
    client->workspaceReady = std::make_shared<core::Signal>();
    client->workspaceReady->raise();
    steps->Step("import", 1, 1);
    return InitResult{client, provider::InitConfig{}};
  }

  if (s.lspServerPath.empty()) {
    // No language server named: the built-in analysis server, when this installation has one.
    auto builtinServer = FindBuiltinServer();
    if (!builtinServer) {
      return Error::New("invalid lspServerPath provided, unable to init java provider");
    }
    s.lspServerPath = *builtinServer;
    clientLog.info("starting the built-in analysis server", "path", s.lspServerPath);
  } else {
    clientLog.info("starting the language server", "path", s.lspServerPath);
  }
  provider::InitConfig builtin;
  builtin.Location = config.Location;
  builtin.DependencyPath = config.DependencyPath;

  LaunchSettings launch;
  launch.lspServerPath = s.lspServerPath;
  launch.workspace = s.workspace;
  launch.jvmMaxMem = s.jvmMaxMem;
  launch.mavenInsecure = s.mavenInsecure;
  if (!trustStore.path.empty())
    launch.trustStoreArgs = bldtool::MavenTrustStoreArgs(trustStore.path);
  launch.proxy = config.Proxy;
  launch.onWorkspaceReady = [steps] { steps->Step("import", 1, 1); };
  steps->Step("language-server", 0, 1);
  auto ls = launchLanguageServer(ctx, clientLog, launch);
  if (!ls.ok()) return ls.error();

  client->rpc = ls->rpc;
  client->bundles = s.bundles;
  client->workspace = s.workspace;
  client->globalSettings = globalSettings;
  client->process = ls->process;
  client->workspaceReady = ls->workspaceReady;

  Error handshake = client->initialization(ctx);
  if (!handshake) startLogFollower(s.workspace, clientLog);
  if (Error err = ls->process->startError()) return err;
  if (handshake || ls->process->exited().raised()) {
    // No session, or no process behind it: say so now, with what the server printed last
    // ("Error occurred during initialization of VM"), instead of registering a dead client.
    jdtlsProcess& p = *ls->process;
    if (!p.exited().waitFor(kOutputGrace)) p.kill();
    (void)p.finished().waitFor(kKillWait + kOutputGrace);
    std::string report = p.endReport();
    Error cause = handshake ? handshake : Error::New("language server ended after initialize");
    Error err = Error::WithText(
        "language server is not running: " + cause.message() + (report.empty() ? "" : "; " + report),
        cause);
    clientLog.error(err, "unable to init java provider");
    return err;
  }
  steps->Step("language-server", 1, 1);
  steps->Step("import", 0, 1);
  return InitResult{client, builtin};
}

}  // namespace jprov::java
