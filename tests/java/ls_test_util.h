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

#include "core/env.h"
#include "core/log.h"
#include "core/process.h"
#include "core/test_util.h"

namespace jprov::java::testing {

using core::testing::readFile;
using core::testing::TempTree;

// The built fake language server (its base directory and start script).
inline std::string FakeHome() { return FAKE_JDTLS_HOME; }
inline std::string FakeScript() { return FakeHome() + "/bin/jdtls"; }

// Sets entries of the provider-wide environment table for one test, and puts back what was
// there before.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<std::string, std::string>> entries) {
    for (const auto& [k, v] : entries) set(k, v);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        core::Setenv(it->first, *it->second);
      } else {
        core::Unsetenv(it->first);
      }
    }
  }
  void set(const std::string& key, const std::string& value) {
    saved_.emplace_back(key, core::LookupEnv(key));
    core::Setenv(key, value);
  }
  void unset(const std::string& key) {
    saved_.emplace_back(key, core::LookupEnv(key));
    core::Unsetenv(key);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A logger at a given level whose lines are kept in a temporary file.
class LogCapture {
 public:
  explicit LogCapture(int level = 9) : file_(std::tmpfile()) {
    sink_ = std::make_shared<core::LogSink>(file_, level);
  }
  ~LogCapture() { std::fclose(file_); }
  core::Logger logger() const { return core::Logger(sink_); }
  std::string text() const {
    std::fflush(file_);
    std::string out;
    std::FILE* f = std::fopen(("/proc/self/fd/" + std::to_string(fileno(file_))).c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
  }
  bool has(const std::string& needle) const { return text().find(needle) != std::string::npos; }
  size_t count(const std::string& needle) const {
    std::string t = text();
    size_t n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  std::FILE* file_;
  std::shared_ptr<core::LogSink> sink_;
};

// Polls pred until it holds or the time passes.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// True when neither the process nor anything of its process group is left.
inline bool processGone(int pid) {
  if (pid <= 0) return true;
  bool self = ::kill(pid, 0) != 0 && errno == ESRCH;
  bool group = ::kill(-pid, 0) != 0 && errno == ESRCH;
  return self && group;
}

// The real java of this machine, found on PATH.
inline std::string RealJava() {
  auto p = core::LookPath("java", core::Getenv("PATH"));
  return p.ok() ? p.value() : "/usr/bin/java";
}

// A JAVA_HOME whose bin/java writes each invocation's arguments, one per line after a line
// "--", to record and then runs the real java.
inline std::string RecordingJavaHome(const TempTree& tmp, const std::string& record) {
  tmp.write("javahome/bin/java",
            "#!/bin/sh\n"
            "{ echo --; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> '" +
                record + "'\nexec '" + RealJava() + "' \"$@\"\n",
            0755);
  return tmp / "javahome";
}

// The arguments of the last invocation recorded by RecordingJavaHome.
inline std::vector<std::string> LastInvocation(const std::string& record) {
  std::string text = readFile(record);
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
  tmp.write(rel + "/pom.xml",
            "<project><modelVersion>4.0.0</modelVersion><groupId>org.example</groupId>"
            "<artifactId>demo</artifactId><version>1.0</version></project>\n");
  tmp.write(rel + "/src/main/java/org/example/Util.java",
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
