// Where the built-in analysis server lives, for clients that name no language server.
// Thread rules: all functions are thread-safe (they only read the file system and environment).
#pragma once

#include <optional>
#include <string>

namespace jprov::java {

// The environment variable that names the built-in server's directory (the one holding bin/,
// plugins/ and config_linux/), overriding the places below.
inline constexpr const char* kAnalyzerHomeEnv = "JAVA_PROVIDER_ANALYZER_HOME";

// The start script (<home>/bin/analyzer) of the built-in analysis server, whose grandparent is
// the base directory the launch expects. Looked for, in order: the directory named by
// kAnalyzerHomeEnv; <exe dir>/../share/java-provider/analyzer (installed tree);
// <exe dir>/../analyzer/server (build tree). A directory counts only when it holds the start
// script and a launcher jar under plugins/. exeDir empty means the running executable's.
std::optional<std::string> FindBuiltinServer(const std::string& exe_dir = "");

}  // namespace jprov::java
