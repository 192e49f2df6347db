// depCache: the last dependency map of a build tool, keyed by the SHA-256 digest of its build
// file. A caller that misses holds the cache's lock until it stores the new map (or gives up),
// so concurrent callers run the external build tool once and then answer from the cache.
// Thread rules: all members are thread-safe. A miss hands out a MissLock, a move-only token that
// holds the lock until it is given to setCachedDeps or dropped, so every path (an early return,
// an exception) releases it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "bldtool/build_tool.h"
#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/mutex.h"

namespace jprov::bldtool {

// The 32 raw SHA-256 bytes of the file at path; "" when it does not exist. Errors:
// "unable to open the pom file %s - %w", "unable to copy file to hash %s - %w".
core::Result<std::string> GetHash(const std::string& path);

class DepCache {
 public:
  // The cache's lock, held by the caller that missed until it stores a map or lets go.
  class MissLock {
   public:
    MissLock() = default;
    MissLock(MissLock&& o) noexcept : cache_(std::exchange(o.cache_, nullptr)) {}
    MissLock& operator=(MissLock&& o) noexcept {
      if (this != &o) {
        Release();
        cache_ = std::exchange(o.cache_, nullptr);
      }
      return *this;
    }
    ~MissLock() { Release(); }
    bool Held() const { return cache_ != nullptr; }
    // Ends the miss without storing anything: the next caller computes again.
    void Release();

   private:
    friend class DepCache;
    explicit MissLock(DepCache* c) : cache_(c) {}
    DepCache* cache_ = nullptr;
  };

  // hashFile: the build file whose content keys the cache. depLog: named "dep-cache".
  DepCache(std::string hash_file, core::Logger dep_log);
  DepCache(const DepCache&) = delete;
  DepCache& operator=(const DepCache&) = delete;

  const std::string& HashFile() const { return hash_file_; }

  // True (*hit = the stored map, no lock held) when the build file's digest equals the stored
  // one; false with *miss holding the lock otherwise. A digest error is logged and returned
  // without taking the lock; a ctx that ends while waiting for the lock gives its error.
  core::Result<bool> UseCache(const core::Context& ctx, DepMap* hit, MissLock* miss);
  // Ends a miss. After a failed computation (computeErr set) nothing is stored, so the next
  // call computes again, and computeErr is returned. Otherwise stores deps with the build
  // file's fresh digest; a digest error is logged and returned and nothing is stored. The lock
  // is released on every path.
  core::Error SetCachedDeps(MissLock miss, DepMap deps, const core::Error& compute_err);

 private:
  void Unlock() { (void)hash_sync_.TryRecv(); }

  std::string hash_file_;
  core::Logger dep_log_;
  // A queue of capacity one used as a lock that can be waited for with a Context; it is held
  // across a computation, on the thread that missed.
  core::Chan<char> hash_sync_{1};
  core::Mutex fields_;  // for the short reads and writes
  std::optional<std::string> hash_ GUARDED_BY(fields_);
  DepMap deps_ GUARDED_BY(fields_);
};

}  // namespace jprov::bldtool
