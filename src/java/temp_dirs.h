// The temporary directories of clients (trust stores) carry the process id of the provider
// that made them: "trelvane-truststore-<pid>-<random>" (core/owned_dirs.h). A provider that ended
// without its shutdown (SIGKILL, a crash) leaves its directories behind; the next provider that
// starts with the same temporary directory removes them, and never those of a provider that still
// runs. Thread rules: any thread; the functions touch only the file system.
#pragma once

#include <string>
#include <vector>

#include "core/log.h"

namespace jprov::java {

inline constexpr const char* kTrustStoreDirPrefix = "trelvane-truststore-";

// The MkdirTemp pattern of a trust-store directory of this process.
std::string TrustStoreDirPattern();

// The process id in a trust-store directory's name; -1 for another name (one of an older
// provider without it, or not a trust store at all).
int TrustStoreDirOwner(const std::string& name);

// Removes the trust-store directories in tmpDir whose owner has ended: no process has that id,
// or the process that has it started after the directory was made (the id was reused). Each
// removal is logged with the directory and the owner's id. Returns the paths removed.
std::vector<std::string> RemoveStaleTrustStores(const std::string& tmp_dir,
                                                const core::Logger& log);

// Removes this process's own trust-store directories (the end of a shutdown, when a client's
// Stop has not finished in time).
void RemoveOwnTrustStores(const std::string& tmp_dir);

}  // namespace jprov::java
