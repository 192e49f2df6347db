#include "java/ls_process.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <utility>

#include <re2/re2.h>

#include "bldtool/maven.h"
#include "core/env.h"
#include "core/format.h"
#include "core/fs.h"
#include "java/progress_handler.h"
#include "jsonrpc2/stream.h"
#include "lsp/base/handlers.h"
#include "lsp/base/std_dialer.h"
#include "core/mutex.h"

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

// A child's output stream as the reading half of a JSON-RPC stream. A child whose output does
// not begin with a message header prints text there instead (a JVM that cannot start: "Error
// occurred during initialization of VM"): that output also goes to the child's output tail,
// while the messages of a working server do not. The end of the stream raises ended.
class childReader final : public jsonrpc2::ReadCloser {
 public:
  childReader(std::shared_ptr<core::ChildStream> s, std::shared_ptr<outputTail> tail,
              std::shared_ptr<core::Signal> ended)
      : s_(std::move(s)), tail_(std::move(tail)), ended_(std::move(ended)) {}
  jsonrpc2::IOResult Read(char* buf, size_t size) override {
    auto r = s_->read(buf, size);
    if (!r.ok()) {
      ended_->raise();
      return {0, r.error()};
    }
    if (r.value() == 0 && size > 0) {
      ended_->raise();
      return {0, jsonrpc2::ErrEOF()};
    }
    std::string_view got(buf, r.value());
    if (seen_.size() < kHeader.size()) {
      seen_.append(got.substr(0, kHeader.size() - seen_.size()));
      if (!kHeader.starts_with(seen_)) text_ = true;
    }
    if (text_) tail_->append(got);
    return {r.value(), Error()};
  }
  Error Close() override { return s_->close(); }

 private:
  static constexpr std::string_view kHeader = "Content-Length:";
  std::shared_ptr<core::ChildStream> s_;
  std::shared_ptr<outputTail> tail_;
  std::shared_ptr<core::Signal> ended_;
  std::string seen_;   // the first bytes read (up to the header's length)
  bool text_ = false;  // the output is text, not messages
};

// How long a child that has ended may take to let its output be read to the end (a grandchild
// that keeps the pipes open is not waited for longer).
constexpr auto kDrainGrace = std::chrono::seconds(2);
constexpr size_t kMaxTailLine = 400;

// line as valid UTF-8 without control characters (tab kept): bad bytes become U+FFFD.
std::string printable(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != 0x7f) out.push_back(static_cast<char>(c));
      else if (c == '\t') out.push_back(' ');
      ++i;
      continue;
    }
    size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    if (len == 0 || c > 0xf4 || i + len > line.size() ||
        !core::ValidUTF8(line.substr(i, len))) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(line.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

void outputTail::append(std::string_view data) {
  core::MutexLock lk(m_);
  if (data.size() >= kKeep) {
    buf_.assign(data.substr(data.size() - kKeep));
    truncated_ = true;
    return;
  }
  buf_.append(data);
  if (buf_.size() > kKeep) {
    buf_.erase(0, buf_.size() - kKeep);
    truncated_ = true;
  }
}

std::string outputTail::lastLines(size_t maxLines) const {
  std::string text;
  bool truncated;
  {
    core::MutexLock lk(m_);
    text = buf_;
    truncated = truncated_;
  }
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  bool first = true;
  while (!rest.empty()) {
    size_t end = rest.find_first_of("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The first line of a buffer that lost its beginning is a fragment.
    if (first && truncated) {
      first = false;
      continue;
    }
    first = false;
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    lines.push_back(line);
  }
  size_t from = lines.size() > maxLines ? lines.size() - maxLines : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    bool cut = line.size() > kMaxTailLine;
    if (cut) line = line.substr(0, kMaxTailLine);
    if (!out.empty()) out += '\n';
    out += printable(line);
    if (cut) out += "...";
  }
  return out;
}

std::string initialHeapArg(const std::string& jvmMaxMem) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  // A JVM size: digits and an optional unit (k, m, g, t in either case); bytes without one.
  size_t digits = 0;
  while (digits < jvmMaxMem.size() && jvmMaxMem[digits] >= '0' && jvmMaxMem[digits] <= '9')
    ++digits;
  if (digits == 0 || digits > 18 || jvmMaxMem.size() > digits + 1) return "-Xms1g";
  uint64_t value = std::stoull(jvmMaxMem.substr(0, digits));
  uint64_t unit = 1;
  if (jvmMaxMem.size() == digits + 1) {
    switch (jvmMaxMem.back()) {
      case 'k': case 'K': unit = uint64_t{1} << 10; break;
      case 'm': case 'M': unit = uint64_t{1} << 20; break;
      case 'g': case 'G': unit = kGiB; break;
      case 't': case 'T': unit = uint64_t{1} << 40; break;
      default: return "-Xms1g";
    }
  }
  if (value < kGiB / unit) return "-Xms" + jvmMaxMem;
  return "-Xms1g";
}

namespace {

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
      initialHeapArg(s.jvmMaxMem),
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
      log_(std::move(log)) {
  auto [exitedCtx, exitedCancel] = core::WithCancel(core::Context::Background());
  exitedCtx_ = exitedCtx;
  exitedCancel_ = exitedCancel;
}

Error jdtlsProcess::exitError() const {
  core::MutexLock lk(exitMu_);
  return exitErr_;
}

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
  auto errPipe = cmd.stderrPipe();
  if (!errPipe.ok()) {
    cancel();
    return errPipe.error();
  }
  // The supervision task closes the pipes once the output has been read to its end.
  cmd.keepStreamsAfterWait = true;
  std::shared_ptr<jdtlsProcess> p(new jdtlsProcess(std::move(cmd), childCtx, cancel, log));
  p->stdinPipe = std::move(in).value();
  p->stdoutPipe = std::move(out).value();
  p->stderrPipe_ = std::move(errPipe).value();
  p->startCounter_.add(1);
  p->supervisor_ = std::thread([raw = p.get()] { raw->supervise(); });
  (void)p->startCounter_.wait(core::Context::Background());
  return p;
}

jdtlsProcess::~jdtlsProcess() {
  cancel_();
  if (supervisor_.joinable()) supervisor_.join();
  if (waiter_.joinable()) waiter_.join();
  if (stderrReader_.joinable()) stderrReader_.join();
}

void jdtlsProcess::closePipes() {
  (void)stdinPipe->close();
  (void)stdoutPipe->close();
  (void)stderrPipe_->close();
}

void jdtlsProcess::supervise() {
  if (Error err = cmd_.start()) {
    startErr_ = err;
    cancel_();
    exitedCancel_();
    log_.error(err, "unable to start lsp command");
    finished_.raise();
    startCounter_.done();
    return;
  }
  pid_.store(cmd_.pid());
  waiter_ = std::thread([this] { waitForExit(); });
  stderrReader_ = std::thread([this] { readStderr(); });
  startCounter_.done();

  std::optional<Error> result = waitResult_.recv(ctx_);
  // A cancellation kills the child, so the waiter may deliver that exit before this task sees
  // the cancellation: whether the context has ended decides, not which arrived first.
  if (ctx_.done()) {
    log_.info("language server context cancelled, closing pipes");
    closePipes();
    (void)exited_.wait(core::Context::Background());
    finished_.raise();
    return;
  }
  if (*result) log_.error(*result, "language server process terminated");
  log_.info("language server stopped");
  // What the child wrote just before it ended may still be in the pipes: let the readers take
  // it (the connection's reader only when one was attached), then close them.
  auto [drainCtx, cancelDrain] = core::WithTimeout(ctx_, kDrainGrace);
  if (stdoutReaderAttached_.load()) (void)stdoutEnded_->wait(drainCtx);
  (void)stderrEnded_.wait(drainCtx);
  cancelDrain();
  closePipes();
  finished_.raise();
}

std::string jdtlsProcess::endReport() const {
  std::string out;
  if (exited_.raised()) {
    Error how = exitError();
    out = "it ended with " + (how ? how.message() : std::string("exit status 0"));
  }
  std::string last = lastOutput();
  if (!last.empty()) {
    if (!out.empty()) out += "; ";
    out += "its last output:\n" + last;
  }
  return out;
}

void jdtlsProcess::waitForExit() {
  core::RunResult r = cmd_.wait();
  {
    core::MutexLock lk(exitMu_);
    exitErr_ = r.error;
  }
  // Everything that tells of the exit is in place before the supervisor hears of it, so that
  // once finished() is raised the end report and the exited context agree.
  exited_.raise();
  exitedCancel_();
  (void)waitResult_.trySend(r.error);
}

void jdtlsProcess::readStderr() {
  char buf[4096];
  for (;;) {
    auto r = stderrPipe_->read(buf, sizeof buf);
    if (!r.ok() || r.value() == 0) break;
    tail_->append(std::string_view(buf, r.value()));
  }
  stderrEnded_.raise();
}

std::shared_ptr<core::Signal> jdtlsProcess::attachStdoutReader() {
  stdoutReaderAttached_.store(true);
  return stdoutEnded_;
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
  auto dialer = lsp::base::StdDialer::New(
      std::make_shared<childWriter>(ls.process->stdinPipe),
      std::make_shared<childReader>(ls.process->stdoutPipe, ls.process->tail(),
                                    ls.process->attachStdoutReader()));
  auto progress =
      std::make_shared<jdtlsProgressHandler>(log, ls.workspaceReady, settings.onWorkspaceReady);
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
