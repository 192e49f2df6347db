// What Init will need, checked before any long work (download, decompiling, Maven, Gradle): a
// language server (the named one or the built-in one), a decompiler for archives, `mvn` for
// archives and for Maven projects analysed in full, the project's `gradlew` and a Java for
// Gradle projects, and a Java for the language server and the decompiler. One message names
// everything missing and how to provide it.
// Thread rules: reads the file system and the environment only; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace jprov::java {

struct PrerequisiteInput {
  std::string location;                // as Init received it (a directory, an archive, "mvn://...")
  std::string dependency_path;         // the InitConfig's DependencyPath
  std::string mode;                    // "full" or "source-only"
  bool language_server_given = false;  // the host connected one already (no process to start)
  std::string lsp_server_path;         // "lspServerPath" ("" for none)
  std::optional<std::string> fern_flower_path;  // "fernFlowerPath" when set
  std::string default_decompiler;               // the decompiler's default path
  std::string builtin_decompiler;               // the built-in decompiler jar ("" when none)
  std::optional<std::string> builtin_server;    // the built-in analysis server's start script
};

// What is missing, one entry each: "<what>: <how to provide it>". Empty when nothing is.
std::vector<std::string> MissingPrerequisites(const PrerequisiteInput& in);

// The error of MissingPrerequisites: empty when nothing is missing, the entry itself when one
// is, else "missing prerequisites: a; b; ...".
core::Error CheckPrerequisites(const PrerequisiteInput& in);

}  // namespace jprov::java
