// The decompiler pool: turns Java binaries into sources with an outside decompiler jar run as a
// child `java` process. A request (Decompile: one jar as a dependency; DecompileIntoProject: a
// jar, war or ear exploded into a Maven-style project) runs its first job on the calling thread;
// jobs add further jobs (nested archives, class directories, library jars) to a queue served by
// worker threads; every job sends exactly one response; the request returns once every job
// added on its behalf has answered, with the artifacts identified (artifact.h).
//
// Bounds and progress:
//  - At most `ProcessLimiter::capacity()` decompiler processes run at once, across every pool
//    that shares the limiter. By default all pools share one process-wide limiter of
//    DefaultMaxDecompilerProcesses() slots (TRELVANE_DECOMPILER_PROCESSES, else the number of
//    CPUs, at least 1, at most 4); pass your own in DecompilerOpts::limiter to change it. Waiting
//    for a slot follows the caller's Context, so one result per jar still comes back, only later.
//  - A job that adds a job never waits for room in the queue: when it is full the new job runs
//    at once on the adding thread, so the queue drains even when every worker is adding.
//  - Responses of a request that has already returned are dropped instead of blocking a worker.
//  - Close (or destruction) stops the workers: the owner of a pool closes it once its
//    resolution has finished; queued jobs are dropped and running decompiler processes killed.
//  - Explosion directories are unique and removed once the request that used them is over.
//
// Thread rules: Decompile and DecompileIntoProject may run from many threads at once. Close may
// run from any thread at any time (a request still waiting then fails); destroy the pool only
// once no call on it is running.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "dependency/artifact.h"

namespace jprov::dependency {

// Counts decompiler processes running at once.
class ProcessLimiter {
 public:
  explicit ProcessLimiter(int slots);
  int Capacity() const { return static_cast<int>(slots_.Capacity()); }

  // Holds one slot until destroyed.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    Slot& operator=(Slot&& o) noexcept;
    ~Slot() { Release(); }

   private:
    friend class ProcessLimiter;
    explicit Slot(ProcessLimiter* l) : l_(l) {}
    void Release();
    ProcessLimiter* l_ = nullptr;
  };
  // Waits for a free slot; the Context's error when it ends first.
  core::Result<Slot> Acquire(const core::Context& ctx);

 private:
  core::Chan<char> slots_;
};

// The environment variable that sets the process-wide bound (docs/binaries.md).
inline constexpr const char* kDecompilerProcessesEnv = "TRELVANE_DECOMPILER_PROCESSES";
inline constexpr int kMaxDecompilerProcesses = 64;
// TRELVANE_DECOMPILER_PROCESSES when it is a whole number from 1 to 64; otherwise the number of
// CPUs, at least 1, at most 4: each decompiler is a JVM that may take a quarter of the memory,
// and it is CPU-bound. Read at each call.
int DefaultMaxDecompilerProcesses();
// The limiter shared by every pool that is not given one; its size is
// DefaultMaxDecompilerProcesses() at the first call, fixed for the life of the process.
std::shared_ptr<ProcessLimiter> DefaultDecompilerLimiter();

// The one message a job sends when it ends.
struct DecomplierResponse {
  std::vector<JavaArtifact> artifacts;
  std::string ouput_location_base;  // the job's main output (informational)
  core::Error err;
};

// The outcome of a request: the artifacts and, when something failed, the error (the first job
// failing gives an empty list).
struct DecompileResult {
  std::vector<JavaArtifact> artifacts;
  core::Error err;
  // The first job succeeded and every job added has answered: err, if any, only tells of jobs
  // that failed on their own (a library jar, a class directory), and the artifacts are whole.
  bool complete = false;
};

// Progress of a request, for a progress bar: step "identify" counts library jars identified of
// those found so far, step "decompile" jobs answered of jobs added (the first, the explosion,
// included). Totals grow as jobs find more work. Called from the pool's threads, one call at a
// time per request, in order; it must not block for long.
using ProgressFunc = std::function<void(const std::string& step, int64_t current, int64_t total)>;

struct DecompilerOpts {
  std::string decompile_tool;  // the decompiler jar
  core::Logger log;
  int workers = 0;  // 0: 10
  std::shared_ptr<const labels::Labeler> labler;
  std::string m2_repo;                       // repository root the jar jobs write into
  std::string maven_index_path;               // artifact.h
  std::string java;                         // Java launcher; empty: javaLauncher()
  std::shared_ptr<ProcessLimiter> limiter;  // null: DefaultDecompilerLimiter()
  ProgressFunc progress;                    // may be empty
};

class Decompiler {
 public:
  virtual ~Decompiler() = default;
  // One jar as a dependency (JarArtifact). Errors: "unable to treat %s as a dependency"; the
  // jar job's error (no artifacts); else the first error of any response, with the artifacts
  // unsorted. On success the artifacts sorted by group, artifact, version.
  virtual DecompileResult Decompile(const core::Context& ctx, const std::string& artifact_path) = 0;
  // A .jar, .war or .ear exploded into projectPath. Errors: "unable to treat %s as a
  // dependency"; the first job's error; else every response error joined by line feeds, with
  // the artifacts unsorted.
  virtual DecompileResult DecompileIntoProject(const core::Context& ctx,
                                               const std::string& artifact_path,
                                               const std::string& project_path) = 0;
  // Stops the workers (once); later requests fail with "decompiler pool is closed".
  virtual void Close() = 0;
};

// Starts the pool's workers. Never fails.
core::Result<std::shared_ptr<Decompiler>> GetDecompiler(DecompilerOpts opts);

// JAVA_HOME/bin/java when JAVA_HOME is set and not empty, else `java` from PATH (the bare name
// when PATH has none, so that running it reports the lookup error).
std::string JavaLauncher();

// From the last "." to the end when no "/" or "\" follows it; else empty. Case kept.
std::string Extension(std::string_view path);

}  // namespace jprov::dependency
