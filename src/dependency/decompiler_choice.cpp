#include "dependency/decompiler_choice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "core/env.h"
#include "core/fs.h"

namespace jprov::dependency {

namespace {

bool isFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string selfExecutable() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace

std::string BuiltinDecompilerPath(const std::string& executablePath) {
  auto set = core::LookupEnv(kBuiltinDecompilerEnv);
  if (set && !set->empty()) return *set;
  const std::string exe = executablePath.empty() ? selfExecutable() : executablePath;
  if (exe.empty()) return "";
  std::string jar = core::JoinPath({core::DirName(exe), kBuiltinDecompilerRelPath});
  return isFile(jar) ? jar : "";
}

DecompilerChoice ChooseDecompiler(const std::optional<std::string>& configured,
                                  const std::string& defaultPath, const std::string& builtinPath) {
  DecompilerChoice c;
  if (configured) {
    c = {*configured, "configured"};
  } else if (isFile(defaultPath)) {
    c = {defaultPath, "default"};
  } else if (!builtinPath.empty()) {
    c = {builtinPath, "built-in"};
  } else {
    c = {defaultPath, "none"};
  }
  c.exists = isFile(c.path);
  return c;
}

DecompilerChoice ChooseDecompiler(const std::optional<std::string>& configured,
                                  const std::string& defaultPath, const core::Logger& log) {
  DecompilerChoice c = ChooseDecompiler(configured, defaultPath,
                                        configured ? std::string() : BuiltinDecompilerPath());
  if (c.kind == "none") {
    log.error(core::Error::New("no decompiler found: " + defaultPath +
                               " does not exist and the built-in decompiler is not installed"),
              "using decompiler", "decompiler", c.path, "kind", c.kind);
  } else {
    log.info("using decompiler", "decompiler", c.path, "kind", c.kind);
  }
  return c;
}

}  // namespace jprov::dependency
