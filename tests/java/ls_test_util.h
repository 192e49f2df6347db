// Helpers of the language-server tests: environment entries scoped to a test, a log captured
// in a file, a small Java project, and a recording `java` wrapper for JAVA_HOME.
#pragma once

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/env.h"
#include "core/log.h"
#include "core/process.h"
#include "core/test_util.h"

namespace jprov::java::testing {

using core::testing::ReadFile;
using core::testing::TempTree;

// The built fake language server (its base directory and start script).
inline std::string FakeHome() { return FAKE_JDTLS_HOME; }
inline std::string FakeScript() { return FakeHome() + "/bin/jdtls"; }

using core::testing::LogCapture;
using core::testing::ScopedEnv;

inline core::Context Bg() { return core::Context::Background(); }

// Polls pred until it holds or the time passes.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// True when neither the process nor anything of its process group is left.
inline bool ProcessGone(int pid) {
  if (pid <= 0) return true;
  bool self = ::kill(pid, 0) != 0 && errno == ESRCH;
  bool group = ::kill(-pid, 0) != 0 && errno == ESRCH;
  return self && group;
}

// The real java of this machine, found on PATH.
inline std::string RealJava() {
  auto p = core::LookPath("java", core::Getenv("PATH"));
  return p.Ok() ? p.Value() : "/usr/bin/java";
}

// A JAVA_HOME whose bin/java writes each invocation's arguments, one per line after a line
// "--", to record and then runs the real java.
inline std::string RecordingJavaHome(const TempTree& tmp, const std::string& record) {
  tmp.Write("javahome/bin/java",
            "#!/bin/sh\n"
            "{ echo --; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> '" +
                record + "'\nexec '" + RealJava() + "' \"$@\"\n",
            0755);
  return tmp / "javahome";
}

// The arguments of the last invocation recorded by RecordingJavaHome.
inline std::vector<std::string> LastInvocation(const std::string& record) {
  std::string text = ReadFile(record);
  size_t start = text.rfind("--\n");
  std::vector<std::string> args;
  if (start == std::string::npos) return args;
  for (size_t p = start + 3; p < text.size();) {
    size_t nl = text.find('\n', p);
    if (nl == std::string::npos) nl = text.size();
    args.push_back(text.substr(p, nl - p));
    p = nl + 1;
  }
  return args;
}

// A small Maven project: a class that calls a helper, uses java.util and an annotation.
inline std::string WriteJavaProject(const TempTree& tmp, const std::string& rel = "project") {
  tmp.Write(rel + "/pom.xml",
            "<project><modelVersion>4.0.0</modelVersion><groupId>org.example</groupId>"
            "<artifactId>demo</artifactId><version>1.0</version></project>\n");
  tmp.Write(rel + "/src/main/java/org/example/Util.java",
            "package org.example;\n"
            "\n"
            "import java.util.ArrayList;\n"
            "import java.util.List;\n"
            "\n"
            "public class Util implements Runnable {\n"
            "  private List<String> names = new ArrayList<>();\n"
            "\n"
            "  @Override\n"
            "  public void run() {\n"
            "    Util.helper(names.size());\n"
            "  }\n"
            "\n"
            "  static void helper(int n) {}\n"
            "}\n");
  return tmp / rel;
}

}  // namespace jprov::java::testing
