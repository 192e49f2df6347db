// Choosing Java, finding the launcher, the command line, the proxy environment, and a child
// that cannot be started.
#include "java/ls_process.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "java/ls_test_util.h"

namespace jprov::java {
namespace {

using core::Context;
using testing::LastInvocation;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempTree;

using testing::Bg;

// A JAVA_HOME whose bin/java prints text (to standard error, as java does) and exits with code.
std::string JavaHomePrinting(const TempTree& tmp, const std::string& name, const std::string& text,
                             int code = 0) {
  tmp.Write(name + "/bin/java",
            "#!/bin/sh\necho '" + text + "' >&2\nexit " + std::to_string(code) + "\n", 0755);
  return tmp / name;
}

TEST(GetJavaExecutable, JavaHomeRule) {
  TempTree tmp;
  std::string home = JavaHomePrinting(tmp, "jdk", "x");
  std::string empty = tmp / "empty";
  ::mkdir(empty.c_str(), 0755);
  struct Case {
    std::optional<std::string> java_home;
    std::string want;
  } cases[] = {
      {std::nullopt, "java"},
      {home, home + "/bin/java"},
      {home + "/", home + "/bin/java"},
      {empty, "java"},  // no bin/java there: the search path's java
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    if (c.java_home) {
      env.Set("JAVA_HOME", *c.java_home);
    } else {
      env.Unset("JAVA_HOME");
    }
    auto got = GetJavaExecutable(Bg(), false);
    ASSERT_TRUE(got.Ok()) << got.Error().Message();
    EXPECT_EQ(got.Value(), c.want) << c.java_home.value_or("(unset)");
  }
}

TEST(GetJavaExecutable, VersionCheck) {
  TempTree tmp;
  struct Case {
    std::string output;
    int code;
    std::string want_err;  // empty: accepted
  } cases[] = {
      {R"(openjdk version "17.0.15" 2025-04-15)", 0, ""},
      {R"(openjdk version "21.0.2" 2024-01-16)", 0, ""},
      {R"(java version "100" 2090-01-01)", 0, ""},
      {R"(openjdk version "017.0.1")", 0, ""},
      {R"(openjdk version "11.0.2" 2019-01-15)", 0, "jdtls requires at least Java 17"},
      {R"(java version "1.8.0_292")", 0, "jdtls requires at least Java 17"},
      {R"(openjdk version "9")", 0, "jdtls requires at least Java 17"},
      {R"(openjdk version 17)", 0, "could not determine Java version"},
      {R"(openjdk version "17-ea")", 0, "could not determine Java version"},
      {R"(openjdk version "21.0.2")", 1, "failed to run HOME/bin/java -version: exit status 1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string home = JavaHomePrinting(tmp, "jdk" + std::to_string(n++), c.output, c.code);
    ScopedEnv env{{"JAVA_HOME", home}};
    auto got = GetJavaExecutable(Bg(), true);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got.Ok()) << c.output << ": " << got.Error().Message();
      EXPECT_EQ(got.Value(), home + "/bin/java");
    } else {
      ASSERT_FALSE(got.Ok()) << c.output;
      std::string want = c.want_err;
      if (auto p = want.find("HOME"); p != std::string::npos) want.replace(p, 4, home);
      EXPECT_EQ(got.Error().Message(), want);
    }
  }
}

TEST(GetJavaExecutable, SearchPathJavaIsValidatedToo) {
  TempTree tmp;
  std::string old = JavaHomePrinting(tmp, "old", R"(openjdk version "11.0.2")");
  ScopedEnv env{{"JAVA_HOME", tmp / "missing"}, {"PATH", old + "/bin"}};
  auto got = GetJavaExecutable(Bg(), true);
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Error().Message(), "jdtls requires at least Java 17");
}

TEST(FindEquinoxLauncher, PicksFirstSortedLauncherJar) {
  struct Case {
    std::vector<std::string> entries;
    std::string want;  // a name under plugins/, or the error
    bool ok;
  } cases[] = {
      {{"org.eclipse.equinox.launcher_1.6.400.jar", "org.eclipse.equinox.launcher_1.5.0.jar"},
       "org.eclipse.equinox.launcher_1.5.0.jar",
       true},
      {{"org.eclipse.equinox.launcher.gtk.linux.x86_64_1.2.0.jar",
        "org.eclipse.equinox.launcher_1.6.400.jar"},
       "org.eclipse.equinox.launcher_1.6.400.jar",
       true},
      {{"org.eclipse.equinox.launcher.gtk.linux.x86_64_1.2.0.jar", "org.eclipse.jdt.ls.core.jar",
        "org.eclipse.equinox.launcher_1.6.400.zip"},
       "cannot find equinox launcher",
       false},
      {{}, "cannot find equinox launcher", false},
  };
  for (const auto& c : cases) {
    TempTree tmp;
    ::mkdir((tmp / "plugins").c_str(), 0755);
    for (const auto& e : c.entries) tmp.Write("plugins/" + e, "jar");
    auto got = FindEquinoxLauncher(tmp.Path());
    if (c.ok) {
      ASSERT_TRUE(got.Ok()) << got.Error().Message();
      EXPECT_EQ(got.Value(), tmp / ("plugins/" + c.want));
    } else {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Error().Message(), c.want);
    }
  }
}

TEST(FindEquinoxLauncher, UnreadablePluginsDirectory) {
  TempTree tmp;
  auto got = FindEquinoxLauncher(tmp / "nowhere");
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Error().Message(), "failed to read plugins directory: open " + (tmp / "nowhere") +
                                       "/plugins: no such file or directory");
  EXPECT_TRUE(core::Is(got.Error(), core::ErrNotExist()));
}

// A language-server layout whose launcher is found, with a Java that passes the check.
struct Layout {
  TempTree tmp;
  std::string script, home;
  Layout() {
    script = tmp.Write("ls/bin/jdtls", "#!/bin/sh\n", 0755);
    tmp.Write("ls/plugins/org.eclipse.equinox.launcher_1.6.400.jar", "jar");
    home = JavaHomePrinting(tmp, "jdk", R"(openjdk version "17.0.2")");
  }
};

std::vector<std::string> FixedArgs(const std::string& base) {
  return {"-Declipse.application=org.eclipse.jdt.ls.core.id1",
          "-Dosgi.bundles.defaultStartLevel=4",
          "-Declipse.product=org.eclipse.jdt.ls.core.product",
          "-Dosgi.checkConfiguration=true",
          "-Dosgi.sharedConfiguration.area=" + base + "/config_linux",
          "-Dosgi.sharedConfiguration.area.readOnly=true",
          "-Dosgi.configuration.cascaded=true",
          "-Xms1g",
          "-XX:MaxRAMPercentage=70.0",
          "--add-modules=ALL-SYSTEM",
          "--add-opens",
          "java.base/java.util=ALL-UNNAMED",
          "--add-opens",
          "java.base/java.lang=ALL-UNNAMED",
          "-Djava.net.useSystemProxies=true"};
}

TEST(BuildLaunchCommand, ArgumentsInOrder) {
  Layout l;
  ScopedEnv env{{"JAVA_HOME", l.home}};
  const std::string base = l.tmp / "ls";
  const std::string launcher = base + "/plugins/org.eclipse.equinox.launcher_1.6.400.jar";
  const std::vector<std::string> trust = {"-Djavax.net.ssl.trustStore=/t/truststore.jks",
                                          "-Djavax.net.ssl.trustStorePassword=changeit"};
  struct Case {
    std::string name;
    LaunchSettings s;
    std::vector<std::string> middle;  // between the fixed part and -jar
  } cases[] = {
      {"plain", {l.script, "/ws", "", false, {}, {}}, {}},
      {"all options",
       {l.script, "/ws", "4g", true, trust, {}},
       {"-Dmaven.resolver.transport=wagon", "-Dmaven.wagon.http.ssl.insecure=true", trust[0],
        trust[1], "-Xmx4g"}},
      {"trust store only", {l.script, "/ws", "", false, trust, {}}, {trust[0], trust[1]}},
      {"no workspace", {l.script, "", "", false, {}, {}}, {}},
      {"built-in server",
       {l.script, "/ws", "2g", true, trust, {}, {}, true},
       {std::begin(kBuiltinServerGcArgs), std::end(kBuiltinServerGcArgs)}},
  };
  for (const auto& c : cases) {
    auto got = BuildLaunchCommand(Bg(), c.s);
    ASSERT_TRUE(got.Ok()) << c.name << ": " << got.Error().Message();
    EXPECT_EQ(got->executable, l.home + "/bin/java") << c.name;
    std::vector<std::string> want = FixedArgs(base);
    if (c.s.builtin_server) {
      // The collector settings, then the options every server gets.
      want.insert(want.end(), c.middle.begin(), c.middle.end());
      for (const char* a : {"-Dmaven.resolver.transport=wagon",
                            "-Dmaven.wagon.http.ssl.insecure=true"})
        want.emplace_back(a);
      want.insert(want.end(), trust.begin(), trust.end());
      want.push_back("-Xmx2g");
    } else {
      want.insert(want.end(), c.middle.begin(), c.middle.end());
    }
    want.insert(want.end(), {"-jar", launcher, "-configuration", "./", "-data", c.s.workspace});
    EXPECT_EQ(got->args, want) << c.name;
  }
}

// A JVM refuses to start when its initial heap is above its maximum ("Initial heap size set to
// a larger value than the maximum heap size"), so a small jvmMaxMem lowers the initial 1 GiB.
TEST(BuildLaunchCommand, InitialHeapFollowsASmallMaximum) {
  struct Case {
    std::string jvm_max_mem, want;
  } cases[] = {
      {"", "-Xms1g"},          {"4g", "-Xms1g"},          {"1g", "-Xms1g"},
      {"1024m", "-Xms1g"},     {"1023m", "-Xms1023m"},    {"512m", "-Xms512m"},
      {"512M", "-Xms512M"},    {"700000k", "-Xms700000k"}, {"1048576K", "-Xms1g"},
      {"268435456", "-Xms268435456"}, {"1073741824", "-Xms1g"}, {"1t", "-Xms1g"},
      {"0g", "-Xms0g"},        {"lots", "-Xms1g"},        {"512mb", "-Xms1g"},
      {"-1m", "-Xms1g"},       {"99999999999999999999m", "-Xms1g"},
  };
  for (const auto& c : cases) EXPECT_EQ(InitialHeapArg(c.jvm_max_mem), c.want) << c.jvm_max_mem;

  Layout l;
  ScopedEnv env{{"JAVA_HOME", l.home}};
  auto got = BuildLaunchCommand(Bg(), LaunchSettings{l.script, "/ws", "512m", false, {}, {}});
  ASSERT_TRUE(got.Ok()) << got.Error().Message();
  EXPECT_EQ(got->args[7], "-Xms512m");
  EXPECT_EQ(std::count(got->args.begin(), got->args.end(), "-Xmx512m"), 1);
}

TEST(OutputTail, KeepsTheLastLinesAsPrintableText) {
  OutputTail empty;
  EXPECT_EQ(empty.LastLines(5), "");

  OutputTail t;
  t.Append("Content-Length: 2\r\n\r\n{}\n");
  t.Append("Error occurred during initialization of VM\n\n   \n");
  t.Append("bad \xff\xfe bytes\tand\x01 controls\n");
  t.Append("Initial heap size set to a larger value than the maximum heap size\n");
  EXPECT_EQ(t.LastLines(3),
            "Error occurred during initialization of VM\n"
            "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes and controls\n"
            "Initial heap size set to a larger value than the maximum heap size");
  EXPECT_EQ(t.LastLines(1), "Initial heap size set to a larger value than the maximum heap size");

  // Only the last kKeep bytes stay; the line cut by that is dropped; long lines are shortened.
  OutputTail big;
  big.Append(std::string(OutputTail::kKeep, 'a') + "\nlast\n");
  EXPECT_EQ(big.LastLines(5), "last");
  OutputTail long_line;
  long_line.Append(std::string(1000, 'b') + "\n");
  EXPECT_EQ(long_line.LastLines(1), std::string(400, 'b') + "...");
}

TEST(JdtlsProcess, WhatTheChildPrintedLastIsKept) {
  LogCapture log;
  auto p = JdtlsProcess::Start(
      Bg(), log.Logger(),
      LaunchCommand{"/bin/sh", {"-c", "echo on-stderr >&2; echo 'last words' >&2; exit 1"}});
  ASSERT_TRUE(p.Ok());
  ASSERT_TRUE(p.Value()->Finished().WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(p.Value()->LastOutput(), "on-stderr\nlast words");
  EXPECT_EQ(p.Value()->EndReport(), "it ended with exit status 1; its last output:\non-stderr\nlast words");
  EXPECT_TRUE(p.Value()->ExitedContext().Done());
}

TEST(BuildLaunchCommand, RelativeServerPathIsMadeAbsolute) {
  Layout l;
  ScopedEnv env{{"JAVA_HOME", l.home}};
  // The same script through a path relative to the current directory.
  std::string rel = std::filesystem::relative(l.script, std::filesystem::current_path()).string();
  ASSERT_NE(rel.front(), '/');
  auto got = BuildLaunchCommand(Bg(), LaunchSettings{rel, "/ws", "", false, {}, {}});
  ASSERT_TRUE(got.Ok()) << got.Error().Message();
  EXPECT_EQ(got->args[4], "-Dosgi.sharedConfiguration.area=" + (l.tmp / "ls") + "/config_linux");
}

TEST(BuildLaunchCommand, Failures) {
  Layout l;
  TempTree other;
  std::string old_home = JavaHomePrinting(other, "jdk11", R"(openjdk version "11.0.2")");
  std::string no_launcher = other.Write("bare/bin/jdtls", "", 0755);
  ::mkdir((other / "bare/plugins").c_str(), 0755);
  struct Case {
    std::string script, java_home, want;
  } cases[] = {
      {no_launcher, l.home, "failed to find equinox launcher - cannot find equinox launcher"},
      {other / "none/bin/jdtls", l.home,
       "failed to find equinox launcher - failed to read plugins directory: open " +
           (other / "none") + "/plugins: no such file or directory"},
      {l.script, old_home, "failed getting java executable - jdtls requires at least Java 17"},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"JAVA_HOME", c.java_home}};
    auto got = BuildLaunchCommand(Bg(), LaunchSettings{c.script, "/ws", "", false, {}, {}});
    ASSERT_FALSE(got.Ok()) << c.script;
    EXPECT_EQ(got.Error().Message(), c.want);
  }
}

TEST(SetProxyEnvironment, OnlyNonEmptyValuesChange) {
  ScopedEnv env{{"http_proxy", "http://old-http"},
                {"https_proxy", "http://old-https"},
                {"no_proxy", "old.local"}};
  SetProxyEnvironment(provider::Proxy{"", "http://proxy:3128", "", false});
  EXPECT_EQ(core::Getenv("http_proxy"), "http://old-http");
  EXPECT_EQ(core::Getenv("https_proxy"), "http://proxy:3128");
  EXPECT_EQ(core::Getenv("no_proxy"), "old.local");

  // Children see the table, not the process environment.
  core::Command cmd("/bin/sh", {"-c", "printf %s \"$https_proxy\""});
  auto r = cmd.Output();
  ASSERT_TRUE(r.Ok()) << r.error.Message();
  EXPECT_EQ(r.output, "http://proxy:3128");
}

TEST(JdtlsProcess, StartFailureIsRecordedAndLogged) {
  LogCapture log;
  auto p = JdtlsProcess::Start(Bg(), log.Logger(), LaunchCommand{"/nonexistent/java", {"-jar"}});
  ASSERT_TRUE(p.Ok()) << p.Error().Message();
  EXPECT_FALSE(p.Value()->StartError().Ok());
  EXPECT_NE(p.Value()->StartError().Message().find("/nonexistent/java"), std::string::npos)
      << p.Value()->StartError().Message();
  EXPECT_EQ(p.Value()->Pid(), -1);
  EXPECT_FALSE(p.Value()->Exited().Raised());
  EXPECT_TRUE(log.Has("unable to start lsp command"));
}

TEST(JdtlsProcess, ExitIsReportedOnceAndCancellationKills) {
  LogCapture log;
  // A child that ends by itself with a failure.
  auto failing =
      JdtlsProcess::Start(Bg(), log.Logger(), LaunchCommand{"/bin/sh", {"-c", "exit 4"}});
  ASSERT_TRUE(failing.Ok());
  ASSERT_TRUE(failing.Value()->StartError().Ok());
  EXPECT_TRUE(failing.Value()->Exited().WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(testing::Eventually([&] { return log.Has("language server stopped"); }));
  EXPECT_TRUE(log.Has("language server process terminated"));
  EXPECT_TRUE(log.Has("exit status 4"));

  // A child that would run for ever ends when its context is cancelled.
  auto [ctx, cancel] = core::WithCancel(Bg());
  auto sleeping = JdtlsProcess::Start(ctx, log.Logger(), LaunchCommand{"/bin/sleep", {"600"}});
  ASSERT_TRUE(sleeping.Ok());
  int pid = sleeping.Value()->Pid();
  ASSERT_GT(pid, 0);
  cancel();
  EXPECT_TRUE(sleeping.Value()->Exited().WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(testing::ProcessGone(pid));
  EXPECT_TRUE(testing::Eventually(
      [&] { return log.Has("language server context cancelled, closing pipes"); }));
}

// The kill that a cancellation causes races the supervision task: the waiter may deliver the
// exit before the supervisor sees the cancellation. Whichever thread wins, a cancelled child
// is reported as cancelled (never as a stop or a termination) and its pipes are closed; a
// child that ends by itself is reported as stopped, with its pipes closed too. Repeated, since
// the outcome once depended on scheduling (run it under `taskset -c 0` to make that likely).
TEST(JdtlsProcess, CancellationIsReportedAsSuchWhicheverThreadWins) {
  constexpr int kRounds = 150;
  for (int i = 0; i < kRounds; ++i) {
    LogCapture log;
    auto [ctx, cancel] = core::WithCancel(Bg());
    auto p = JdtlsProcess::Start(ctx, log.Logger(), LaunchCommand{"/bin/sleep", {"600"}});
    ASSERT_TRUE(p.Ok());
    ASSERT_TRUE(p.Value()->StartError().Ok());
    cancel();
    ASSERT_TRUE(p.Value()->Exited().WaitFor(std::chrono::seconds(10)));
    ASSERT_TRUE(testing::Eventually([&] {
      return log.Has("language server context cancelled, closing pipes") &&
             p.Value()->stdin_pipe->IsClosed() && p.Value()->stdout_pipe->IsClosed();
    })) << "round " << i << ":\n" << log.Text();
    EXPECT_FALSE(log.Has("language server stopped")) << "round " << i << ":\n" << log.Text();
    EXPECT_FALSE(log.Has("language server process terminated")) << "round " << i;
  }
  for (int i = 0; i < 20; ++i) {
    LogCapture log;
    auto p = JdtlsProcess::Start(Bg(), log.Logger(), LaunchCommand{"/bin/sh", {"-c", "exit 0"}});
    ASSERT_TRUE(p.Ok());
    ASSERT_TRUE(p.Value()->Exited().WaitFor(std::chrono::seconds(10)));
    ASSERT_TRUE(testing::Eventually([&] {
      return log.Has("language server stopped") && p.Value()->stdin_pipe->IsClosed() &&
             p.Value()->stdout_pipe->IsClosed();
    })) << log.Text();
    EXPECT_FALSE(log.Has("context cancelled")) << log.Text();
  }
}

}  // namespace
}  // namespace jprov::java
