// Maven tool parts that need no Maven run: arguments, the local-repository fallback (with no
// mvn on PATH, the query fails to start) and settings files.
#include "bldtool/maven.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bldtool/maven_resolver.h"
#include "bldtool_test_util.h"
#include "core/env.h"

namespace jprov::bldtool {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::TempTree;

TEST(MavenArgs, DependencyTreeOrder) {
  testing::ScopedEnv env{"PATH", "HOME", "TRELVANE_TRUSTSTORE_PASSWORD"};
  core::Unsetenv("TRELVANE_TRUSTSTORE_PASSWORD");
  mavenBaseTool base;
  EXPECT_TRUE(base.dependencyTreeArgs().empty());
  base.mvnSettingsFile = "/u.xml";
  base.mvnGlobalSettingsFile = "/g.xml";
  base.mvnInsecure = true;
  base.mvnTrustStore = "/t/truststore.jks";
  EXPECT_THAT(base.dependencyTreeArgs(),
              ElementsAre("-s", "/u.xml", "-gs", "/g.xml", "-Dmaven.resolver.transport=wagon",
                          "-Dmaven.wagon.http.ssl.insecure=true",
                          "-Djavax.net.ssl.trustStore=/t/truststore.jks",
                          "-Djavax.net.ssl.trustStorePassword=changeit"));
}

TEST(MavenSettingsRepo, LocalRepositoryOfASettingsFile) {
  testing::ScopedEnv env{"PATH", "HOME", "TRELVANE_TRUSTSTORE_PASSWORD"};
  TempTree t;
  core::Setenv("HOME", "/home/u");
  struct Case {
    const char* name;
    const char* xml;
    const char* want;
  };
  const Case cases[] = {
      {"plain", "<settings><localRepository>/r</localRepository></settings>", "/r"},
      {"namespaced, blanks around",
       "<?xml version=\"1.0\"?><settings xmlns=\"http://maven.apache.org/SETTINGS/1.0.0\">\n"
       "  <localRepository>\n    /r2\n  </localRepository>\n</settings>",
       "/r2"},
      {"user home", "<settings><localRepository>${user.home}/m2</localRepository></settings>",
       "/home/u/m2"},
      {"none", "<settings><offline>true</offline></settings>", ""},
      {"other root", "<project><localRepository>/r</localRepository></project>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = settingsLocalRepository(t.write("s.xml", c.xml));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), c.want);
  }
  EXPECT_FALSE(settingsLocalRepository(t.write("bad.xml", "<settings><localRepo")).ok());
  EXPECT_FALSE(settingsLocalRepository(t / "missing.xml").ok());
}

TEST(MavenLocalRepo, FallbackOrderWhenMavenCannotTell) {
  testing::ScopedEnv env{"PATH", "HOME", "TRELVANE_TRUSTSTORE_PASSWORD"};
  TempTree t;
  core::Setenv("PATH", t / "no-bin");  // mvn cannot start
  core::Setenv("HOME", t / "home");
  auto user =
      t.write("user.xml", "<settings><localRepository>/from-user</localRepository></settings>");
  auto userNone = t.write("user-none.xml", "<settings/>");
  auto global =
      t.write("global.xml", "<settings><localRepository>/from-global</localRepository></settings>");
  auto broken = t.write("broken.xml", "<settings");
  struct Case {
    const char* name;
    std::string user, global;
    std::string want;
    const char* logged;
  };
  const Case cases[] = {
      {"user settings first", user, global, "/from-user",
       "using maven local repo from settings file"},
      {"then global settings", userNone, global, "/from-global",
       "using maven local repo from settings file"},
      {"unreadable settings are passed over", broken, global, "/from-global",
       "unable to read local repository"},
      {"then the default", "", "", t / "home/.m2/repository", "using default maven local repo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    mavenBaseTool base;
    base.log = logs.logger();
    base.mvnSettingsFile = c.user;
    base.mvnGlobalSettingsFile = c.global;
    EXPECT_EQ(base.getMavenLocalRepoPath(core::Context::Background()), c.want);
    EXPECT_THAT(logs.text(), HasSubstr("could not get maven local repo path"));
    EXPECT_THAT(logs.text(), HasSubstr(c.logged));
  }
  core::Unsetenv("HOME");
  mavenBaseTool none;
  EXPECT_EQ(none.getMavenLocalRepoPath(core::Context::Background()), "");
}

// Debian's Maven 3.8 wraps the evaluated value in terminal resets even when captured; the
// value read back is the path alone.
TEST(MavenLocalRepo, TerminalEscapesAroundTheValueAreDropped) {
  testing::ScopedEnv env{"PATH", "HOME", "TRELVANE_TRUSTSTORE_PASSWORD"};
  TempTree t;
  core::Setenv("PATH", t / "bin");
  struct Case {
    const char* printed;  // printf format of the stand-in mvn
    std::string want;
  };
  const Case cases[] = {
      {"%s\\033[0m", "/ansi/repo"},
      {"\\033[0m\\033[0m%s\\033[0m", "/ansi/repo"},
      {"\\033[1;32m%s\\033[m\\n", "/ansi/repo"},
      {"  %s \\r\\n", "/ansi/repo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    t.write("bin/mvn", std::string("#!/bin/sh\nprintf '") + c.printed + "' /ansi/repo\n", 0755);
    mavenBaseTool base;
    EXPECT_EQ(base.getMavenLocalRepoPath(core::Context::Background()), c.want);
  }
}

TEST(MavenBuildTool, SimpleAnswers) {
  testing::ScopedEnv env{"PATH", "HOME", "TRELVANE_TRUSTSTORE_PASSWORD"};
  mavenBaseTool base;
  base.mvnLocalRepo = "/repo";
  mavenBuildTool tool(base, "/p/pom.xml");
  EXPECT_EQ(tool.GetLocalRepoPath(), "/repo");
  EXPECT_FALSE(tool.ShouldResolve());
  auto r = tool.GetResolver("/bin/fernflower.jar");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_NE(dynamic_cast<mavenDependencyResolver*>(r.value().get()), nullptr);
}

TEST(MavenBuildTool, UnreadablePomFailsBeforeMavenRuns) {
  testing::ScopedEnv env{"PATH", "HOME", "TRELVANE_TRUSTSTORE_PASSWORD"};
  TempTree t;
  core::Setenv("PATH", t / "no-bin");                    // a run would fail with a different error
  std::filesystem::create_directories(t / "p/pom.xml");  // present, but not a readable file
  mavenBaseTool base;
  mavenBuildTool tool(base, t / "p/pom.xml");
  auto r = tool.GetDependencies(core::Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("unable to copy file to hash"));
}

}  // namespace
}  // namespace jprov::bldtool
