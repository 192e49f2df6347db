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

const provider::Value* Setting(const provider::InitConfig& config, const char* key) {
  if (!config.provider_specific_config) return nullptr;
  auto it = config.provider_specific_config->find(key);
  return it == config.provider_specific_config->end() ? nullptr : &it->second;
}

std::optional<std::string> TextSetting(const provider::InitConfig& config, const char* key) {
  const provider::Value* v = Setting(config, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Every piece between commas, empty ones included ("" is one empty piece).
std::vector<std::string> SplitAtCommas(std::string_view s) {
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
class OwnedDir {
 public:
  explicit OwnedDir(std::string path) : path_(std::move(path)) {}
  ~OwnedDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  OwnedDir(const OwnedDir&) = delete;
  OwnedDir& operator=(const OwnedDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A new client whose deletion also releases dir (none: nothing more).
std::shared_ptr<JavaServiceClient> NewClient(std::shared_ptr<OwnedDir> dir) {
  if (!dir) return std::make_shared<JavaServiceClient>();
  return std::shared_ptr<JavaServiceClient>(new JavaServiceClient(),
                                            [dir = std::move(dir)](JavaServiceClient* c) mutable {
                                              delete c;
                                              dir.reset();
                                            });
}

// The Gradle build tool, when tool is one; null otherwise.
bldtool::GradleBuildTool* AsGradle(bldtool::BuildTool& tool) {
  return dynamic_cast<bldtool::GradleBuildTool*>(&tool);
}

struct TrustStoreResult {
  std::shared_ptr<OwnedDir> dir;  // null: no store built
  std::string path;
};

// The trust store of step "mavenCaFile": none when the bundle is missing or empty.
core::Result<TrustStoreResult> BuildTrustStoreFor(const std::string& ca_file,
                                                  const core::Logger& log) {
  struct stat st;
  bool missing = false;
  if (::stat(ca_file.c_str(), &st) != 0) {
    int errnum = errno;
    if (errnum != ENOENT) {
      return Error::Wrap(core::PathError("stat", ca_file, errnum),
                         "failed inspecting CA bundle " + ca_file);
    }
    missing = true;
  }
  if (missing || st.st_size == 0) {
    log.V(5).Info("no custom Maven CA bundle provided; skipping truststore build", "caCert",
                  ca_file);
    return TrustStoreResult{};
  }
  log.Info("building Maven/JDTLS truststore from custom CA bundle", "caCert", ca_file);
  // Named after this process, so that a later provider can tell whether its owner still runs.
  auto dir = core::MkdirTemp(core::TempDir(), TrustStoreDirPattern());
  if (!dir.Ok()) return Error::Wrap(dir.Error(), "failed creating truststore directory");
  TrustStoreResult out;
  out.dir = std::make_shared<OwnedDir>(dir.Value());
  auto path = bldtool::BuildTrustStore(ca_file, dir.Value(), log);
  if (!path.Ok()) {
    return Error::Wrap(path.Error(), "failed building truststore from CA bundle " + ca_file);
  }
  out.path = std::move(path).Value();
  return out;
}

}  // namespace

InitSettings ReadInitSettings(const provider::InitConfig& config) {
  InitSettings s;
  auto text = [&](const char* key) { return TextSetting(config, key).value_or(""); };
  s.encoding = text("encoding");
  s.bundles = SplitAtCommas(text("bundles"));
  s.workspace = text("workspace");
  s.maven_settings_file = text("mavenSettingsFile");
  s.maven_cache_dir = text("mavenCacheDir");
  const provider::Value* insecure = Setting(config, "mavenInsecure");
  s.maven_insecure = insecure && insecure->is_boolean() && insecure->get<bool>();
  s.maven_ca_file = text("mavenCaFile");
  s.lsp_server_path = text("lspServerPath");
  s.fern_flower_path = TextSetting(config, "fernFlowerPath").value_or(kDefaultFernFlowerPath);
  s.gradle_sources_task_file = text("gradleSourcesTaskFile");
  s.maven_index_path = TextSetting(config, "mavenIndexPath");
  s.dep_open_source_labels_file = text("depOpenSourceLabelsFile");
  s.jvm_max_mem = text("jvmMaxMem");
  return s;
}

core::Result<core::Clock::duration> ParseRuleQueryTimeout(const provider::InitConfig& config) {
  const provider::Value* v = Setting(config, kRuleQueryTimeoutKey);
  if (!v || v->is_null()) return core::Clock::duration::zero();
  if (!v->is_string()) {
    return Error::New(std::string("providerSpecificConfig.") + kRuleQueryTimeoutKey +
                      " must be a string, e.g. '15m'");
  }
  std::string text(core::TrimSpace(v->get_ref<const std::string&>()));
  if (text.empty()) return core::Clock::duration::zero();
  auto d = core::ParseDuration(text);
  if (!d.Ok()) {
    return Error::Wrap(d.Error(),
                       std::string("error parsing rule timeout ") + kRuleQueryTimeoutKey);
  }
  return std::chrono::duration_cast<core::Clock::duration>(d.Value());
}

core::Result<provider::BaseClient::InitResult> JavaProvider::Init(
    const core::Context& ctx, const core::Logger& log, const provider::InitConfig& init_config) {
  provider::InitConfig config = init_config;
  std::string mode = config.analysis_mode.empty() ? provider::kFullAnalysisMode : config.analysis_mode;
  if (mode != provider::kFullAnalysisMode && mode != provider::kSourceOnlyAnalysisMode) {
    return Error::New("invalid Analysis Mode");
  }
  config.analysis_mode = mode;
  InitSettings s = ReadInitSettings(config);
  SetEncoding(s.encoding);
  core::Logger client_log =
      log.With("provider", "java").With("analysis-mode", mode).With("project", config.location);

  // The Maven global settings file carries the local repository and the proxies.
  std::string global_settings;
  bool proxied =
      config.proxy && (!config.proxy->http_proxy.empty() || !config.proxy->https_proxy.empty());
  if (!s.maven_cache_dir.empty() || proxied) {
    if (!s.maven_cache_dir.empty()) {
      client_log.Info("using custom Maven local repository", "m2", s.maven_cache_dir);
    }
    if (config.proxy) {
      client_log.Info("proxy config received", "httpProxy", RedactProxyUrl(config.proxy->http_proxy),
                     "httpsProxy", RedactProxyUrl(config.proxy->https_proxy), "noProxy",
                     config.proxy->no_proxy);
    }
    auto path = BuildSettingsFile(s.maven_cache_dir, config.proxy);
    if (!path.Ok()) return path.Error();
    global_settings = std::move(path).Value();
    client_log.Info("generated Maven global settings file", "path", global_settings);
  }

  if (s.maven_insecure) client_log.Info("maven insecure setting enabled");

  TrustStoreResult trust_store;
  if (!s.maven_ca_file.empty()) {
    auto built = BuildTrustStoreFor(s.maven_ca_file, client_log);
    if (!built.Ok()) return built.Error();
    trust_store = std::move(built).Value();
  }

  if (!s.maven_index_path) {
    client_log.Info("unable to find the maven index path in the provider specific config");
  }

  // Settings and prerequisites before any long work (download, Maven, Gradle, decompiling).
  auto labeler = dependency::labels::GetOpenSourceLabeler(
      config.provider_specific_config.value_or(provider::AnyMap{}), client_log);
  if (!labeler.Ok()) {
    client_log.Error(labeler.Error(),
                    "failed to initialize dep labels lookup for open source packages");
    return labeler.Error();
  }
  auto rule_query_timeout = ParseRuleQueryTimeout(config);
  if (!rule_query_timeout.Ok()) return rule_query_timeout.Error();
  {
    PrerequisiteInput need;
    need.location = config.location;
    need.dependency_path = config.dependency_path;
    need.mode = mode;
    need.language_server_given = config.rpc != nullptr;
    need.lsp_server_path = s.lsp_server_path;
    need.fern_flower_path = TextSetting(config, "fernFlowerPath");
    need.default_decompiler = kDefaultFernFlowerPath;
    need.builtin_decompiler = dependency::BuiltinDecompilerPath();
    if (s.lsp_server_path.empty() && !config.rpc) need.builtin_server = FindBuiltinServer();
    if (Error err = CheckPrerequisites(need)) {
      client_log.Error(err, "unable to init java provider");
      return err;
    }
  }

  // Each step of the preparation on the progress stream.
  std::shared_ptr<progress::Collector> events;
  {
    core::MutexLock lk(progress_mutex_);
    events = prepare_events_;
  }
  auto steps = std::make_shared<PrepareReporter>(events, config.location);

  // The child context serves the download only.
  {
    auto [downloadCtx, cancelDownload] = core::WithCancel(ctx);
    if (config.location.size() >= 6 && config.location.compare(0, 6, "mvn://") == 0) {
      bldtool::MavenDownloader downloader(config.location, s.maven_settings_file, s.maven_insecure,
                                          trust_store.path, client_log);
      steps->Step("download", 0, 1);
      auto downloaded = downloader.Download(downloadCtx);
      steps->Step("download", 1, 1);
      if (!downloaded.Ok()) {
        cancelDownload();
        return downloaded.Error();
      }
      config.location = std::move(downloaded).Value();
    }
    cancelDownload();
  }

  bldtool::BuildToolConfig tool_config;
  tool_config.config = config;
  tool_config.maven_settings_file = s.maven_settings_file;
  tool_config.maven_global_settings_file = global_settings;
  tool_config.maven_insecure = s.maven_insecure;
  tool_config.maven_trust_store = trust_store.path;
  tool_config.maven_index_path = s.maven_index_path.value_or("");
  tool_config.labeler = labeler.Value();
  tool_config.gradle_sources_task_file = s.gradle_sources_task_file;
  tool_config.progress = [steps](const std::string& step, int64_t current, int64_t total) {
    steps->Step(step, current, total);
  };
  std::shared_ptr<bldtool::BuildTool> build_tool = bldtool::GetBuildTool(client_log, tool_config, ctx);
  if (!build_tool) return Error::New("unable to get build tool");

  client_log.Info("Pre-resolving Gradle dependencies to cache for JDTLS");
  bldtool::GradleBuildTool* gradle = AsGradle(*build_tool);
  if (gradle) {
    if (Error err = gradle->ResolveDependenciesToCache(ctx)) {
      client_log.Error(err, "failed to pre-resolve Gradle dependencies, analysis may be incomplete");
    }
  }

  if (build_tool->ShouldResolve() || mode == provider::kFullAnalysisMode) {
    client_log.Info("Resolving project", "location", config.location);
    // Without "fernFlowerPath", the default jar when it exists, else the built-in decompiler.
    const auto decompiler = dependency::ChooseDecompiler(TextSetting(config, "fernFlowerPath"),
                                                         kDefaultFernFlowerPath, client_log);
    if (build_tool->ShouldResolve() && !decompiler.exists) {
      // An archive is nothing but decompiling: fail now, naming what is missing.
      return Error::New("no decompiler to run: " + decompiler.path +
                        (decompiler.kind == "configured"
                             ? " (\"fernFlowerPath\") does not exist"
                             : " does not exist and the built-in decompiler is not installed; "
                               "set \"fernFlowerPath\" to a decompiler jar"));
    }
    auto resolver = build_tool->GetResolver(decompiler.path);
    if (!resolver.Ok()) {
      client_log.Error(resolver.Error(), "unable to resolve");
      return resolver.Error();
    }
    const bool archive = build_tool->ShouldResolve();
    steps->Step(archive ? "explode" : "resolve-sources", 0, archive ? 0 : 1);
    auto resolved = resolver.Value()->ResolveSources(ctx);
    if (!archive) steps->Step("resolve-sources", 1, 1);
    if (resolved.Ok()) {
      config.location = resolved->sources_location;
      config.dependency_path = resolved->dependency_location;
    } else if (build_tool->ShouldResolve()) {
      // An archive that could not be turned into a project leaves nothing to analyse: say why
      // now rather than answer every later query with nothing.
      client_log.Error(resolved.Error(), "unable to resolve sources");
      return Error::Wrap(resolved.Error(), "unable to resolve sources of " + config.location);
    } else {
      // The resolver has no paths to offer then; the project as it was is still the best
      // place to analyse, so it stays.
      client_log.Error(resolved.Error(), "unable to resolve sources, continuing...");
    }
  }

  // Fields that both modes share.
  auto client = NewClient(trust_store.dir);
  client->config = config;
  client->log = client_log;
  client->included_paths = provider::GetIncludedPathsFromConfig(false, config);
  client->build_tool = build_tool;
  client->gradle_build_tool = gradle != nullptr;
  client->mvn_index_path = s.dep_open_source_labels_file;
  client->mvn_settings_file = s.maven_settings_file;
  client->rule_query_timeout = rule_query_timeout.Value();

  if (config.rpc) {
    // The host already connected the language server: no process, no handshake, ready now.
    client->rpc = config.rpc;
    client->workspace_ready = std::make_shared<core::Signal>();
    client->workspace_ready->Raise();
    steps->Step("import", 1, 1);
    return InitResult{client, provider::InitConfig{}};
  }

  const bool use_builtin = s.lsp_server_path.empty();
  if (use_builtin) {
    // No language server named: the built-in analysis server, when this installation has one.
    auto builtin_server = FindBuiltinServer();
    if (!builtin_server) {
      return Error::New("invalid lspServerPath provided, unable to init java provider");
    }
    s.lsp_server_path = *builtin_server;
    client_log.Info("starting the built-in analysis server", "path", s.lsp_server_path);
  } else {
    client_log.Info("starting the language server", "path", s.lsp_server_path);
  }
  provider::InitConfig builtin;
  builtin.location = config.location;
  builtin.dependency_path = config.dependency_path;

  LaunchSettings launch;
  launch.lsp_server_path = s.lsp_server_path;
  launch.workspace = s.workspace;
  launch.jvm_max_mem = s.jvm_max_mem;
  launch.maven_insecure = s.maven_insecure;
  launch.builtin_server = use_builtin;
  if (!trust_store.path.empty())
    launch.trust_store_args = bldtool::MavenTrustStoreArgs(trust_store.path);
  launch.proxy = config.proxy;
  launch.on_workspace_ready = [steps] { steps->Step("import", 1, 1); };
  steps->Step("language-server", 0, 1);
  auto ls = LaunchLanguageServer(ctx, client_log, launch);
  if (!ls.Ok()) return ls.Error();

  client->rpc = ls->rpc;
  client->bundles = s.bundles;
  client->workspace = s.workspace;
  client->global_settings = global_settings;
  client->process = ls->process;
  client->workspace_ready = ls->workspace_ready;

  Error handshake = client->Initialization(ctx);
  if (!handshake) StartLogFollower(s.workspace, client_log);
  if (Error err = ls->process->StartError()) return err;
  if (handshake || ls->process->Exited().Raised()) {
    // No session, or no process behind it: say so now, with what the server printed last
    // ("Error occurred during initialization of VM"), instead of registering a dead client.
    JdtlsProcess& p = *ls->process;
    if (!p.Exited().WaitFor(kOutputGrace)) p.Kill();
    (void)p.Finished().WaitFor(kKillWait + kOutputGrace);
    std::string report = p.EndReport();
    Error cause = handshake ? handshake : Error::New("language server ended after initialize");
    Error err = Error::WithText(
        "language server is not running: " + cause.Message() + (report.empty() ? "" : "; " + report),
        cause);
    client_log.Error(err, "unable to init java provider");
    return err;
  }
  steps->Step("language-server", 1, 1);
  steps->Step("import", 0, 1);
  return InitResult{client, builtin};
}

}  // namespace jprov::java
