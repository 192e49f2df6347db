// Directories named after the process that made them: "<prefix><pid>-<rest>". A provider that
// ended without cleaning up (SIGKILL, a crash) leaves its directories behind; a later provider
// removes those whose owner has ended, and never those of a process that still runs. Trust
// stores, explosion directories and decompiler scratch directories use it.
// Thread rules: any thread; the functions touch only the file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace jprov::core {

// The MkdirTemp pattern of a directory of this process: prefix + pid + "-" + rest + "*".
std::string OwnedDirPattern(std::string_view prefix, std::string_view rest = "");

// The process id in a name made from OwnedDirPattern(prefix, ...); -1 for another name (one
// without an owner, as older providers made them, or not ours at all).
int OwnedDirOwner(std::string_view name, std::string_view prefix);

// Whether the process pid may still be the one that made a directory last changed at dirTime
// (seconds since the epoch): it runs, and started before that time (its id was not reused).
bool OwnerRuns(int pid, double dir_time);

// Removes the directories directly in dir named with prefix whose owner has ended. Each removal
// is logged ("removed the <what> of a provider that has ended", keys path and pid). Returns the
// paths removed.
std::vector<std::string> RemoveStaleOwnedDirs(const std::string& dir, std::string_view prefix,
                                              std::string_view what, const Logger& log);

// The same for every directory below root, at most maxDepth levels down (root's entries are
// level 1), without following links and without descending into the directories it matches.
std::vector<std::string> RemoveStaleOwnedDirsBelow(const std::string& root, std::string_view prefix,
                                                   std::string_view what, int max_depth,
                                                   const Logger& log);

// Removes this process's own directories named with prefix in dir.
void RemoveOwnDirs(const std::string& dir, std::string_view prefix);

}  // namespace jprov::core
