// Which decompiler jar runs: the configured one, the default one when it exists, or the
// provider's built-in decompiler (decompiler/ in the source tree), which the build writes and
// the install puts at ../share/java-provider/decompiler.jar from the provider's executable.
// Thread rules: pure functions apart from reading the environment and the file system; safe
// from any thread.
#pragma once

#include <optional>
#include <string>

#include "core/log.h"

namespace jprov::dependency {

// Names the built-in decompiler jar instead of the place beside the executable.
inline constexpr const char* kBuiltinDecompilerEnv = "TRELVANE_BUILTIN_DECOMPILER";
// The built-in jar relative to the directory of the provider's executable.
inline constexpr const char* kBuiltinDecompilerRelPath = "../share/java-provider/decompiler.jar";

// TRELVANE_BUILTIN_DECOMPILER when set and not empty (whether or not the file exists, so that a
// wrong value fails loudly); else ../share/java-provider/decompiler.jar from the directory of
// executablePath (empty: this process's executable) when that file exists; else empty.
std::string BuiltinDecompilerPath(const std::string& executable_path = "");

struct DecompilerChoice {
  std::string path;  // the jar to run
  // "configured" (the "fernFlowerPath" setting), "default" (its default path), "built-in", or
  // "none" (nothing found: path is the default, so that running it names what is missing).
  std::string kind;
  bool exists = false;  // path names a regular file
};

// The configured path when there is one (even when it does not exist: the user asked for it);
// otherwise defaultPath when it exists; otherwise builtinPath when not empty; otherwise none.
DecompilerChoice ChooseDecompiler(const std::optional<std::string>& configured,
                                  const std::string& default_path, const std::string& builtin_path);

// ChooseDecompiler with this process's built-in jar, logging the choice ("using decompiler",
// keys "decompiler" and "kind"; at error level when none was found).
DecompilerChoice ChooseDecompiler(const std::optional<std::string>& configured,
                                  const std::string& default_path, const core::Logger& log);

}  // namespace jprov::dependency
