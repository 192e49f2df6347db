/*
 * Reuses a dependency map for as long as its build file keeps the same digest. UseCache hashes the
 * file, waits for the lock and compares; on a miss the caller leaves with the lock, computes the
 * map and hands both to SetCachedDeps. hash_sync_ spans that whole computation, while fields_
 * guards only the short access to hash_ and deps_.
 */
#include "bldtool/dep_cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/unique_fd.h"
#include "core/mutex.h"

namespace jprov::bldtool {

core::Result<std::string> GetHash(const std::string& path) {
  core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) return std::string();
    auto cause = core::PathError("open", path, errno);
    return core::Error::WithText("unable to open the pom file " + path + " - " + cause.Message(),
                                 cause);
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(file.Get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      auto cause = core::PathError("read", path, errno);
      return core::Error::WithText("unable to copy file to hash " + path + " - " + cause.Message(),
                                   cause);
    }
    EVP_DigestUpdate(md.get(), buf, static_cast<size_t>(n));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

DepCache::DepCache(std::string hash_file, core::Logger dep_log)
    : hash_file_(std::move(hash_file)), dep_log_(std::move(dep_log)) {}

core::Result<bool> DepCache::UseCache(const core::Context& ctx, DepMap* hit, MissLock* miss) {
  auto digest = GetHash(hash_file_);
  if (!digest.Ok()) {
    dep_log_.Error(digest.Error(), "unable to generate hash from pom file");
    return digest.Error();
  }
  // The queue holds one element: sending takes the lock, and a second sender waits until Unlock
  // receives it or ctx ends.
  if (hash_sync_.Send(ctx, 0) != core::SendResult::kSent) return ctx.Err();
  MissLock lock(this);
  {
    core::MutexLock lk(fields_);
    // An unset hash_ means nothing is stored yet, distinct from the empty digest of a missing
    // file.
    if (hash_ && *hash_ == digest.Value()) {
      if (hit) *hit = deps_;
      return true;  // lock released here
    }
  }
  *miss = std::move(lock);
  return false;
}

core::Error DepCache::SetCachedDeps([[maybe_unused]] MissLock miss, DepMap deps, const core::Error& compute_err) {
  if (compute_err) return compute_err;
  auto digest = GetHash(hash_file_);
  if (!digest.Ok()) {
    dep_log_.Error(digest.Error(), "unable to generate hash from pom file");
    return digest.Error();
  }
  // miss is a parameter and outlives lk, so the next waiting caller gets the lock only after both
  // fields are stored.
  core::MutexLock lk(fields_);
  deps_ = std::move(deps);
  hash_ = std::move(digest).Value();
  return core::Error();
}

void DepCache::MissLock::Release() {
  // cache_ is cleared first, so a second Release, or the destructor after it, does not unlock
  // again.
  if (cache_) std::exchange(cache_, nullptr)->Unlock();
}

}  // namespace jprov::bldtool
