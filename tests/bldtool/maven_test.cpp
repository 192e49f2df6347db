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

// Builds up one tool step by step: first with no option set, then with four set, and compares the
// whole argument list, so a missing, added or moved argument fails the test.
TEST(MavenArgs, DependencyTreeOrder) {
  testing::ScopedEnv env{"PATH", "HOME", "TRELVANE_TRUSTSTORE_PASSWORD"};
  // The last expected argument is the password used when this variable is absent; a value
  // inherited from the shell could change it.
  core::Unsetenv("TRELVANE_TRUSTSTORE_PASSWORD");
  MavenBaseTool base;
  // An untouched tool gives no arguments at all, so the wagon transport expected below comes with
  // the options that are set, not by default.
  EXPECT_TRUE(base.DependencyTreeArgs().empty());
  base.mvn_settings_file = "/u.xml";
  base.mvn_global_settings_file = "/g.xml";
  base.mvn_insecure = true;
  base.mvn_trust_store = "/t/truststore.jks";
  EXPECT_THAT(base.DependencyTreeArgs(),
              ElementsAre("-s", "/u.xml", "-gs", "/g.xml", "-Dmaven.resolver.transport=wagon",
                          "-Dmaven.wagon.http.ssl.insecure=true",
                          "-Djavax.net.ssl.trustStore=/t/truststore.jks",
                          "-Djavax.net.ssl.trustStorePassword=changeit"));
}

TEST(MavenSettingsRepo, LocalRepositoryOfASettingsFile) {
  testing::ScopedEnv env{"PATH", "HOME", "TRELVANE_TRUSTSTORE_PASSWORD"};
  TempTree t;
  // The "user home" case depends on this: ${user.home} is replaced by /home/u, which turns
  // ${user.home}/m2 into /home/u/m2.
  core::Setenv("HOME", "/home/u");
  struct Case {
    const char* name;
    const char* xml;
    const char* want;
  };
  // The last two rows succeed with an empty string: a file that names no repository, or whose root
  // is not settings, is not an error. Callers have to read empty as "not set here".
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
    auto r = SettingsLocalRepository(t.Write("s.xml", c.xml));
    ASSERT_TRUE(r.Ok()) << r.Error().Message();
    EXPECT_EQ(r.Value(), c.want);
  }
  // XML that is cut off and a file that does not exist are errors, which keeps them apart from the
  // empty but successful answers above.
  EXPECT_FALSE(SettingsLocalRepository(t.Write("bad.xml", "<settings><localRepo")).Ok());
  EXPECT_FALSE(SettingsLocalRepository(t / "missing.xml").Ok());
}

TEST(MavenLocalRepo, FallbackOrderWhenMavenCannotTell) {
  testing::ScopedEnv env{"PATH", "HOME", "TRELVANE_TRUSTSTORE_PASSWORD"};
  TempTree t;
  core::Setenv("PATH", t / "no-bin");  // mvn cannot start
  // The default repository is derived from HOME. Nothing creates it under the temporary tree, so
  // the path is returned without having to exist.
  core::Setenv("HOME", t / "home");
  auto user =
      t.Write("user.xml", "<settings><localRepository>/from-user</localRepository></settings>");
  // This file is valid but names no repository, so the search has to move on to the global
  // settings although reading it succeeded.
  auto user_none = t.Write("user-none.xml", "<settings/>");
  auto global =
      t.Write("global.xml", "<settings><localRepository>/from-global</localRepository></settings>");
  // The tag is cut off, so reading fails. That failure is logged and the global file still gets
  // its turn.
  auto broken = t.Write("broken.xml", "<settings");
  struct Case {
    const char* name;
    std::string user, global;
    std::string want;
    const char* logged;
  };
  const Case cases[] = {
      {"user settings first", user, global, "/from-user",
       "using maven local repo from settings file"},
      {"then global settings", user_none, global, "/from-global",
       "using maven local repo from settings file"},
      {"unreadable settings are passed over", broken, global, "/from-global",
       "unable to read local repository"},
      {"then the default", "", "", t / "home/.m2/repository", "using default maven local repo"},
  };
  // Each case has its own log, so a message left by an earlier case cannot satisfy a later one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    MavenBaseTool base;
    base.log = logs.Logger();
    base.mvn_settings_file = c.user;
    base.mvn_global_settings_file = c.global;
    EXPECT_EQ(base.GetMavenLocalRepoPath(core::Context::Background()), c.want);
    EXPECT_THAT(logs.Text(), HasSubstr("could not get maven local repo path"));
    EXPECT_THAT(logs.Text(), HasSubstr(c.logged));
  }
  // With no Maven, no settings files and no HOME there is nothing left to build a path from, and
  // the answer is an empty string.
  core::Unsetenv("HOME");
  MavenBaseTool none;
  EXPECT_EQ(none.GetMavenLocalRepoPath(core::Context::Background()), "");
}

// Debian's Maven 3.8 wraps the evaluated value in terminal resets even when captured; the
// value read back is the path alone.
TEST(MavenLocalRepo, TerminalEscapesAroundTheValueAreDropped) {
  testing::ScopedEnv env{"PATH", "HOME", "TRELVANE_TRUSTSTORE_PASSWORD"};
  TempTree t;
  // PATH holds just the directory the script goes into. The script still runs because it names
  // /bin/sh in full and printf is built into the shell.
  core::Setenv("PATH", t / "bin");
  struct Case {
    const char* printed;  // printf format of the stand-in mvn
    std::string want;
  };
  // The doubled backslashes reach the script as \033, which its printf turns into the escape byte.
  // The rows cover a reset at the end, resets on both sides, a colour with parameters, and
  // ordinary blanks with a line end.
  const Case cases[] = {
      {"%s\\033[0m", "/ansi/repo"},
      {"\\033[0m\\033[0m%s\\033[0m", "/ansi/repo"},
      {"\\033[1;32m%s\\033[m\\n", "/ansi/repo"},
      {"  %s \\r\\n", "/ansi/repo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    // The first row gives printf '%s\033[0m' /ansi/repo, so the path comes out followed by a
    // reset. Mode 0755 is needed for the file to be run as mvn.
    t.Write("bin/mvn", std::string("#!/bin/sh\nprintf '") + c.printed + "' /ansi/repo\n", 0755);
    MavenBaseTool base;
    EXPECT_EQ(base.GetMavenLocalRepoPath(core::Context::Background()), c.want);
  }
}

TEST(MavenBuildTool, SimpleAnswers) {
  testing::ScopedEnv env{"PATH", "HOME", "TRELVANE_TRUSTSTORE_PASSWORD"};
  MavenBaseTool base;
  base.mvn_local_repo = "/repo";
  MavenBuildTool tool(base, "/p/pom.xml");
  EXPECT_EQ(tool.GetLocalRepoPath(), "/repo");
  EXPECT_FALSE(tool.ShouldResolve());
  auto r = tool.GetResolver("/bin/fernflower.jar");
  ASSERT_TRUE(r.Ok()) << r.Error().Message();
  // The cast gives null for another resolver type, so this checks which kind was made, not just
  // that there is one.
  EXPECT_NE(dynamic_cast<MavenDependencyResolver*>(r.Value().get()), nullptr);
}

TEST(MavenBuildTool, UnreadablePomFailsBeforeMavenRuns) {
  testing::ScopedEnv env{"PATH", "HOME", "TRELVANE_TRUSTSTORE_PASSWORD"};
  TempTree t;
  core::Setenv("PATH", t / "no-bin");                    // a run would fail with a different error
  std::filesystem::create_directories(t / "p/pom.xml");  // present, but not a readable file
  MavenBaseTool base;
  MavenBuildTool tool(base, t / "p/pom.xml");
  auto r = tool.GetDependencies(core::Context::Background());
  ASSERT_FALSE(r.Ok());
  // The message proves the order of steps: the POM is read for hashing first, so that error is
  // returned although Maven could not have started either.
  EXPECT_THAT(r.Error().Message(), HasSubstr("unable to copy file to hash"));
}

}  // namespace
}  // namespace jprov::bldtool
