// What Init needs, checked up front: each missing piece named with how to provide it, and
// nothing asked that the project does not need.
#include "java/prerequisites.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/test_util.h"

namespace jprov::java {
namespace {

using core::testing::ScopedEnv;
using core::testing::TempTree;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class Prerequisites : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.Write("bin/mvn", "#!/bin/sh\n", 0755);
    t_.Write("bin/java", "#!/bin/sh\n", 0755);
    t_.Write("nobin/.keep", "");
    t_.Write("maven/pom.xml", "<project/>\n");
    t_.Write("gradle/build.gradle", "\n");
    t_.Write("gradle/gradlew", "#!/bin/sh\n", 0755);
    t_.Write("gradle-nowrapper/build.gradle", "\n");
    t_.Write("gradle-noexec/build.gradle", "\n");
    t_.Write("gradle-noexec/gradlew", "#!/bin/sh\n", 0644);
    t_.Write("apps/shop.war", "");
    t_.Write("decompiler.jar", "");
    t_.Write("ls/plugins/org.eclipse.equinox.launcher_1.0.jar", "");
    env_.Set("PATH", t_ / "bin");
    env_.Unset("JAVA_HOME");
    env_.Unset("JAVA8_HOME");
  }

  // Everything a full analysis of the Maven project needs.
  PrerequisiteInput Base(const std::string& location) {
    PrerequisiteInput in;
    in.location = t_ / location;
    in.mode = "full";
    in.lsp_server_path = t_ / "ls/bin/jdtls";
    in.default_decompiler = t_ / "no-default.jar";
    in.builtin_decompiler = t_ / "decompiler.jar";
    return in;
  }

  TempTree t_;
  ScopedEnv env_;
};

TEST_F(Prerequisites, WhatEachKindOfProjectNeeds) {
  struct Case {
    std::string name;
    std::string location;
    std::function<void(PrerequisiteInput&)> change;
    bool without_mvn;
    bool without_java;
    std::vector<std::string> want;  // the start of each missing entry
  };
  const std::vector<Case> cases = {
      {"maven, all there", "maven", nullptr, false, false, {}},
      {"maven full without mvn",
       "maven",
       nullptr,
       true,
       false,
       {"mvn: not found on PATH, needed for Maven projects; install Maven"}},
      {"maven source-only needs no mvn",
       "maven",
       [](PrerequisiteInput& in) { in.mode = "source-only"; },
       true,
       false,
       {}},
      {"archive, all there", "apps/shop.war", nullptr, false, false, {}},
      {"archive without mvn nor the configured decompiler",
       "apps/shop.war",
       [this](PrerequisiteInput& in) { in.fern_flower_path = t_ / "gone.jar"; },
       true,
       false,
       {"mvn: not found on PATH, needed for archives",
        "no decompiler to run: " + (t_ / "gone.jar") + " (\"fernFlowerPath\") does not exist"}},
      {"archive without any decompiler",
       "apps/shop.war",
       [](PrerequisiteInput& in) { in.builtin_decompiler = ""; },
       false,
       false,
       {"no decompiler to run: " + (t_ / "no-default.jar") +
        " does not exist and the built-in decompiler is not installed"}},
      {"download needs what an archive does",
       "",
       [](PrerequisiteInput& in) {
         in.location = "mvn://org.acme:app:1.0@/tmp/x";
         in.builtin_decompiler = "";
       },
       true,
       false,
       {"mvn: not found on PATH, needed for archives", "no decompiler to run: "}},
      {"gradle, all there (the java on PATH)", "gradle", nullptr, true, false, {}},
      {"gradle without its wrapper",
       "gradle-nowrapper",
       nullptr,
       false,
       false,
       {"a gradle wrapper is not present in the project: " + (t_ / "gradle-nowrapper/gradlew")}},
      {"gradle with a wrapper that cannot run",
       "gradle-noexec",
       nullptr,
       false,
       false,
       {"the gradle wrapper " + (t_ / "gradle-noexec/gradlew") + " is not executable"}},
      {"gradle without any java",
       "gradle",
       nullptr,
       false,
       true,
       {"java for the language server: java cannot be run", "java for Gradle: neither JAVA8_HOME"}},
      {"language server without its launcher",
       "maven",
       [this](PrerequisiteInput& in) { in.lsp_server_path = t_ / "nols/bin/jdtls"; },
       false,
       false,
       {"failed to find equinox launcher - failed to read plugins directory: open " +
        (t_ / "nols/plugins")}},
      {"a connected language server needs no launch",
       "maven",
       [](PrerequisiteInput& in) {
         in.language_server_given = true;
         in.lsp_server_path = "";
       },
       false,
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.without_java ? t_ / "nobin" : t_ / "bin";
    if (c.without_mvn) {
      t_.Write("javaonly/java", "#!/bin/sh\n", 0755);
      path = c.without_java ? t_ / "nobin" : t_ / "javaonly";
    }
    env_.Set("PATH", path);
    PrerequisiteInput in = Base(c.location);
    if (c.change) c.change(in);
    auto missing = MissingPrerequisites(in);
    ASSERT_EQ(missing.size(), c.want.size()) << ::testing::PrintToString(missing);
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_THAT(missing[i], StartsWith(c.want[i]));
    EXPECT_EQ(static_cast<bool>(CheckPrerequisites(in)), !c.want.empty());
  }
}

TEST_F(Prerequisites, OneMessageNamingEverythingMissing) {
  PrerequisiteInput in = Base("apps/shop.war");
  in.lsp_server_path = "";
  in.builtin_server = std::nullopt;
  in.builtin_decompiler = "";
  env_.Set("PATH", t_ / "nobin");
  core::Error err = CheckPrerequisites(in);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("missing prerequisites: invalid lspServerPath provided"));
  for (const char* part : {"set \"lspServerPath\" to the language server's start script",
                           "java for the language server", "mvn: not found on PATH",
                           "no decompiler to run", "java for the decompiler"})
    EXPECT_THAT(err.Message(), HasSubstr(part));

  // One missing piece is the message itself.
  env_.Set("PATH", t_ / "bin");
  PrerequisiteInput only_server = Base("maven");
  only_server.lsp_server_path = "";
  EXPECT_EQ(CheckPrerequisites(only_server).Message(),
            "invalid lspServerPath provided, unable to init java provider: no language server "
            "(\"lspServerPath\" is not set and the built-in analysis server is not installed); "
            "set \"lspServerPath\" to the language server's start script");
  only_server.builtin_server = t_ / "analyzer/bin/analyzer";
  EXPECT_FALSE(CheckPrerequisites(only_server));
}

}  // namespace
}  // namespace jprov::java
