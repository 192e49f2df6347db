#include "java/ls_process.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include <re2/re2.h>

#include "bldtool/maven.h"
#include "core/env.h"
#include "core/fs.h"
#include "java/progress_handler.h"
#include "jsonrpc2/stream.h"
#include "lsp/base/handlers.h"
#include "lsp/base/std_dialer.h"

namespace jprov::java {

using core::Error;
using core::Result;

namespace {

#if defined(__APPLE__)
constexpr const char* kConfigDir = "config_mac";
#else
constexpr const char* kConfigDir = "config_linux";
#endif

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A child's output stream as the reading half of a JSON-RPC stream.
class childReader final : public jsonrpc2::ReadCloser {
 public:
  explicit childReader(std::shared_ptr<core::ChildStream> s) : s_(std::move(s)) {}
  jsonrpc2::IOResult Read(char* buf, size_t size) override {
    auto r = s_->read(buf, size);
    if (!r.ok()) return {0, r.error()};
    if (r.value() == 0 && size > 0) return {0, jsonrpc2::ErrEOF()};
    return {r.value(), Error()};
  }
  Error Close() override { return s_->close(); }

 private:
  std::shared_ptr<core::ChildStream> s_;
};

// A child's input stream as the writing half of a JSON-RPC stream.
class childWriter final : public jsonrpc2::WriteCloser {
 public:
  explicit childWriter(std::shared_ptr<core::ChildStream> s) : s_(std::move(s)) {}
  jsonrpc2::IOResult Write(std::string_view data) override {
    Error err = s_->write(data);
    return {err ? 0 : data.size(), err};
  }
  Error Close() override { return s_->close(); }

 private:
  std::shared_ptr<core::ChildStream> s_;
};

}  // namespace

Result<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return core::CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return Error::New("getwd: " + core::ErrnoText(errno));
  }
  return core::JoinPath({buf, path});
}

Result<std::string> getJavaExecutable(const core::Context& ctx, bool validate) {
  std::string java = "java";
  if (auto home = core::LookupEnv("JAVA_HOME")) {
    std::string candidate = core::JoinPath({*home, "bin", "java"});
    if (fileExists(candidate)) java = candidate;
  }
  if (!validate) return java;

  core::Command cmd(java, {"-version"});
  cmd.context = ctx;
  core::RunResult run = cmd.combinedOutput();
  if (!run.ok()) return Error::Wrap(run.error, "failed to run " + java + " -version");

  // "_" may follow the major version besides digits and points (the old form 1.8.0_292), so such
  // a Java is named too old rather than unknown.
  static const RE2 kVersion(R"re(version\s"(\d+)[._\d]*")re");
  std::string major;
  if (!RE2::PartialMatch(run.output, kVersion, &major)) {
    return Error::New("could not determine Java version");
  }
  // Digits only: compared by value, leading zeros aside.
  major.erase(0, std::min(major.find_first_not_of('0'), major.size()));
  bool atLeast17 = major.size() > 2 || (major.size() == 2 && major >= "17");
  if (!atLeast17) return Error::New("jdtls requires at least Java 17");
  return java;
}

Result<std::string> findEquinoxLauncher(const std::string& baseDir) {
  const std::string plugins = core::JoinPath({baseDir, "plugins"});
  DIR* dir = ::opendir(plugins.c_str());
  if (dir == nullptr) {
    return Error::Wrap(core::PathError("open", plugins, errno), "failed to read plugins directory");
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  constexpr std::string_view kPrefix = "org.eclipse.equinox.launcher_";
  constexpr std::string_view kSuffix = ".jar";
  for (const auto& name : names) {
    if (name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
        name.ends_with(kSuffix)) {
      return core::JoinPath({plugins, name});
    }
  }
  return Error::New("cannot find equinox launcher");
}

void setProxyEnvironment(const provider::Proxy& proxy) {
  if (!proxy.HTTPProxy.empty()) core::Setenv("http_proxy", proxy.HTTPProxy);
  if (!proxy.HTTPSProxy.empty()) core::Setenv("https_proxy", proxy.HTTPSProxy);
  if (!proxy.NoProxy.empty()) core::Setenv("no_proxy", proxy.NoProxy);
}

Result<LaunchCommand> buildLaunchCommand(const core::Context& ctx, const LaunchSettings& s) {
  auto base = absolutePath(core::DirName(core::DirName(s.lspServerPath)));
  if (!base.ok()) {
    return Error::WithText("failed finding jdtls base path - " + base.error().message(),
                           base.error());
  }
  const std::string configDir = core::JoinPath({*base, kConfigDir});
  auto launcher = findEquinoxLauncher(*base);
  if (!launcher.ok()) {
    return Error::WithText("failed to find equinox launcher - " + launcher.error().message(),
                           launcher.error());
  }
  auto java = getJavaExecutable(ctx, true);
  if (!java.ok()) return Error::New("failed getting java executable - " + java.error().message());

  LaunchCommand cmd;
  cmd.executable = *java;
  cmd.args = {
      "-Declipse.application=org.eclipse.jdt.ls.core.id1",
      "-Dosgi.bundles.defaultStartLevel=4",
      "-Declipse.product=org.eclipse.jdt.ls.core.product",
      "-Dosgi.checkConfiguration=true",
      "-Dosgi.sharedConfiguration.area=" + configDir,
      "-Dosgi.sharedConfiguration.area.readOnly=true",
      "-Dosgi.configuration.cascaded=true",
      "-Xms1g",
      "-XX:MaxRAMPercentage=70.0",
      "--add-modules=ALL-SYSTEM",
      "--add-opens",
      "java.base/java.util=ALL-UNNAMED",
      "--add-opens",
      "java.base/java.lang=ALL-UNNAMED",
      "-Djava.net.useSystemProxies=true",
  };
  if (s.mavenInsecure) {
    auto insecure = bldtool::MavenInsecureArgs();
    cmd.args.insert(cmd.args.end(), insecure.begin(), insecure.end());
  }
  cmd.args.insert(cmd.args.end(), s.trustStoreArgs.begin(), s.trustStoreArgs.end());
  if (!s.jvmMaxMem.empty()) cmd.args.push_back("-Xmx" + s.jvmMaxMem);
  cmd.args.insert(cmd.args.end(),
                  {"-jar", *launcher, "-configuration", "./", "-data", s.workspace});
  return cmd;
}

// ---- jdtlsProcess ----------------------------------------------------------------------------

jdtlsProcess::jdtlsProcess(core::Command cmd, core::Context ctx, core::CancelFunc cancel,
                           core::Logger log)
    : cmd_(std::move(cmd)),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      log_(std::move(log)) {}

Result<std::shared_ptr<jdtlsProcess>> jdtlsProcess::Start(const core::Context& ctx,
                                                          const core::Logger& log,
                                                          const LaunchCommand& command) {
  auto [childCtx, cancel] = core::WithCancel(ctx);
  core::Command cmd(command.executable, command.args);
  cmd.context = childCtx;
  auto in = cmd.stdinPipe();
  if (!in.ok()) {
    cancel();
    return in.error();
  }
  auto out = cmd.stdoutPipe();
  if (!out.ok()) {
    cancel();
    return out.error();
  }
  std::shared_ptr<jdtlsProcess> p(new jdtlsProcess(std::move(cmd), childCtx, cancel, log));
  p->stdinPipe = std::move(in).value();
  p->stdoutPipe = std::move(out).value();
  p->startCounter_.add(1);
  p->supervisor_ = std::thread([raw = p.get()] { raw->supervise(); });
  (void)p->startCounter_.wait(core::Context::Background());
  return p;
}

jdtlsProcess::~jdtlsProcess() {
  cancel_();
  if (supervisor_.joinable()) supervisor_.join();
  if (waiter_.joinable()) waiter_.join();
}

void jdtlsProcess::supervise() {
  if (Error err = cmd_.start()) {
    startErr_ = err;
    cancel_();
    log_.error(err, "unable to start lsp command");
    startCounter_.done();
    return;
  }
  pid_.store(cmd_.pid());
  waiter_ = std::thread([this] { waitForExit(); });
  startCounter_.done();

  std::optional<Error> result = waitResult_.recv(ctx_);
  if (!result) {
    log_.info("language server context cancelled, closing pipes");
    (void)stdinPipe->close();
    (void)stdoutPipe->close();
    (void)exited_.wait(core::Context::Background());
    return;
  }
  if (*result) log_.error(*result, "language server process terminated");
  log_.info("language server stopped");
}

void jdtlsProcess::waitForExit() {
  core::RunResult r = cmd_.wait();
  (void)waitResult_.trySend(r.error);
  exited_.raise();
}

// ---- launch ----------------------------------------------------------------------------------

Result<LanguageServer> launchLanguageServer(const core::Context& ctx, const core::Logger& log,
                                            const LaunchSettings& settings) {
  if (settings.proxy) setProxyEnvironment(*settings.proxy);
  auto command = buildLaunchCommand(ctx, settings);
  if (!command.ok()) return command.error();
  auto process = jdtlsProcess::Start(ctx, log, *command);
  if (!process.ok()) return process.error();

  LanguageServer ls;
  ls.process = std::move(process).value();
  ls.workspaceReady = std::make_shared<core::Signal>();
  auto dialer = lsp::base::StdDialer::New(std::make_shared<childWriter>(ls.process->stdinPipe),
                                          std::make_shared<childReader>(ls.process->stdoutPipe));
  auto progress = std::make_shared<jdtlsProgressHandler>(log, ls.workspaceReady);
  jsonrpc2::ConnectionOptions opts;
  opts.handler =
      std::make_shared<lsp::base::ChainHandler>(std::vector<std::shared_ptr<jsonrpc2::Handler>>{
          std::make_shared<lsp::base::DefaultHandler>(), progress});
  opts.logger = log;
  auto conn = jsonrpc2::Dial(ctx, *dialer, opts);
  if (!conn.ok()) {
    log.error(conn.error(), "unable to connect over new package");
    return conn.error();
  }
  ls.rpc = std::move(conn).value();
  return ls;
}

}  // namespace jprov::java
