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

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A child's output stream as the reading half of a JSON-RPC stream. A child whose output does
// not begin with a message header prints text there instead (a JVM that cannot start: "Error
// occurred during initialization of VM"): that output also goes to the child's output tail,
// while the messages of a working server do not. The end of the stream raises ended.
class ChildReader final : public jsonrpc2::ReadCloser {
 public:
  ChildReader(std::shared_ptr<core::ChildStream> s, std::shared_ptr<OutputTail> tail,
              std::shared_ptr<core::Signal> ended)
      : s_(std::move(s)), tail_(std::move(tail)), ended_(std::move(ended)) {}
  jsonrpc2::IOResult Read(char* buf, size_t size) override {
    auto r = s_->Read(buf, size);
    if (!r.Ok()) {
      ended_->Raise();
      return {0, r.Error()};
    }
    if (r.Value() == 0 && size > 0) {
      ended_->Raise();
      return {0, jsonrpc2::ErrEOF()};
    }
    std::string_view got(buf, r.Value());
    if (seen_.size() < kHeader.size()) {
      seen_.append(got.substr(0, kHeader.size() - seen_.size()));
      if (!kHeader.starts_with(seen_)) text_ = true;
    }
    if (text_) tail_->Append(got);
    return {r.Value(), Error()};
  }
  Error Close() override { return s_->Close(); }

 private:
  static constexpr std::string_view kHeader = "Content-Length:";
  std::shared_ptr<core::ChildStream> s_;
  std::shared_ptr<OutputTail> tail_;
  std::shared_ptr<core::Signal> ended_;
  std::string seen_;   // the first bytes read (up to the header's length)
  bool text_ = false;  // the output is text, not messages
};

// How long a child that has ended may take to let its output be read to the end (a grandchild
// that keeps the pipes open is not waited for longer).
constexpr auto kDrainGrace = std::chrono::seconds(2);
constexpr size_t kMaxTailLine = 400;

// line as valid UTF-8 without control characters (tab kept): bad bytes become U+FFFD.
std::string Printable(std::string_view line) {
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

void OutputTail::Append(std::string_view data) {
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

std::string OutputTail::LastLines(size_t max_lines) const {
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
  size_t from = lines.size() > max_lines ? lines.size() - max_lines : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    bool cut = line.size() > kMaxTailLine;
    if (cut) line = line.substr(0, kMaxTailLine);
    if (!out.empty()) out += '\n';
    out += Printable(line);
    if (cut) out += "...";
  }
  return out;
}

std::string InitialHeapArg(const std::string& jvm_max_mem) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  // A JVM size: digits and an optional unit (k, m, g, t in either case); bytes without one.
  size_t digits = 0;
  while (digits < jvm_max_mem.size() && jvm_max_mem[digits] >= '0' && jvm_max_mem[digits] <= '9')
    ++digits;
  if (digits == 0 || digits > 18 || jvm_max_mem.size() > digits + 1) return "-Xms1g";
  uint64_t value = std::stoull(jvm_max_mem.substr(0, digits));
  uint64_t unit = 1;
  if (jvm_max_mem.size() == digits + 1) {
    switch (jvm_max_mem.back()) {
      case 'k': case 'K': unit = uint64_t{1} << 10; break;
      case 'm': case 'M': unit = uint64_t{1} << 20; break;
      case 'g': case 'G': unit = kGiB; break;
      case 't': case 'T': unit = uint64_t{1} << 40; break;
      default: return "-Xms1g";
    }
  }
  if (value < kGiB / unit) return "-Xms" + jvm_max_mem;
  return "-Xms1g";
}

namespace {

// A child's input stream as the writing half of a JSON-RPC stream.
class ChildWriter final : public jsonrpc2::WriteCloser {
 public:
  explicit ChildWriter(std::shared_ptr<core::ChildStream> s) : s_(std::move(s)) {}
  jsonrpc2::IOResult Write(std::string_view data) override {
    Error err = s_->Write(data);
    return {err ? 0 : data.size(), err};
  }
  Error Close() override { return s_->Close(); }

 private:
  std::shared_ptr<core::ChildStream> s_;
};

}  // namespace

Result<std::string> AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return core::CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return Error::New("getwd: " + core::ErrnoText(errno));
  }
  return core::JoinPath({buf, path});
}

Result<std::string> GetJavaExecutable(const core::Context& ctx, bool validate) {
  std::string java = "java";
  if (auto home = core::LookupEnv("JAVA_HOME")) {
    std::string candidate = core::JoinPath({*home, "bin", "java"});
    if (FileExists(candidate)) java = candidate;
  }
  if (!validate) return java;

  core::Command cmd(java, {"-version"});
  cmd.context = ctx;
  core::RunResult run = cmd.CombinedOutput();
  if (!run.Ok()) return Error::Wrap(run.error, "failed to run " + java + " -version");

  // "_" may follow the major version besides digits and points (the old form 1.8.0_292), so such
  // a Java is named too old rather than unknown.
  static const RE2 kVersion(R"re(version\s"(\d+)[._\d]*")re");
  std::string major;
  if (!RE2::PartialMatch(run.output, kVersion, &major)) {
    return Error::New("could not determine Java version");
  }
  // Digits only: compared by value, leading zeros aside.
  major.erase(0, std::min(major.find_first_not_of('0'), major.size()));
  bool at_least17 = major.size() > 2 || (major.size() == 2 && major >= "17");
  if (!at_least17) return Error::New("jdtls requires at least Java 17");
  return java;
}

Result<std::string> FindEquinoxLauncher(const std::string& base_dir) {
  const std::string plugins = core::JoinPath({base_dir, "plugins"});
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

void SetProxyEnvironment(const provider::Proxy& proxy) {
  if (!proxy.http_proxy.empty()) core::Setenv("http_proxy", proxy.http_proxy);
  if (!proxy.https_proxy.empty()) core::Setenv("https_proxy", proxy.https_proxy);
  if (!proxy.no_proxy.empty()) core::Setenv("no_proxy", proxy.no_proxy);
}

Result<LaunchCommand> BuildLaunchCommand(const core::Context& ctx, const LaunchSettings& s) {
  auto base = AbsolutePath(core::DirName(core::DirName(s.lsp_server_path)));
  if (!base.Ok()) {
    return Error::WithText("failed finding jdtls base path - " + base.Error().Message(),
                           base.Error());
  }
  const std::string config_dir = core::JoinPath({*base, kConfigDir});
  auto launcher = FindEquinoxLauncher(*base);
  if (!launcher.Ok()) {
    return Error::WithText("failed to find equinox launcher - " + launcher.Error().Message(),
                           launcher.Error());
  }
  auto java = GetJavaExecutable(ctx, true);
  if (!java.Ok()) return Error::New("failed getting java executable - " + java.Error().Message());

  LaunchCommand cmd;
  cmd.executable = *java;
  cmd.args = {
      "-Declipse.application=org.eclipse.jdt.ls.core.id1",
      "-Dosgi.bundles.defaultStartLevel=4",
      "-Declipse.product=org.eclipse.jdt.ls.core.product",
      "-Dosgi.checkConfiguration=true",
      "-Dosgi.sharedConfiguration.area=" + config_dir,
      "-Dosgi.sharedConfiguration.area.readOnly=true",
      "-Dosgi.configuration.cascaded=true",
      InitialHeapArg(s.jvm_max_mem),
      "-XX:MaxRAMPercentage=70.0",
      "--add-modules=ALL-SYSTEM",
      "--add-opens",
      "java.base/java.util=ALL-UNNAMED",
      "--add-opens",
      "java.base/java.lang=ALL-UNNAMED",
      "-Djava.net.useSystemProxies=true",
  };
  if (s.builtin_server)
    cmd.args.insert(cmd.args.end(), std::begin(kBuiltinServerGcArgs), std::end(kBuiltinServerGcArgs));
  if (s.maven_insecure) {
    auto insecure = bldtool::MavenInsecureArgs();
    cmd.args.insert(cmd.args.end(), insecure.begin(), insecure.end());
  }
  cmd.args.insert(cmd.args.end(), s.trust_store_args.begin(), s.trust_store_args.end());
  if (!s.jvm_max_mem.empty()) cmd.args.push_back("-Xmx" + s.jvm_max_mem);
  cmd.args.insert(cmd.args.end(),
                  {"-jar", *launcher, "-configuration", "./", "-data", s.workspace});
  return cmd;
}

// ---- jdtlsProcess ----------------------------------------------------------------------------

JdtlsProcess::JdtlsProcess(core::Command cmd, core::Context ctx, core::CancelFunc cancel,
                           core::Logger log)
    : cmd_(std::move(cmd)),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      log_(std::move(log)) {
  auto [exitedCtx, exitedCancel] = core::WithCancel(core::Context::Background());
  exited_ctx_ = exitedCtx;
  exited_cancel_ = exitedCancel;
}

Error JdtlsProcess::ExitError() const {
  core::MutexLock lk(exit_mu_);
  return exit_err_;
}

Result<std::shared_ptr<JdtlsProcess>> JdtlsProcess::Start(const core::Context& ctx,
                                                          const core::Logger& log,
                                                          const LaunchCommand& command) {
  auto [childCtx, cancel] = core::WithCancel(ctx);
  core::Command cmd(command.executable, command.args);
  cmd.context = childCtx;
  auto in = cmd.StdinPipe();
  if (!in.Ok()) {
    cancel();
    return in.Error();
  }
  auto out = cmd.StdoutPipe();
  if (!out.Ok()) {
    cancel();
    return out.Error();
  }
  auto err_pipe = cmd.StderrPipe();
  if (!err_pipe.Ok()) {
    cancel();
    return err_pipe.Error();
  }
  // The supervision task closes the pipes once the output has been read to its end.
  cmd.keep_streams_after_wait = true;
  std::shared_ptr<JdtlsProcess> p(new JdtlsProcess(std::move(cmd), childCtx, cancel, log));
  p->stdin_pipe = std::move(in).Value();
  p->stdout_pipe = std::move(out).Value();
  p->stderr_pipe_ = std::move(err_pipe).Value();
  p->start_counter_.Add(1);
  p->supervisor_ = std::thread([raw = p.get()] { raw->Supervise(); });
  (void)p->start_counter_.Wait(core::Context::Background());
  return p;
}

JdtlsProcess::~JdtlsProcess() {
  cancel_();
  if (supervisor_.joinable()) supervisor_.join();
  if (waiter_.joinable()) waiter_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

void JdtlsProcess::ClosePipes() {
  (void)stdin_pipe->Close();
  (void)stdout_pipe->Close();
  (void)stderr_pipe_->Close();
}

void JdtlsProcess::Supervise() {
  if (Error err = cmd_.Start()) {
    start_err_ = err;
    cancel_();
    exited_cancel_();
    log_.Error(err, "unable to start lsp command");
    finished_.Raise();
    start_counter_.Done();
    return;
  }
  pid_.store(cmd_.Pid());
  waiter_ = std::thread([this] { WaitForExit(); });
  stderr_reader_ = std::thread([this] { ReadStderr(); });
  start_counter_.Done();

  std::optional<Error> result = wait_result_.Recv(ctx_);
  // A cancellation kills the child, so the waiter may deliver that exit before this task sees
  // the cancellation: whether the context has ended decides, not which arrived first.
  if (ctx_.Done()) {
    log_.Info("language server context cancelled, closing pipes");
    ClosePipes();
    (void)exited_.Wait(core::Context::Background());
    finished_.Raise();
    return;
  }
  if (*result) log_.Error(*result, "language server process terminated");
  log_.Info("language server stopped");
  // What the child wrote just before it ended may still be in the pipes: let the readers take
  // it (the connection's reader only when one was attached), then close them.
  auto [drainCtx, cancelDrain] = core::WithTimeout(ctx_, kDrainGrace);
  if (stdout_reader_attached_.load()) (void)stdout_ended_->Wait(drainCtx);
  (void)stderr_ended_.Wait(drainCtx);
  cancelDrain();
  ClosePipes();
  finished_.Raise();
}

std::string JdtlsProcess::EndReport() const {
  std::string out;
  if (exited_.Raised()) {
    Error how = ExitError();
    out = "it ended with " + (how ? how.Message() : std::string("exit status 0"));
  }
  std::string last = LastOutput();
  if (!last.empty()) {
    if (!out.empty()) out += "; ";
    out += "its last output:\n" + last;
  }
  return out;
}

void JdtlsProcess::WaitForExit() {
  core::RunResult r = cmd_.Wait();
  {
    core::MutexLock lk(exit_mu_);
    exit_err_ = r.error;
  }
  // Everything that tells of the exit is in place before the supervisor hears of it, so that
  // once finished() is raised the end report and the exited context agree.
  exited_.Raise();
  exited_cancel_();
  (void)wait_result_.TrySend(r.error);
}

void JdtlsProcess::ReadStderr() {
  char buf[4096];
  for (;;) {
    auto r = stderr_pipe_->Read(buf, sizeof buf);
    if (!r.Ok() || r.Value() == 0) break;
    tail_->Append(std::string_view(buf, r.Value()));
  }
  stderr_ended_.Raise();
}

std::shared_ptr<core::Signal> JdtlsProcess::AttachStdoutReader() {
  stdout_reader_attached_.store(true);
  return stdout_ended_;
}

// ---- launch ----------------------------------------------------------------------------------

Result<LanguageServer> LaunchLanguageServer(const core::Context& ctx, const core::Logger& log,
                                            const LaunchSettings& settings) {
  if (settings.proxy) SetProxyEnvironment(*settings.proxy);
  auto command = BuildLaunchCommand(ctx, settings);
  if (!command.Ok()) return command.Error();
  auto process = JdtlsProcess::Start(ctx, log, *command);
  if (!process.Ok()) return process.Error();

  LanguageServer ls;
  ls.process = std::move(process).Value();
  ls.workspace_ready = std::make_shared<core::Signal>();
  auto dialer = lsp::base::StdDialer::New(
      std::make_shared<ChildWriter>(ls.process->stdin_pipe),
      std::make_shared<ChildReader>(ls.process->stdout_pipe, ls.process->Tail(),
                                    ls.process->AttachStdoutReader()));
  auto progress =
      std::make_shared<JdtlsProgressHandler>(log, ls.workspace_ready, settings.on_workspace_ready);
  jsonrpc2::ConnectionOptions opts;
  opts.handler =
      std::make_shared<lsp::base::ChainHandler>(std::vector<std::shared_ptr<jsonrpc2::Handler>>{
          std::make_shared<lsp::base::DefaultHandler>(), progress});
  opts.logger = log;
  auto conn = jsonrpc2::Dial(ctx, *dialer, opts);
  if (!conn.Ok()) {
    log.Error(conn.Error(), "unable to connect over new package");
    return conn.Error();
  }
  ls.rpc = std::move(conn).Value();
  return ls;
}

}  // namespace jprov::java
