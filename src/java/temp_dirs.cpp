#include "java/temp_dirs.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/fs.h"

namespace jprov::java {

namespace {

// When the process pid started, in seconds since the epoch; -1 when unknown.
double processStart(int pid) {
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(statFile)), {});
  // The command name may hold blanks and parentheses: fields follow the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  unsigned long long startTicks = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) startTicks = std::strtoull(field.c_str(), nullptr, 10);
  }
  if (startTicks == 0) return -1;
  std::ifstream procStat("/proc/stat");
  std::string key;
  long long bootTime = -1;
  while (procStat >> key) {
    if (key == "btime") {
      procStat >> bootTime;
      break;
    }
  }
  if (bootTime < 0) return -1;
  return static_cast<double>(bootTime) +
         static_cast<double>(startTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Whether the provider that made a directory last changed at dirTime can still be running.
bool ownerRuns(int pid, double dirTime) {
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  double started = processStart(pid);
  // A process that started after the directory was made cannot have made it (the id was
  // reused); a second of slack for clock granularity.
  return started < 0 || started <= dirTime + 1;
}

}  // namespace

std::string TrustStoreDirPattern() {
  return std::string(kTrustStoreDirPrefix) + std::to_string(::getpid()) + "-*";
}

int TrustStoreDirOwner(const std::string& name) {
  std::string_view rest(name);
  if (!rest.starts_with(kTrustStoreDirPrefix)) return -1;
  rest.remove_prefix(std::string_view(kTrustStoreDirPrefix).size());
  size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 9) return -1;
  int pid = 0;
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return -1;
    pid = pid * 10 + (c - '0');
  }
  return pid > 0 ? pid : -1;
}

std::vector<std::string> RemoveStaleTrustStores(const std::string& tmpDir,
                                                const core::Logger& log) {
  std::vector<std::string> removed;
  std::error_code ec;
  std::filesystem::directory_iterator it(tmpDir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    int pid = TrustStoreDirOwner(name);
    if (pid < 0 || pid == ::getpid()) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (ownerRuns(pid, static_cast<double>(st.st_mtim.tv_sec))) continue;
    std::error_code rmErr;
    std::filesystem::remove_all(it->path(), rmErr);
    if (rmErr) {
      log.error(core::Error::New(rmErr.message()),
                "unable to remove the trust store directory of a provider that has ended", "path",
                it->path().string(), "pid", pid);
      continue;
    }
    log.info("removed the trust store directory of a provider that has ended", "path",
             it->path().string(), "pid", pid);
    removed.push_back(it->path().string());
  }
  return removed;
}

void RemoveOwnTrustStores(const std::string& tmpDir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(tmpDir, ec), end;
  std::vector<std::filesystem::path> own;
  for (; !ec && it != end; it.increment(ec))
    if (TrustStoreDirOwner(it->path().filename().string()) == ::getpid()) own.push_back(it->path());
  for (const auto& p : own) {
    std::error_code rmErr;
    std::filesystem::remove_all(p, rmErr);
  }
}

}  // namespace jprov::java
