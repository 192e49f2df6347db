// What the decompiler pool and its jobs share: the per-request state, the job interface, the
// operations through which running jobs add jobs, and the pool settings every job carries.
// Internal to the dependency package (the pool, jar_artifact, explode and their tests).
// Thread rules: a decompileRequest is shared by its jobs on any threads (its members are
// thread-safe); a job runs once, on one thread; jobSettings are read-only.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/process.h"
#include "dependency/decompiler.h"
#include "core/mutex.h"

namespace jprov::dependency {

// One Decompile or DecompileIntoProject call. Jobs hold it while they run, so what it owns
// (explosion directories) lives until the request is over and no job of it still runs.
class decompileRequest {
 public:
  explicit decompileRequest(const core::Context& caller);
  ~decompileRequest();  // removes the explosion directories
  decompileRequest(const decompileRequest&) = delete;
  decompileRequest& operator=(const decompileRequest&) = delete;

  // Hands the response to the request's collector; once the request has returned nobody reads
  // any more, and the response is dropped at once.
  void respond(DecomplierResponse r);
  // Keeps dir until removeTempDirs or the request's destruction removes it with its contents.
  void addTempDir(std::string dir);
  // Removes the directories added so far: once every job has answered, nobody reads them.
  void removeTempDirs();

  // Progress counting (DecompilerOpts::progress): a job added (a library jar or another), a
  // job answered, a library jar identified. Each reports the new counts.
  void jobAdded(bool jar);
  void jobAnswered();
  void jarIdentified();
  ProgressFunc progress;  // set before the first job runs

  core::Chan<DecomplierResponse> responses{0};      // unbuffered: the collector takes each one
  core::WaitGroup wg;                               // jobs added and not yet answered
  core::Context ctx = core::Context::Background();  // the receiver context
  core::CancelFunc cancel;                          // ends ctx when the request returns

 private:
  core::Mutex mu_;
  std::vector<std::string> tempDirs_ GUARDED_BY(mu_);
  core::Mutex progressMu_;  // one report at a time, counts and calls in the same order
  int64_t jobsAdded_ GUARDED_BY(progressMu_) = 0;
  int64_t jobsAnswered_ GUARDED_BY(progressMu_) = 0;
  int64_t jarsAdded_ GUARDED_BY(progressMu_) = 0;
  int64_t jarsIdentified_ GUARDED_BY(progressMu_) = 0;
};

class decompileJob {
 public:
  virtual ~decompileJob() = default;
  // Sends the job's one response on every path, then returns the job's error.
  virtual core::Error Run(const core::Context& ctx, const core::Logger& log) = 0;
};

// How running jobs add jobs to their request. Each adds 1 to req->wg before the job can run;
// a job that could not be added is not counted.
class internalDecompiler {
 public:
  virtual ~internalDecompiler() = default;
  // A jar job. Errors: "unable to treat %s as a dependency", "decompiler pool is closed".
  virtual core::Error internalDecompile(const core::Context& ctx, const std::string& artifactPath,
                                        const std::shared_ptr<decompileRequest>& req) = 0;
  // A class-directory job writing into output.
  virtual core::Error internalDecompileClasses(const core::Context& ctx,
                                               const std::string& classDirPath,
                                               const std::string& output,
                                               const std::shared_ptr<decompileRequest>& req) = 0;
  // An explosion job for a .ear, .jar or .war into projectPath.
  virtual core::Error internalDecompileIntoProject(
      const core::Context& ctx, const std::string& artifactPath, const std::string& projectPath,
      const std::shared_ptr<decompileRequest>& req) = 0;
};

// The pool's settings, handed to every job.
struct jobSettings {
  std::string m2Repo;
  std::string decompileTool;
  std::string javaPath;
  std::string mavenIndexPath;
  std::shared_ptr<const labels::Labeler> labeler;
  std::shared_ptr<ProcessLimiter> limiter;
  core::Context poolCtx = core::Context::Background();  // ends when the pool is closed
};

// Runs `java -jar <decompileTool> args...` once a process slot is free, under ctx (its end
// kills the process), capturing standard output and standard error together.
core::RunResult runDecompiler(const jobSettings& s, const core::Context& ctx,
                              const std::vector<std::string>& args);
// The error of a failed decompiler run: "<what>: <run error> - decompiler output: <last lines>"
// (the output's last lines, bounded, cleaned of terminal escapes), the run's error as its cause.
core::Error decompilerError(const std::string& what, const core::RunResult& run);
// The command line of runDecompiler, for logs.
std::string decompilerCommand(const jobSettings& s, const std::vector<std::string>& args);

// Decompiles one directory of class files into outputPath.
class classDecompileJob final : public decompileJob {
 public:
  classDecompileJob(std::string classDirPath, std::string outputPath,
                    std::shared_ptr<const jobSettings> settings,
                    std::shared_ptr<decompileRequest> req)
      : classDirPath_(std::move(classDirPath)),
        outputPath_(std::move(outputPath)),
        settings_(std::move(settings)),
        req_(std::move(req)) {}
  core::Error Run(const core::Context& ctx, const core::Logger& log) override;

 private:
  std::string classDirPath_;
  std::string outputPath_;
  std::shared_ptr<const jobSettings> settings_;
  std::shared_ptr<decompileRequest> req_;
};

// The explosion job for artifactPath by its extension (".ear", ".jar", ".war").
// Errors: "unable to get a job fo rthe artifact".
core::Result<std::shared_ptr<decompileJob>> getIntoProjectJob(
    const core::Logger& log, const std::string& artifactPath, const std::string& projectPath,
    const std::shared_ptr<const jobSettings>& settings, internalDecompiler* decompiler,
    const std::shared_ptr<decompileRequest>& req);

}  // namespace jprov::dependency
