/*
 * Looks for an analyzer installation, either in the directory named by the environment or in two
 * places relative to the executable, and returns the path of its bin/analyzer. A directory counts
 * when HasLauncher finds both that program and an Equinox launcher jar.
 */
#include "java/builtin_server.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "core/env.h"

namespace jprov::java {

namespace {

namespace fs = std::filesystem;

bool HasLauncher(const fs::path& home) {
  // With an error_code, a missing or unreadable directory means false instead of an exception.
  std::error_code ec;
  if (!fs::is_regular_file(home / "bin" / "analyzer", ec)) return false;
  for (fs::directory_iterator it(home / "plugins", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind("org.eclipse.equinox.launcher_", 0) == 0 && name.size() > 4 &&
        name.compare(name.size() - 4, 4, ".jar") == 0) {
      return true;
    }
  }
  return false;
}

std::string SelfDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

}  // namespace

std::optional<std::string> FindBuiltinServer(const std::string& exe_dir) {
  std::vector<fs::path> candidates;
  // A variable that is set but empty counts as unset.
  if (auto home = core::LookupEnv(kAnalyzerHomeEnv); home && !home->empty()) {
    // An explicit choice: the places below are not tried when it is wrong.
    candidates.emplace_back(*home);
  } else {
    fs::path dir = exe_dir.empty() ? SelfDir() : exe_dir;
    if (dir.empty()) return std::nullopt;
    // With dir /opt/app/bin these are /opt/app/share/java-provider/analyzer and then
    // /opt/app/analyzer/server; the first that passes wins.
    candidates.push_back(dir / ".." / "share" / "java-provider" / "analyzer");
    candidates.push_back(dir / ".." / "analyzer" / "server");
  }
  for (const fs::path& c : candidates) {
    if (!HasLauncher(c)) continue;
    std::error_code ec;
    // Resolves the ".." parts; on failure the path is used as built.
    fs::path canon = fs::weakly_canonical(c, ec);
    return ((ec ? c : canon) / "bin" / "analyzer").string();
  }
  return std::nullopt;
}

}  // namespace jprov::java
