#include "dependency/decompiler_choice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "core/env.h"
#include "core/fs.h"

namespace jprov::dependency {

namespace {

bool IsFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string SelfExecutable() {
  std::vector<char> buf(4096);
  // readlink writes no terminating NUL, so the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace

std::string BuiltinDecompilerPath(const std::string& executable_path) {
  auto set = core::LookupEnv(kBuiltinDecompilerEnv);
  if (set && !set->empty()) return *set;
  const std::string exe = executable_path.empty() ? SelfExecutable() : executable_path;
  if (exe.empty()) return "";
  std::string jar = core::JoinPath({core::DirName(exe), kBuiltinDecompilerRelPath});
  return IsFile(jar) ? jar : "";
}

DecompilerChoice ChooseDecompiler(const std::optional<std::string>& configured,
                                  const std::string& default_path, const std::string& builtin_path) {
  DecompilerChoice c;
  if (configured) {
    c = {*configured, "configured"};
  } else if (IsFile(default_path)) {
    c = {default_path, "default"};
  } else if (!builtin_path.empty()) {
    c = {builtin_path, "built-in"};
  } else {
    c = {default_path, "none"};
  }
  // Needed for each kind, because a configured path and a path from the environment get here
  // without having been tested.
  c.exists = IsFile(c.path);
  return c;
}

DecompilerChoice ChooseDecompiler(const std::optional<std::string>& configured,
                                  const std::string& default_path, const core::Logger& log) {
  // With a configured path the lookup is skipped, as its result would not be used. The std::string
  // third argument selects the path overload, so this does not call itself.
  DecompilerChoice c = ChooseDecompiler(configured, default_path,
                                        configured ? std::string() : BuiltinDecompilerPath());
  if (c.kind == "none") {
    log.Error(core::Error::New("no decompiler found: " + default_path +
                               " does not exist and the built-in decompiler is not installed"),
              "using decompiler", "decompiler", c.path, "kind", c.kind);
  } else {
    log.Info("using decompiler", "decompiler", c.path, "kind", c.kind);
  }
  return c;
}

}  // namespace jprov::dependency
