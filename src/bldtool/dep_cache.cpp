#include "bldtool/dep_cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/unique_fd.h"
#include "core/mutex.h"

namespace jprov::bldtool {

core::Result<std::string> getHash(const std::string& path) {
  core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) return std::string();
    auto cause = core::PathError("open", path, errno);
    return core::Error::WithText("unable to open the pom file " + path + " - " + cause.message(),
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
      return core::Error::WithText("unable to copy file to hash " + path + " - " + cause.message(),
                                   cause);
    }
    EVP_DigestUpdate(md.get(), buf, static_cast<size_t>(n));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

depCache::depCache(std::string hashFile, core::Logger depLog)
    : hashFile_(std::move(hashFile)), depLog_(std::move(depLog)) {}

core::Result<bool> depCache::useCache(const core::Context& ctx, DepMap* hit, MissLock* miss) {
  auto digest = getHash(hashFile_);
  if (!digest.ok()) {
    depLog_.error(digest.error(), "unable to generate hash from pom file");
    return digest.error();
  }
  if (hashSync_.send(ctx, 0) != core::SendResult::Sent) return ctx.err();
  MissLock lock(this);
  {
    core::MutexLock lk(fields_);
    if (hash_ && *hash_ == digest.value()) {
      if (hit) *hit = deps_;
      return true;  // lock released here
    }
  }
  *miss = std::move(lock);
  return false;
}

core::Error depCache::setCachedDeps([[maybe_unused]] MissLock miss, DepMap deps, const core::Error& computeErr) {
  if (computeErr) return computeErr;
  auto digest = getHash(hashFile_);
  if (!digest.ok()) {
    depLog_.error(digest.error(), "unable to generate hash from pom file");
    return digest.error();
  }
  core::MutexLock lk(fields_);
  deps_ = std::move(deps);
  hash_ = std::move(digest).value();
  return core::Error();
}

void depCache::MissLock::release() {
  if (cache_) std::exchange(cache_, nullptr)->unlock();
}

}  // namespace jprov::bldtool
