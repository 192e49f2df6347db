// depCache: the last dependency map of a build tool, keyed by the SHA-256 digest of its build
// file. A caller that misses holds the cache's lock until it stores the new map (or gives up),
// so concurrent callers run the external build tool once and then answer from the cache.
// Thread rules: all members are thread-safe. After useCache answers false the calling thread
// holds the lock and must end with setCachedDeps or release (on every path).
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "bldtool/build_tool.h"
#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"

namespace jprov::bldtool {

// The 32 raw SHA-256 bytes of the file at path; "" when it does not exist. Errors:
// "unable to open the pom file %s - %w", "unable to copy file to hash %s - %w".
core::Result<std::string> getHash(const std::string& path);

class depCache {
 public:
  // hashFile: the build file whose content keys the cache. depLog: named "dep-cache".
  depCache(std::string hashFile, core::Logger depLog);
  depCache(const depCache&) = delete;
  depCache& operator=(const depCache&) = delete;

  const std::string& hashFile() const { return hashFile_; }

  // True (lock released, *hit = the stored map) when the build file's digest equals the stored
  // one; false with the lock held otherwise. A digest error is logged and returned without
  // taking the lock; a ctx that ends while waiting for the lock gives its error.
  core::Result<bool> useCache(const core::Context& ctx, DepMap* hit);
  // Ends a miss. After a failed computation (computeErr set) nothing is stored, so the next
  // call computes again, and computeErr is returned. Otherwise stores deps with the build
  // file's fresh digest; a digest error is logged and returned and nothing is stored. The lock
  // is released on every path.
  core::Error setCachedDeps(DepMap deps, const core::Error& computeErr);
  // Ends a miss without storing anything.
  void release();

 private:
  std::string hashFile_;
  core::Logger depLog_;
  // A queue of capacity one used as a lock that can be waited for with a Context; it is held
  // across a computation, on the thread that missed.
  core::Chan<char> hashSync_{1};
  std::mutex fields_;  // guards hash_ and deps_ for the short reads and writes
  std::optional<std::string> hash_;
  DepMap deps_;
};

}  // namespace jprov::bldtool
