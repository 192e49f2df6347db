/*
 * Finds and removes directories whose names carry the id of the process that made them, once that
 * process has ended. OwnedDirPattern builds such names and OwnedDirOwner reads the id back. The
 * two sweeps first collect stale paths through StaleOwner and OwnerRuns, then delete them and
 * return those removed; RemoveOwnDirs deletes this process's own. Where an owner's start time is
 * unknown, a running process with that id counts as the owner and the directory stays.
 */
#include "core/owned_dirs.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace jprov::core {

namespace {

// When the process pid started, in seconds since the epoch; -1 when unknown.
double ProcessStart(int pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat_file)), {});
  // The command name may hold blanks and parentheses: fields follow the last ')'.
  size_t close = text.rfind(')');
  // A file that could not be read leaves the text empty and ends here too.
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  unsigned long long start_ticks = 0;
  // The first field after the name is number 3 in proc's numbering; number 22 is the start time in
  // clock ticks since boot.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) start_ticks = std::strtoull(field.c_str(), nullptr, 10);
  }
  if (start_ticks == 0) return -1;
  std::ifstream proc_stat("/proc/stat");
  std::string key;
  long long boot_time = -1;
  while (proc_stat >> key) {
    if (key == "btime") {
      proc_stat >> boot_time;
      break;
    }
  }
  if (boot_time < 0) return -1;
  // With a boot time of 1000000 and 500 ticks at 100 per second, the result is 1000005.
  return static_cast<double>(boot_time) +
         static_cast<double>(start_ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The owner of path when it is a stale directory named with prefix; -1 otherwise.
int StaleOwner(const std::filesystem::path& path, std::string_view prefix) {
  int pid = OwnedDirOwner(path.filename().string(), prefix);
  if (pid < 0 || pid == ::getpid()) return -1;
  struct stat st {};
  // lstat does not follow links, so a symbolic link with a matching name is not taken for a
  // directory.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  // The modification time serves as the creation time. Entries added later move it forward, which
  // errs towards keeping the directory.
  if (OwnerRuns(pid, static_cast<double>(st.st_mtim.tv_sec))) return -1;
  return pid;
}

bool RemoveStale(const std::filesystem::path& path, int pid, std::string_view what,
                 const Logger& log) {
  std::error_code rm_err;
  // A path that is already gone is no error, so it still counts as removed.
  std::filesystem::remove_all(path, rm_err);
  if (rm_err) {
    log.Error(Error::New(rm_err.message()),
              "unable to remove the " + std::string(what) + " of a provider that has ended", "path",
              path.string(), "pid", pid);
    return false;
  }
  log.Info("removed the " + std::string(what) + " of a provider that has ended", "path",
           path.string(), "pid", pid);
  return true;
}

}  // namespace

bool OwnerRuns(int pid, double dir_time) {
  // Signal 0 only asks whether the process exists; EPERM means it does, under another user. The
  // pid must be positive, since kill treats 0 and negative values as process groups.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // For a directory time of 100, a start at 101 still counts as the owner and one at 102 does not.
  double started = ProcessStart(pid);
  // A process that started after the directory was made cannot have made it (the id was
  // reused); a second of slack for clock granularity.
  return started < 0 || started <= dir_time + 1;
}

std::string OwnedDirPattern(std::string_view prefix, std::string_view rest) {
  // The '-' after the id is where OwnedDirOwner stops reading: prefix "x-", process 42 and rest
  // "a" give "x-42-a*".
  return std::string(prefix) + std::to_string(::getpid()) + "-" + std::string(rest) + "*";
}

int OwnedDirOwner(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return -1;
  name.remove_prefix(prefix.size());
  size_t dash = name.find('-');
  // The dash's position is the number of digits; at most nine keeps the id within an int.
  if (dash == 0 || dash == std::string_view::npos || dash > 9) return -1;
  int pid = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return -1;
    pid = pid * 10 + (c - '0');
  }
  return pid > 0 ? pid : -1;
}

std::vector<std::string> RemoveStaleOwnedDirs(const std::string& dir, std::string_view prefix,
                                              std::string_view what, const Logger& log) {
  std::vector<std::string> removed;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  // Collected first and deleted afterwards, so the directory does not change under the iterator.
  // If the scan stops on an error, the paths found so far are still handled.
  std::vector<std::pair<std::filesystem::path, int>> stale;
  for (; !ec && it != end; it.increment(ec)) {
    int pid = StaleOwner(it->path(), prefix);
    if (pid > 0) stale.emplace_back(it->path(), pid);
  }
  for (const auto& [path, pid] : stale)
    if (RemoveStale(path, pid, what, log)) removed.push_back(path.string());
  return removed;
}

std::vector<std::string> RemoveStaleOwnedDirsBelow(const std::string& root, std::string_view prefix,
                                                   std::string_view what, int max_depth,
                                                   const Logger& log) {
  std::vector<std::string> removed;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(
      root, std::filesystem::directory_options::skip_permission_denied, ec);
  std::vector<std::pair<std::filesystem::path, int>> stale;
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_err;
    // is_directory follows links, so links to directories have to be ruled out separately.
    if (!it->is_directory(type_err) || it->is_symlink(type_err)) {
      it.disable_recursion_pending();
      continue;
    }
    // Entries directly in root have depth 0: a max_depth of 1 looks at those alone, 2 at one level
    // more.
    if (it.depth() + 1 >= max_depth) it.disable_recursion_pending();
    if (!it->path().filename().string().starts_with(prefix)) continue;
    // A matching directory is not searched inside, even when its owner still runs.
    it.disable_recursion_pending();
    int pid = StaleOwner(it->path(), prefix);
    if (pid > 0) stale.emplace_back(it->path(), pid);
  }
  for (const auto& [path, pid] : stale)
    if (RemoveStale(path, pid, what, log)) removed.push_back(path.string());
  return removed;
}

void RemoveOwnDirs(const std::string& dir, std::string_view prefix) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  std::vector<std::filesystem::path> own;
  for (; !ec && it != end; it.increment(ec))
    if (OwnedDirOwner(it->path().filename().string(), prefix) == ::getpid())
      own.push_back(it->path());
  for (const auto& p : own) {
    // A fresh error code for each path lets the loop go on after a failed removal.
    std::error_code rm_err;
    std::filesystem::remove_all(p, rm_err);
  }
}

}  // namespace jprov::core
