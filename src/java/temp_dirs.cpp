#include "java/temp_dirs.h"

#include "core/owned_dirs.h"

namespace jprov::java {

std::string TrustStoreDirPattern() { return core::OwnedDirPattern(kTrustStoreDirPrefix); }

int TrustStoreDirOwner(const std::string& name) {
  return core::OwnedDirOwner(name, kTrustStoreDirPrefix);
}

std::vector<std::string> RemoveStaleTrustStores(const std::string& tmpDir,
                                                const core::Logger& log) {
  return core::RemoveStaleOwnedDirs(tmpDir, kTrustStoreDirPrefix, "trust store directory", log);
}

void RemoveOwnTrustStores(const std::string& tmpDir) {
  core::RemoveOwnDirs(tmpDir, kTrustStoreDirPrefix);
}

}  // namespace jprov::java
