// Finding the built-in analysis server relative to the executable, or where the environment says.
#include "java/builtin_server.h"

#include <gtest/gtest.h>

#include <string>

#include "core/test_util.h"

namespace jprov::java {
namespace {

using core::testing::ScopedEnv;
using core::testing::TempTree;

// A server directory: the start script and the launcher jar (either may be left out).
void LayOut(const TempTree& t, const std::string& home, bool script = true, bool jar = true) {
  if (script) t.Write(home + "/bin/analyzer", "#!/bin/sh\n", 0755);
  if (jar) t.Write(home + "/plugins/org.eclipse.equinox.launcher_1.0.0.jar", "jar");
  t.Write(home + "/config_linux/config.ini", "");
}

TEST(BuiltinServer, FoundBesideTheExecutableInInstalledAndBuildTrees) {
  ScopedEnv env{{kAnalyzerHomeEnv, ""}};
  struct Case {
    std::string name;
    std::vector<std::string> homes;  // laid out fully
    std::vector<std::string> partial;  // laid out without a launcher jar
    std::string want;                // relative to the tree; empty: none found
  } cases[] = {
      {"installed tree", {"share/java-provider/analyzer"}, {}, "share/java-provider/analyzer"},
      {"build tree", {"analyzer/server"}, {}, "analyzer/server"},
      {"installed before build", {"share/java-provider/analyzer", "analyzer/server"}, {},
       "share/java-provider/analyzer"},
      {"a directory without launcher does not count", {"analyzer/server"},
       {"share/java-provider/analyzer"}, "analyzer/server"},
      {"nothing", {}, {"analyzer/server"}, ""},
  };
  for (const auto& c : cases) {
    TempTree t;
    t.Write("bin/java-provider", "");
    for (const auto& h : c.homes) LayOut(t, h);
    for (const auto& h : c.partial) LayOut(t, h, true, false);
    auto got = FindBuiltinServer(t / "bin");
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.name << ": " << got.value_or("");
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, t / (c.want + "/bin/analyzer")) << c.name;
    }
  }
}

TEST(BuiltinServer, TheEnvironmentOverridesAndIsNotSecondGuessed) {
  TempTree t;
  LayOut(t, "custom");
  LayOut(t, "analyzer/server");
  {
    ScopedEnv env{{kAnalyzerHomeEnv, t / "custom"}};
    EXPECT_EQ(FindBuiltinServer(t / "bin").value_or(""), t / "custom/bin/analyzer");
  }
  {
    // A wrong override finds nothing rather than some other server.
    ScopedEnv env{{kAnalyzerHomeEnv, t / "missing"}};
    EXPECT_FALSE(FindBuiltinServer(t / "bin").has_value());
  }
}

}  // namespace
}  // namespace jprov::java
