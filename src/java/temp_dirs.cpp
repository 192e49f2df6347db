/*
 * Binds the owned-directory functions of core to the single trust-store prefix, so that making a
 * name, reading its owner and both kinds of removal agree on which directories are meant.
 */
#include "java/temp_dirs.h"

#include "core/owned_dirs.h"

namespace jprov::java {

std::string TrustStoreDirPattern() { return core::OwnedDirPattern(kTrustStoreDirPrefix); }

int TrustStoreDirOwner(const std::string& name) {
  return core::OwnedDirOwner(name, kTrustStoreDirPrefix);
}

std::vector<std::string> RemoveStaleTrustStores(const std::string& tmp_dir,
                                                const core::Logger& log) {
  return core::RemoveStaleOwnedDirs(tmp_dir, kTrustStoreDirPrefix, "trust store directory", log);
}

void RemoveOwnTrustStores(const std::string& tmp_dir) {
  core::RemoveOwnDirs(tmp_dir, kTrustStoreDirPrefix);
}

}  // namespace jprov::java
