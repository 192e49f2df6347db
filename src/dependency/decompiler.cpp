#include "dependency/decompiler.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/env.h"
#include "core/format.h"
#include "core/fs.h"
#include "core/process.h"
#include "dependency/jar_artifact.h"
#include "dependency/jobs.h"
#include "core/mutex.h"

namespace jprov::dependency {

namespace {

constexpr size_t kJobQueueCapacity = 30;
constexpr int kDefaultWorkers = 10;

const core::Error& errPoolClosed() {
  static const core::Error e = core::Error::New("decompiler pool is closed");
  return e;
}

core::Error notADependency(const std::string& path) {
  return core::Error::New("unable to treat " + path + " as a dependency");
}

std::string renderResponse(const DecomplierResponse& r) {
  std::string s = "{Artifacts:[";
  for (size_t i = 0; i < r.Artifacts.size(); ++i) {
    if (i) s += " ";
    s += r.Artifacts[i].debugString();
  }
  return s + "] ouputLocationBase:" + r.ouputLocationBase + " err:" + r.err.message() + "}";
}

}  // namespace

// ---- process bound ------------------------------------------------------------------------

ProcessLimiter::ProcessLimiter(int slots) : slots_(static_cast<size_t>(std::max(1, slots))) {}

ProcessLimiter::Slot& ProcessLimiter::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    release();
    l_ = std::exchange(o.l_, nullptr);
  }
  return *this;
}

void ProcessLimiter::Slot::release() {
  if (l_) {
    (void)l_->slots_.tryRecv();
    l_ = nullptr;
  }
}

core::Result<ProcessLimiter::Slot> ProcessLimiter::acquire(const core::Context& ctx) {
  if (slots_.send(ctx, 0) == core::SendResult::Sent) return Slot(this);
  return ctx.err() ? ctx.err() : core::Error::New("decompiler process limiter is closed");
}

int DefaultMaxDecompilerProcesses() {
  auto set = core::LookupEnv(kDecompilerProcessesEnv);
  if (set && !set->empty() && set->size() <= 3 &&
      std::all_of(set->begin(), set->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int n = std::stoi(*set);
    if (n >= 1 && n <= kMaxDecompilerProcesses) return n;
  }
  int cpus = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cpus, 1, 4);
}

std::shared_ptr<ProcessLimiter> DefaultDecompilerLimiter() {
  static const auto limiter = std::make_shared<ProcessLimiter>(DefaultMaxDecompilerProcesses());
  return limiter;
}

core::RunResult runDecompiler(const jobSettings& s, const core::Context& ctx,
                              const std::vector<std::string>& args) {
  auto slot = s.limiter->acquire(ctx);
  if (!slot) {
    core::RunResult r;
    r.error = slot.error();
    return r;
  }
  std::vector<std::string> argv{"-jar", s.decompileTool};
  argv.insert(argv.end(), args.begin(), args.end());
  core::Command cmd(s.javaPath, std::move(argv));
  cmd.context = ctx;
  return cmd.combinedOutput();
}

core::Error decompilerError(const std::string& what, const core::RunResult& run) {
  std::string text = what + ": " + run.error.message();
  const std::string tail = core::ToolOutputTail(run.output);
  if (!tail.empty()) text += " - decompiler output: " + tail;
  return core::Error::WithText(std::move(text), run.error);
}

std::string decompilerCommand(const jobSettings& s, const std::vector<std::string>& args) {
  std::string c = s.javaPath + " -jar " + s.decompileTool;
  for (const auto& a : args) c += " " + a;
  return c;
}

std::string javaLauncher() {
  auto home = core::LookupEnv("JAVA_HOME");
  if (home && !home->empty()) return *home + "/bin/java";
  auto found = core::LookPath("java");
  return found ? *found : "java";
}

std::string extension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') return "";
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

// ---- requests and class-directory jobs ----------------------------------------------------

decompileRequest::decompileRequest(const core::Context& caller) {
  auto [c, cancelFn] = core::WithCancel(caller);
  ctx = c;
  cancel = cancelFn;
}

decompileRequest::~decompileRequest() {
  cancel();
  removeTempDirs();
}

void decompileRequest::removeTempDirs() {
  std::vector<std::string> dirs;
  {
    core::MutexLock lk(mu_);
    dirs.swap(tempDirs_);
  }
  for (const auto& dir : dirs) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

void decompileRequest::jobAdded(bool jar) {
  core::MutexLock lk(progressMu_);
  ++jobsAdded_;
  if (jar) ++jarsAdded_;
  if (!progress) return;
  progress("decompile", jobsAnswered_, jobsAdded_);
  if (jar) progress("identify", jarsIdentified_, jarsAdded_);
}

void decompileRequest::jobAnswered() {
  core::MutexLock lk(progressMu_);
  ++jobsAnswered_;
  if (progress) progress("decompile", jobsAnswered_, jobsAdded_);
}

void decompileRequest::jarIdentified() {
  core::MutexLock lk(progressMu_);
  ++jarsIdentified_;
  if (progress) progress("identify", jarsIdentified_, jarsAdded_);
}

void decompileRequest::respond(DecomplierResponse r) { (void)responses.send(ctx, std::move(r)); }

void decompileRequest::addTempDir(std::string dir) {
  core::MutexLock lk(mu_);
  tempDirs_.push_back(std::move(dir));
}

core::Error classDecompileJob::Run(const core::Context&, const core::Logger& log) {
  log.info("Decompiling classes", "classDir", classDirPath_);
  core::Error err = core::MkdirAll(outputPath_, 0755);
  if (err) {
    log.error(err, "failed to decompile", "outputPath", outputPath_, "perms", 493);
  } else {
    // Not tied to the request: a class directory is decompiled whole even when the request
    // has given up; closing the pool stops it.
    std::vector<std::string> args{classDirPath_, outputPath_};
    auto run = runDecompiler(*settings_, settings_->poolCtx, args);
    if (!run.ok()) {
      log.error(run.error, "failed to decompile", "classDirPath", classDirPath_, "output",
                run.output, "cmd", decompilerCommand(*settings_, args));
      err = decompilerError("failed to decompile " + classDirPath_, run);
    }
  }
  log.v(9).info("Returning", "artifact", classDirPath_, "err", err);
  req_->respond(DecomplierResponse{{}, outputPath_, err});
  return err;
}

// ---- the pool -----------------------------------------------------------------------------

namespace {

class decompiler final : public Decompiler, public internalDecompiler {
 public:
  explicit decompiler(DecompilerOpts opts) {
    log_ = opts.log.named("decompiler");
    auto s = std::make_shared<jobSettings>();
    s->m2Repo = std::move(opts.m2Repo);
    s->decompileTool = std::move(opts.DecompileTool);
    s->javaPath = opts.java.empty() ? javaLauncher() : std::move(opts.java);
    s->mavenIndexPath = std::move(opts.mavenIndexPath);
    s->labeler = std::move(opts.labler);
    s->limiter = opts.limiter ? std::move(opts.limiter) : DefaultDecompilerLimiter();
    progress_ = std::move(opts.progress);
    auto workers = core::WithCancel(core::Context::Background());
    workersCtx_ = workers.first;
    cancelWorkersFunc_ = workers.second;
    s->poolCtx = workers.first;
    settings_ = std::move(s);
    workers_ = opts.workers == 0 ? kDefaultWorkers : std::max(1, opts.workers);
    for (int i = 0; i < workers_; ++i) threads_.emplace_back([this, i] { worker(i); });
  }
  ~decompiler() override { Close(); }

  DecompileResult Decompile(const core::Context& ctx, const std::string& artifactPath) override {
    if (extension(artifactPath) != ".jar") return {{}, notADependency(artifactPath)};
    if (workersCtx_.done()) return {{}, errPoolClosed()};
    auto req = newRequest(ctx);
    return runRequest(ctx, jarJob(artifactPath, req), req, artifactPath, false);
  }

  DecompileResult DecompileIntoProject(const core::Context& ctx, const std::string& artifactPath,
                                       const std::string& projectPath) override {
    log_.info("starting Decompile for: " + artifactPath);
    if (!intoProjectExtension(artifactPath)) return {{}, notADependency(artifactPath)};
    if (workersCtx_.done()) return {{}, errPoolClosed()};
    log_.info("get Decompile job for: " + artifactPath);
    auto req = newRequest(ctx);
    auto job = getIntoProjectJob(log_, artifactPath, projectPath, settings_, this, req);
    if (!job) return {{}, job.error()};
    return runRequest(ctx, *job, req, artifactPath, true);
  }

  void Close() override {
    std::call_once(closeOnce_, [this] {
      cancelWorkersFunc_();
      jobs_.close();
      for (auto& t : threads_) t.join();
      // Jobs nobody will run; their requests give up through the workers' context.
      while (jobs_.tryRecv()) {
      }
    });
  }

  core::Error internalDecompile(const core::Context& ctx, const std::string& artifactPath,
                                const std::shared_ptr<decompileRequest>& req) override {
    if (extension(artifactPath) != ".jar") return notADependency(artifactPath);
    log_.v(9).info("adding", "artifact", artifactPath);
    return enqueue(ctx, jarJob(artifactPath, req), req);
  }

  core::Error internalDecompileClasses(const core::Context& ctx, const std::string& classDirPath,
                                       const std::string& output,
                                       const std::shared_ptr<decompileRequest>& req) override {
    log_.info("adding", "artifact", classDirPath);
    return enqueue(ctx, std::make_shared<classDecompileJob>(classDirPath, output, settings_, req),
                   req);
  }

  core::Error internalDecompileIntoProject(const core::Context& ctx,
                                           const std::string& artifactPath,
                                           const std::string& projectPath,
                                           const std::shared_ptr<decompileRequest>& req) override {
    log_.info("starting Decompile for: " + artifactPath);
    if (!intoProjectExtension(artifactPath)) return notADependency(artifactPath);
    log_.info("get Decompile job for: " + artifactPath);
    auto job = getIntoProjectJob(log_, artifactPath, projectPath, settings_, this, req);
    if (!job) return job.error();
    log_.info("adding", "artifact", artifactPath);
    return enqueue(ctx, *job, req);
  }

 private:
  std::shared_ptr<decompileRequest> newRequest(const core::Context& ctx) {
    auto req = std::make_shared<decompileRequest>(ctx);
    req->progress = progress_;
    return req;
  }

  static bool isJar(const std::shared_ptr<decompileJob>& job) {
    return dynamic_cast<const jarArtifact*>(job.get()) != nullptr;
  }

  static bool intoProjectExtension(const std::string& path) {
    const std::string ext = extension(path);
    return ext == ".ear" || ext == ".jar" || ext == ".war";
  }

  std::shared_ptr<decompileJob> jarJob(const std::string& artifactPath,
                                       const std::shared_ptr<decompileRequest>& req) {
    return std::make_shared<jarArtifact>(baseArtifact{artifactPath, settings_, this, req});
  }

  // Counts the job for its request and queues it; when the queue is full the job runs here and
  // now, so an adding task never waits for a worker that may itself be waiting to add.
  core::Error enqueue(const core::Context& ctx, const std::shared_ptr<decompileJob>& job,
                      const std::shared_ptr<decompileRequest>& req) {
    req->wg.add(1);
    req->jobAdded(isJar(job));
    switch (jobs_.trySend(job)) {
      case core::SendResult::Sent:
        return core::Error();
      case core::SendResult::Full:
        log_.v(5).info("job queue full, running the job on the adding task");
        if (auto err = job->Run(ctx, log_)) log_.error(err, "unable to decompile");
        return core::Error();
      default:
        req->jobAnswered();  // it never runs: the counts still meet
        req->wg.done();
        return errPoolClosed();
    }
  }

  DecompileResult runRequest(const core::Context& ctx, const std::shared_ptr<decompileJob>& job,
                             const std::shared_ptr<decompileRequest>& req,
                             const std::string& artifactPath, bool intoProject) {
    std::vector<core::Error> errs;
    std::vector<JavaArtifact> artifacts;
    std::thread collector([&] {
      while (auto r = req->responses.recv(req->ctx)) {
        if (intoProject) log_.info("got response", "response", renderResponse(*r));
        if (r->err) errs.push_back(r->err);
        artifacts.insert(artifacts.end(), r->Artifacts.begin(), r->Artifacts.end());
        req->jobAnswered();
        req->wg.done();
      }
    });
    auto stopCollector = [&] {
      req->cancel();
      collector.join();
    };

    log_.v(9).info("adding", "artifact", artifactPath);
    req->wg.add(1);
    req->jobAdded(isJar(job));
    if (auto err = job->Run(ctx, log_)) {
      stopCollector();
      return {{}, err};
    }
    // Every job added on the request's behalf answers; give up only when the caller or the
    // pool ends.
    auto wait = core::WithCancel(ctx);
    core::CancelFunc cancelWait = wait.second;
    auto poolEnded = workersCtx_.onDone([cancelWait] { cancelWait(); });
    const bool allAnswered = req->wg.wait(wait.first);
    poolEnded.reset();
    cancelWait();
    stopCollector();
    if (allAnswered) {
      // Every job has answered: none reads its explosion directory any more. (Jobs of a
      // request that gave up early still may; the last of them removes it.)
      req->removeTempDirs();
    } else {
      return {std::move(artifacts), ctx.err() ? ctx.err() : errPoolClosed()};
    }
    log_.info("completed decompile", "artifact", artifactPath);
    if (!errs.empty()) {
      return {std::move(artifacts), intoProject ? core::Error::Join(errs) : errs.front(), true};
    }
    std::sort(artifacts.begin(), artifacts.end(), artifactLess);
    return {std::move(artifacts), core::Error(), true};
  }

  void worker(int id) {
    const core::Logger wlog = log_.with("worker", id);
    for (;;) {
      auto job = jobs_.recv(workersCtx_);
      if (!job || workersCtx_.done()) break;
      if (auto err = (*job)->Run(workersCtx_, wlog)) wlog.error(err, "unable to decompile");
    }
    wlog.info("shutting down worker");
  }

  core::Logger log_;
  ProgressFunc progress_;
  int workers_ = kDefaultWorkers;
  std::shared_ptr<const jobSettings> settings_;
  core::Chan<std::shared_ptr<decompileJob>> jobs_{kJobQueueCapacity};
  core::Context workersCtx_ = core::Context::Background();
  core::CancelFunc cancelWorkersFunc_;
  std::vector<std::thread> threads_;
  std::once_flag closeOnce_;
};

}  // namespace

core::Result<std::shared_ptr<Decompiler>> getDecompiler(DecompilerOpts opts) {
  return std::shared_ptr<Decompiler>(std::make_shared<decompiler>(std::move(opts)));
}

}  // namespace jprov::dependency
