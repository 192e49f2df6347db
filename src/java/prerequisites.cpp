/*
 * Finds out, before the real work begins, which programs and files a given input will need and
 * lacks. MissingPrerequisites first sorts the location into archive, Gradle project, Maven project
 * or none of these, then runs the checks that fit and collects one message for each gap.
 * CheckPrerequisites folds those messages into a single error. Nothing is started or changed here,
 * so the answer holds only for the moment of the call.
 */
#include "java/prerequisites.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "bldtool/build_tool.h"
#include "core/env.h"
#include "core/fs.h"
#include "core/process.h"
#include "dependency/decompiler.h"
#include "dependency/decompiler_choice.h"
#include "java/ls_process.h"

namespace jprov::java {

namespace {

constexpr const char* kNoServer = "invalid lspServerPath provided, unable to init java provider";

bool IsFile(const std::string& path) {
  // Follows symbolic links, so a link to a regular file counts as a file, while a directory or a
  // broken link does not.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsExecutable(const std::string& path) {
  return IsFile(path) && ::access(path.c_str(), X_OK) == 0;
}

// A program as the provider will start it: a path, or a name looked up on PATH.
bool Runnable(const std::string& program) {
  // Mirrors how a program is started: a name with a slash is used as a path and PATH is not
  // searched for it.
  if (program.find('/') != std::string::npos) return IsExecutable(program);
  return core::LookPath(program).Ok();
}

// The java that the language server or the decompiler runs.
std::optional<std::string> MissingJava(const char* for_what, const std::string& java) {
  if (Runnable(java)) return std::nullopt;
  return std::string("java for ") + for_what + ": " + java +
         " cannot be run; install a JDK 17 or later (apt-get install default-jdk) and put its java "
         "on PATH or set JAVA_HOME";
}

}  // namespace

std::vector<std::string> MissingPrerequisites(const PrerequisiteInput& in) {
  std::vector<std::string> missing;
  auto add = [&](std::optional<std::string> m) {
    if (m && std::find(missing.begin(), missing.end(), *m) == missing.end()) missing.push_back(*m);
  };

  // The kinds exclude each other, in this order: a remote or local archive, then Gradle, then
  // Maven. A directory that holds both build.gradle and pom.xml is therefore checked as a Gradle
  // project.
  const bool download = in.location.starts_with("mvn://");
  const bool archive = download || bldtool::IsArchiveLocation(in.location);
  const bool gradle =
      !archive && !in.location.empty() && IsFile(core::JoinPath({in.location, "build.gradle"}));
  const bool maven =
      !archive && !gradle && !in.location.empty() &&
      IsFile(core::JoinPath(
          {in.location, in.dependency_path.empty() ? std::string("pom.xml") : in.dependency_path}));

  // With a server already connected there is no process to launch, so neither its files nor a java
  // for it are checked.
  if (!in.language_server_given) {
    if (in.lsp_server_path.empty()) {
      if (!in.builtin_server) {
        missing.push_back(std::string(kNoServer) +
                          ": no language server (\"lspServerPath\" is not set and the built-in "
                          "analysis server is not installed); set \"lspServerPath\" to the "
                          "language server's start script");
      }
    } else {
      // The launch reads the launcher jar below the start script's grandparent.
      auto base = AbsolutePath(core::DirName(core::DirName(in.lsp_server_path)));
      // For a start script /opt/ls/bin/start the base is /opt/ls. When no absolute path can be
      // made, the launcher check is skipped and adds no message.
      if (base.Ok()) {
        auto launcher = FindEquinoxLauncher(*base);
        if (!launcher.Ok()) {
          missing.push_back("failed to find equinox launcher - " + launcher.Error().Message());
        }
      }
    }
    // JAVA_HOME's java when it has one, else the one on PATH.
    auto java = GetJavaExecutable(core::Context::Background(), false);
    // If no executable was determined, the plain name "java" is tested, which makes Runnable
    // search PATH.
    add(MissingJava("the language server", java.Ok() ? *java : "java"));
  }

  // An archive needs Maven in either mode, a Maven project only in "full" mode.
  if (archive || (maven && in.mode == "full")) {
    if (!core::LookPath("mvn").Ok()) {
      missing.push_back(std::string("mvn: not found on PATH, needed ") +
                        (archive ? "for archives" : "for Maven projects") +
                        "; install Maven (apt-get install maven) or add its bin directory to "
                        "PATH");
    }
  }
  if (archive) {
    auto choice = dependency::ChooseDecompiler(in.fern_flower_path, in.default_decompiler,
                                               in.fern_flower_path ? "" : in.builtin_decompiler);
    if (!choice.exists) {
      missing.push_back(
          "no decompiler to run: " + choice.path +
          (choice.kind == "configured"
               ? " (\"fernFlowerPath\") does not exist; set \"fernFlowerPath\" to a decompiler "
                 "jar, or leave it out to use the built-in decompiler"
               : " does not exist and the built-in decompiler is not installed; set "
                 "\"fernFlowerPath\" to a decompiler jar"));
    }
    add(MissingJava("the decompiler", dependency::JavaLauncher()));
  }
  if (gradle) {
    // At most one of the two wrapper messages appears: the execute permission is tested only once
    // the file is known to exist.
    const std::string wrapper = core::JoinPath({in.location, "gradlew"});
    if (!IsFile(wrapper)) {
      missing.push_back("a gradle wrapper is not present in the project: " + wrapper +
                        " does not exist; add the project's Gradle wrapper (gradle wrapper)");
    } else if (::access(wrapper.c_str(), X_OK) != 0) {
      missing.push_back("the gradle wrapper " + wrapper +
                        " is not executable; make it so (chmod +x gradlew)");
    }
    // JAVA8_HOME counts only when it is non-empty and has an executable bin/java; otherwise the
    // general java has to be runnable. Only when both fail is an entry added.
    auto java8 = core::LookupEnv("JAVA8_HOME");
    const bool have_java8 =
        java8 && !java8->empty() && IsExecutable(core::JoinPath({*java8, "bin", "java"}));
    if (!have_java8 && !Runnable(dependency::JavaLauncher())) {
      missing.push_back(
          "java for Gradle: neither JAVA8_HOME, JAVA_HOME nor PATH names a java; set JAVA8_HOME "
          "(Gradle up to 8.14) or JAVA_HOME to a JDK, or put its java on PATH");
    }
  }
  return missing;
}

core::Error CheckPrerequisites(const PrerequisiteInput& in) {
  // A single gap is returned without the common prefix, so its text reads as a complete error. Two
  // gaps "a" and "b" give "missing prerequisites: a; b".
  auto missing = MissingPrerequisites(in);
  if (missing.empty()) return core::Error();
  if (missing.size() == 1) return core::Error::New(missing.front());
  std::string text = "missing prerequisites: ";
  for (size_t i = 0; i < missing.size(); ++i) text += (i ? "; " : "") + missing[i];
  return core::Error::New(text);
}

}  // namespace jprov::java
