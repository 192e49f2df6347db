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

const core::Error& ErrPoolClosed() {
  static const core::Error kE = core::Error::New("decompiler pool is closed");
  return kE;
}

core::Error NotADependency(const std::string& path) {
  return core::Error::New("unable to treat " + path + " as a dependency");
}

std::string RenderResponse(const DecomplierResponse& r) {
  std::string s = "{Artifacts:[";
  for (size_t i = 0; i < r.artifacts.size(); ++i) {
    if (i) s += " ";
    s += r.artifacts[i].DebugString();
  }
  return s + "] ouputLocationBase:" + r.ouput_location_base + " err:" + r.err.Message() + "}";
}

}  // namespace

// ---- process bound ------------------------------------------------------------------------

ProcessLimiter::ProcessLimiter(int slots) : slots_(static_cast<size_t>(std::max(1, slots))) {}

// Gives back the slot held so far before taking over the other one; without the self check, a slot
// assigned to itself would be released.
ProcessLimiter::Slot& ProcessLimiter::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    Release();
    l_ = std::exchange(o.l_, nullptr);
  }
  return *this;
}

// Takes one element out of the channel, which makes room for a waiting Acquire. Clearing the
// pointer makes a second call, or a call on a moved-from Slot, do nothing, so a slot is given back
// once.
void ProcessLimiter::Slot::Release() {
  if (l_) {
    (void)l_->slots_.TryRecv();
    l_ = nullptr;
  }
}

// The channel works as a counting semaphore: its capacity is the number of slots and each element
// in it stands for one slot in use. The value sent has no meaning. With 4 slots, the fifth Send
// waits until some Slot is released or ctx ends.
core::Result<ProcessLimiter::Slot> ProcessLimiter::Acquire(const core::Context& ctx) {
  if (slots_.Send(ctx, 0) == core::SendResult::kSent) return Slot(this);
  return ctx.Err() ? ctx.Err() : core::Error::New("decompiler process limiter is closed");
}

int DefaultMaxDecompilerProcesses() {
  auto set = core::LookupEnv(kDecompilerProcessesEnv);
  // At most three digits reach stoi, so it can neither throw nor overflow. "8" gives 8 and "064"
  // gives 64, while "0", "100", "-1" and "4x" fall through to the CPU count.
  if (set && !set->empty() && set->size() <= 3 &&
      std::all_of(set->begin(), set->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int n = std::stoi(*set);
    if (n >= 1 && n <= kMaxDecompilerProcesses) return n;
  }
  int cpus = static_cast<int>(std::thread::hardware_concurrency());
  // hardware_concurrency may return 0 when the count is unknown, which becomes 1 here; 2 CPUs give
  // 2 and 16 give 4.
  return std::clamp(cpus, 1, 4);
}

std::shared_ptr<ProcessLimiter> DefaultDecompilerLimiter() {
  static const auto kLimiter = std::make_shared<ProcessLimiter>(DefaultMaxDecompilerProcesses());
  return kLimiter;
}

// The slot is a local, so it is held until the child process has ended and its output is
// collected, then released on return. When no slot is obtained no process starts, and the
// limiter's error comes back in the form of a failed run, so callers have one error path.
core::RunResult RunDecompiler(const JobSettings& s, const core::Context& ctx,
                              const std::vector<std::string>& args) {
  auto slot = s.limiter->Acquire(ctx);
  if (!slot) {
    core::RunResult r;
    r.error = slot.Error();
    return r;
  }
  std::vector<std::string> argv{"-jar", s.decompile_tool};
  argv.insert(argv.end(), args.begin(), args.end());
  core::Command cmd(s.java_path, std::move(argv));
  cmd.context = ctx;
  return cmd.CombinedOutput();
}

core::Error DecompilerError(const std::string& what, const core::RunResult& run) {
  std::string text = what + ": " + run.error.Message();
  const std::string tail = core::ToolOutputTail(run.output);
  if (!tail.empty()) text += " - decompiler output: " + tail;
  return core::Error::WithText(std::move(text), run.error);
}

std::string DecompilerCommand(const JobSettings& s, const std::vector<std::string>& args) {
  std::string c = s.java_path + " -jar " + s.decompile_tool;
  for (const auto& a : args) c += " " + a;
  return c;
}

std::string JavaLauncher() {
  auto home = core::LookupEnv("JAVA_HOME");
  if (home && !home->empty()) return *home + "/bin/java";
  auto found = core::LookPath("java");
  return found ? *found : "java";
}

// Scans backwards, so whichever of dot and separator comes last decides: "a/b.tar.gz" gives ".gz",
// "lib.d/tool" gives "" and "x." gives ".".
std::string Extension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') return "";
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

// ---- requests and class-directory jobs ----------------------------------------------------

DecompileRequest::DecompileRequest(const core::Context& caller) {
  auto [c, cancelFn] = core::WithCancel(caller);
  ctx = c;
  cancel = cancelFn;
}

// Jobs hold the request by shared pointer, so this runs after the last of them has let go. It also
// covers the paths on which RunRequest returns without removing the directories itself.
DecompileRequest::~DecompileRequest() {
  cancel();
  RemoveTempDirs();
}

// The list is swapped out under the lock and deleted outside it, so slow disk work does not hold
// up AddTempDir. A second call finds an empty list and does nothing. Deletion errors are ignored.
void DecompileRequest::RemoveTempDirs() {
  std::vector<std::string> dirs;
  {
    core::MutexLock lk(mu_);
    dirs.swap(temp_dirs_);
  }
  for (const auto& dir : dirs) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

void DecompileRequest::JobAdded(bool jar) {
  core::MutexLock lk(progress_mu_);
  ++jobs_added_;
  if (jar) ++jars_added_;
  if (!progress) return;
  progress("decompile", jobs_answered_, jobs_added_);
  if (jar) progress("identify", jars_identified_, jars_added_);
}

void DecompileRequest::JobAnswered() {
  core::MutexLock lk(progress_mu_);
  ++jobs_answered_;
  if (progress) progress("decompile", jobs_answered_, jobs_added_);
}

void DecompileRequest::JarIdentified() {
  core::MutexLock lk(progress_mu_);
  ++jars_identified_;
  if (progress) progress("identify", jars_identified_, jars_added_);
}

void DecompileRequest::Respond(DecomplierResponse r) { (void)responses.Send(ctx, std::move(r)); }

void DecompileRequest::AddTempDir(std::string dir) {
  core::MutexLock lk(mu_);
  temp_dirs_.push_back(std::move(dir));
}

// Every path ends in Respond, even when the directory can't be made: without a response the wait
// group would stay above zero and RunRequest would wait until the caller or the pool ends.
core::Error ClassDecompileJob::Run(const core::Context&, const core::Logger& log) {
  log.Info("Decompiling classes", "classDir", class_dir_path_);
  core::Error err = core::MkdirAll(output_path_, 0755);
  if (err) {
    // 493 is the decimal form of the octal mode 0755: 7*64 + 5*8 + 5.
    log.Error(err, "failed to decompile", "outputPath", output_path_, "perms", 493);
  } else {
    // Not tied to the request: a class directory is decompiled whole even when the request
    // has given up; closing the pool stops it.
    std::vector<std::string> args{class_dir_path_, output_path_};
    auto run = RunDecompiler(*settings_, settings_->pool_ctx, args);
    if (!run.Ok()) {
      log.Error(run.error, "failed to decompile", "classDirPath", class_dir_path_, "output",
                run.output, "cmd", DecompilerCommand(*settings_, args));
      err = DecompilerError("failed to decompile " + class_dir_path_, run);
    }
  }
  log.V(9).Info("Returning", "artifact", class_dir_path_, "err", err);
  // Sent only after the process has ended, because the last response lets RunRequest delete the
  // explosion directories. The response carries the error to the request's result; the returned
  // copy is for whoever ran the job.
  req_->Respond(DecomplierResponse{{}, output_path_, err});
  return err;
}

// ---- the pool -----------------------------------------------------------------------------

namespace {

class DecompilerImpl final : public Decompiler, public InternalDecompiler {
 public:
  explicit DecompilerImpl(DecompilerOpts opts) {
    log_ = opts.log.Named("decompiler");
    auto s = std::make_shared<JobSettings>();
    s->m2_repo = std::move(opts.m2_repo);
    s->decompile_tool = std::move(opts.decompile_tool);
    // Resolved once per pool, so a later change of JAVA_HOME or PATH does not affect a running
    // pool.
    s->java_path = opts.java.empty() ? JavaLauncher() : std::move(opts.java);
    s->maven_index_path = std::move(opts.maven_index_path);
    s->labeler = std::move(opts.labler);
    s->limiter = opts.limiter ? std::move(opts.limiter) : DefaultDecompilerLimiter();
    progress_ = std::move(opts.progress);
    auto workers = core::WithCancel(core::Context::Background());
    workers_ctx_ = workers.first;
    cancel_workers_func_ = workers.second;
    s->pool_ctx = workers.first;
    settings_ = std::move(s);
    // 0 gives 10 workers, 3 gives 3 and a negative number gives 1.
    workers_ = opts.workers == 0 ? kDefaultWorkers : std::max(1, opts.workers);
    // Started last, since a worker uses the queue, the context and the logger at once.
    for (int i = 0; i < workers_; ++i) threads_.emplace_back([this, i] { Worker(i); });
  }
  ~DecompilerImpl() override { Close(); }

  DecompileResult Decompile(const core::Context& ctx, const std::string& artifact_path) override {
    // The comparison is case-sensitive, so "a.JAR" is refused. This check and the next come before
    // the request is created, so a refusal has nothing to undo.
    if (Extension(artifact_path) != ".jar") return {{}, NotADependency(artifact_path)};
    if (workers_ctx_.Done()) return {{}, ErrPoolClosed()};
    auto req = NewRequest(ctx);
    return RunRequest(ctx, JarJob(artifact_path, req), req, artifact_path, false);
  }

  DecompileResult DecompileIntoProject(const core::Context& ctx, const std::string& artifact_path,
                                       const std::string& project_path) override {
    log_.Info("starting Decompile for: " + artifact_path);
    if (!IntoProjectExtension(artifact_path)) return {{}, NotADependency(artifact_path)};
    if (workers_ctx_.Done()) return {{}, ErrPoolClosed()};
    log_.Info("get Decompile job for: " + artifact_path);
    auto req = NewRequest(ctx);
    auto job = GetIntoProjectJob(log_, artifact_path, project_path, settings_, this, req);
    if (!job) return {{}, job.Error()};
    return RunRequest(ctx, *job, req, artifact_path, true);
  }

  void Close() override {
    // A second caller blocks until the first has finished, so the workers are gone whenever Close
    // returns. Cancelling comes before the joins because a worker leaves its loop only when the
    // context or the queue ends.
    std::call_once(close_once_, [this] {
      cancel_workers_func_();
      jobs_.Close();
      for (auto& t : threads_) t.join();
      // Jobs nobody will run; their requests give up through the workers' context.
      while (jobs_.TryRecv()) {
      }
    });
  }

  core::Error InternalDecompile(const core::Context& ctx, const std::string& artifact_path,
                                const std::shared_ptr<DecompileRequest>& req) override {
    // Refused before Enqueue counts anything, so the adding job gets the error and no response is
    // owed for this path.
    if (Extension(artifact_path) != ".jar") return NotADependency(artifact_path);
    log_.V(9).Info("adding", "artifact", artifact_path);
    return Enqueue(ctx, JarJob(artifact_path, req), req);
  }

  core::Error InternalDecompileClasses(const core::Context& ctx, const std::string& class_dir_path,
                                       const std::string& output,
                                       const std::shared_ptr<DecompileRequest>& req) override {
    log_.Info("adding", "artifact", class_dir_path);
    return Enqueue(ctx, std::make_shared<ClassDecompileJob>(class_dir_path, output, settings_, req),
                   req);
  }

  core::Error InternalDecompileIntoProject(const core::Context& ctx,
                                           const std::string& artifact_path,
                                           const std::string& project_path,
                                           const std::shared_ptr<DecompileRequest>& req) override {
    log_.Info("starting Decompile for: " + artifact_path);
    if (!IntoProjectExtension(artifact_path)) return NotADependency(artifact_path);
    log_.Info("get Decompile job for: " + artifact_path);
    auto job = GetIntoProjectJob(log_, artifact_path, project_path, settings_, this, req);
    if (!job) return job.Error();
    log_.Info("adding", "artifact", artifact_path);
    return Enqueue(ctx, *job, req);
  }

 private:
  std::shared_ptr<DecompileRequest> NewRequest(const core::Context& ctx) {
    auto req = std::make_shared<DecompileRequest>(ctx);
    req->progress = progress_;
    return req;
  }

  // Tells whether a job counts toward the "identify" total; the object's actual type is tested
  // because the queue holds jobs by their base class.
  static bool IsJar(const std::shared_ptr<DecompileJob>& job) {
    return dynamic_cast<const JarArtifact*>(job.get()) != nullptr;
  }

  static bool IntoProjectExtension(const std::string& path) {
    const std::string ext = Extension(path);
    return ext == ".ear" || ext == ".jar" || ext == ".war";
  }

  std::shared_ptr<DecompileJob> JarJob(const std::string& artifact_path,
                                       const std::shared_ptr<DecompileRequest>& req) {
    return std::make_shared<JarArtifact>(BaseArtifact{artifact_path, settings_, this, req});
  }

  // Counts the job for its request and queues it; when the queue is full the job runs here and
  // now, so an adding task never waits for a worker that may itself be waiting to add.
  core::Error Enqueue(const core::Context& ctx, const std::shared_ptr<DecompileJob>& job,
                      const std::shared_ptr<DecompileRequest>& req) {
    // Counted before the job becomes visible to a worker: otherwise it could answer first and
    // bring the count to zero while work is still left.
    req->wg.Add(1);
    req->JobAdded(IsJar(job));
    switch (jobs_.TrySend(job)) {
      case core::SendResult::kSent:
        return core::Error();
      case core::SendResult::kFull:
        log_.V(5).Info("job queue full, running the job on the adding task");
        // With 10 busy workers and 30 queued jobs, the next one lands here. Its error is only
        // logged, since the job was accepted and its own response carries the failure to the
        // request.
        if (auto err = job->Run(ctx, log_)) log_.Error(err, "unable to decompile");
        return core::Error();
      default:
        req->JobAnswered();  // it never runs: the counts still meet
        req->wg.Done();
        return ErrPoolClosed();
    }
  }

  // The first job bypasses Enqueue and runs here, so its error can end the request directly. After
  // that come the wait, the stop of the collector and the choice of result.
  DecompileResult RunRequest(const core::Context& ctx, const std::shared_ptr<DecompileJob>& job,
                             const std::shared_ptr<DecompileRequest>& req,
                             const std::string& artifact_path, bool into_project) {
    std::vector<core::Error> errs;
    std::vector<JavaArtifact> artifacts;
    // errs and artifacts need no lock: only the collector touches them until it is joined. It
    // stores each response before calling Done, so nothing is missing once the count is zero.
    std::thread collector([&] {
      while (auto r = req->responses.Recv(req->ctx)) {
        if (into_project) log_.Info("got response", "response", RenderResponse(*r));
        if (r->err) errs.push_back(r->err);
        artifacts.insert(artifacts.end(), r->artifacts.begin(), r->artifacts.end());
        req->JobAnswered();
        req->wg.Done();
      }
    });
    // Must run before every return below, since destroying a thread that is still joinable ends
    // the program. The cancel comes first because the collector otherwise stays blocked in Recv.
    auto stop_collector = [&] {
      req->cancel();
      collector.join();
    };

    log_.V(9).Info("adding", "artifact", artifact_path);
    req->wg.Add(1);
    req->JobAdded(IsJar(job));
    if (auto err = job->Run(ctx, log_)) {
      stop_collector();
      return {{}, err};
    }
    // Every job added on the request's behalf answers; give up only when the caller or the
    // pool ends.
    auto wait = core::WithCancel(ctx);
    core::CancelFunc cancel_wait = wait.second;
    auto pool_ended = workers_ctx_.OnDone([cancel_wait] { cancel_wait(); });
    const bool all_answered = req->wg.Wait(wait.first);
    pool_ended.Reset();
    cancel_wait();
    stop_collector();
    if (all_answered) {
      // Every job has answered: none reads its explosion directory any more. (Jobs of a
      // request that gave up early still may; the last of them removes it.)
      req->RemoveTempDirs();
    } else {
      // Hands back the artifacts collected so far with complete left false. The caller's own error
      // takes precedence; without one, the pool was closed.
      return {std::move(artifacts), ctx.Err() ? ctx.Err() : ErrPoolClosed()};
    }
    log_.Info("completed decompile", "artifact", artifact_path);
    if (!errs.empty()) {
      return {std::move(artifacts), into_project ? core::Error::Join(errs) : errs.front(), true};
    }
    // Responses arrive in an order that depends on the threads, so sorting makes the result
    // repeatable. Duplicates are kept.
    std::sort(artifacts.begin(), artifacts.end(), ArtifactLess);
    return {std::move(artifacts), core::Error(), true};
  }

  void Worker(int id) {
    const core::Logger wlog = log_.With("worker", id);
    for (;;) {
      auto job = jobs_.Recv(workers_ctx_);
      // The second test covers a job received just as the pool closes: it is dropped instead of
      // started.
      if (!job || workers_ctx_.Done()) break;
      // The error is only logged, and the worker goes on with the next job.
      if (auto err = (*job)->Run(workers_ctx_, wlog)) wlog.Error(err, "unable to decompile");
    }
    wlog.Info("shutting down worker");
  }

  core::Logger log_;
  ProgressFunc progress_;
  int workers_ = kDefaultWorkers;
  std::shared_ptr<const JobSettings> settings_;
  core::Chan<std::shared_ptr<DecompileJob>> jobs_{kJobQueueCapacity};
  core::Context workers_ctx_ = core::Context::Background();
  core::CancelFunc cancel_workers_func_;
  std::vector<std::thread> threads_;
  std::once_flag close_once_;
};

}  // namespace

core::Result<std::shared_ptr<Decompiler>> GetDecompiler(DecompilerOpts opts) {
  return std::shared_ptr<Decompiler>(std::make_shared<DecompilerImpl>(std::move(opts)));
}

}  // namespace jprov::dependency
