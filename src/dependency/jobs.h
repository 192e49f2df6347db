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
class DecompileRequest {
 public:
  explicit DecompileRequest(const core::Context& caller);
  ~DecompileRequest();  // removes the explosion directories
  DecompileRequest(const DecompileRequest&) = delete;
  DecompileRequest& operator=(const DecompileRequest&) = delete;

  // Hands the response to the request's collector; once the request has returned nobody reads
  // any more, and the response is dropped at once.
  void Respond(DecomplierResponse r);
  // Keeps dir until removeTempDirs or the request's destruction removes it with its contents.
  void AddTempDir(std::string dir);
  // Removes the directories added so far: once every job has answered, nobody reads them.
  void RemoveTempDirs();

  // Progress counting (DecompilerOpts::progress): a job added (a library jar or another), a
  // job answered, a library jar identified. Each reports the new counts.
  void JobAdded(bool jar);
  void JobAnswered();
  void JarIdentified();
  ProgressFunc progress;  // set before the first job runs

  core::Chan<DecomplierResponse> responses{0};      // unbuffered: the collector takes each one
  core::WaitGroup wg;                               // jobs added and not yet answered
  core::Context ctx = core::Context::Background();  // the receiver context
  core::CancelFunc cancel;                          // ends ctx when the request returns

 private:
  core::Mutex mu_;
  std::vector<std::string> temp_dirs_ GUARDED_BY(mu_);
  core::Mutex progress_mu_;  // one report at a time, counts and calls in the same order
  int64_t jobs_added_ GUARDED_BY(progress_mu_) = 0;
  int64_t jobs_answered_ GUARDED_BY(progress_mu_) = 0;
  int64_t jars_added_ GUARDED_BY(progress_mu_) = 0;
  int64_t jars_identified_ GUARDED_BY(progress_mu_) = 0;
};

class DecompileJob {
 public:
  virtual ~DecompileJob() = default;
  // Sends the job's one response on every path, then returns the job's error.
  virtual core::Error Run(const core::Context& ctx, const core::Logger& log) = 0;
};

// How running jobs add jobs to their request. Each adds 1 to req->wg before the job can run;
// a job that could not be added is not counted.
class InternalDecompiler {
 public:
  virtual ~InternalDecompiler() = default;
  // A jar job. Errors: "unable to treat %s as a dependency", "decompiler pool is closed".
  virtual core::Error InternalDecompile(const core::Context& ctx, const std::string& artifact_path,
                                        const std::shared_ptr<DecompileRequest>& req) = 0;
  // A class-directory job writing into output.
  virtual core::Error InternalDecompileClasses(const core::Context& ctx,
                                               const std::string& class_dir_path,
                                               const std::string& output,
                                               const std::shared_ptr<DecompileRequest>& req) = 0;
  // An explosion job for a .ear, .jar or .war into projectPath.
  virtual core::Error InternalDecompileIntoProject(
      const core::Context& ctx, const std::string& artifact_path, const std::string& project_path,
      const std::shared_ptr<DecompileRequest>& req) = 0;
};

// The pool's settings, handed to every job.
struct JobSettings {
  std::string m2_repo;
  std::string decompile_tool;
  std::string java_path;
  std::string maven_index_path;
  std::shared_ptr<const labels::Labeler> labeler;
  std::shared_ptr<ProcessLimiter> limiter;
  core::Context pool_ctx = core::Context::Background();  // ends when the pool is closed
};

// Runs `java -jar <decompileTool> args...` once a process slot is free, under ctx (its end
// kills the process), capturing standard output and standard error together.
core::RunResult RunDecompiler(const JobSettings& s, const core::Context& ctx,
                              const std::vector<std::string>& args);
// The error of a failed decompiler run: "<what>: <run error> - decompiler output: <last lines>"
// (the output's last lines, bounded, cleaned of terminal escapes), the run's error as its cause.
core::Error DecompilerError(const std::string& what, const core::RunResult& run);
// The command line of runDecompiler, for logs.
std::string DecompilerCommand(const JobSettings& s, const std::vector<std::string>& args);

// Decompiles one directory of class files into outputPath.
class ClassDecompileJob final : public DecompileJob {
 public:
  ClassDecompileJob(std::string class_dir_path, std::string output_path,
                    std::shared_ptr<const JobSettings> settings,
                    std::shared_ptr<DecompileRequest> req)
      : class_dir_path_(std::move(class_dir_path)),
        output_path_(std::move(output_path)),
        settings_(std::move(settings)),
        req_(std::move(req)) {}
  core::Error Run(const core::Context& ctx, const core::Logger& log) override;

 private:
  std::string class_dir_path_;
  std::string output_path_;
  std::shared_ptr<const JobSettings> settings_;
  std::shared_ptr<DecompileRequest> req_;
};

// The explosion job for artifactPath by its extension (".ear", ".jar", ".war").
// Errors: "unable to get a job fo rthe artifact".
core::Result<std::shared_ptr<DecompileJob>> GetIntoProjectJob(
    const core::Logger& log, const std::string& artifact_path, const std::string& project_path,
    const std::shared_ptr<const JobSettings>& settings, InternalDecompiler* decompiler,
    const std::shared_ptr<DecompileRequest>& req);

}  // namespace jprov::dependency
