// Which decompiler jar runs, and where the built-in one is found.
#include "dependency/decompiler_choice.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "dependency/dep_test_util.h"

namespace jprov::dependency {
namespace {

using testing::ScopedEnv;
using testing::TempTree;

// Walks through the order of choice: a configured path, then the default if it is a regular file,
// then the built-in jar. With none of them, the missing default path is still returned, with kind
// "none".
TEST(ChooseDecompiler, ConfiguredThenExistingDefaultThenBuiltIn) {
  TempTree t;
  const std::string existing = t.Write("fernflower.jar", "jar");
  const std::string missing = t / "missing.jar";
  struct Case {
    const char* name;
    // No value means the user set nothing. An empty string is a set value, so it is chosen as it
    // stands and the existing default is not used.
    std::optional<std::string> configured;
    std::string default_path;
    std::string builtin;
    std::string want_path;
    std::string want_kind;
  };
  const Case cases[] = {
      // What the user set is run even when it does not exist, so the failure names it.
      {"configured missing", missing, existing, "/b.jar", missing, "configured"},
      {"configured empty", std::string(), existing, "/b.jar", "", "configured"},
      {"default exists", std::nullopt, existing, "/b.jar", existing, "default"},
      {"default missing", std::nullopt, missing, "/b.jar", "/b.jar", "built-in"},
      {"default is a directory", std::nullopt, t.Path(), "/b.jar", "/b.jar", "built-in"},
      {"nothing", std::nullopt, missing, "", missing, "none"},
  };
  for (const auto& c : cases) {
    auto got = ChooseDecompiler(c.configured, c.default_path, c.builtin);
    EXPECT_EQ(got.path, c.want_path) << c.name;
    EXPECT_EQ(got.kind, c.want_kind) << c.name;
    // fernflower.jar is the one jar this test creates, so exists must be true exactly when that
    // path was chosen.
    EXPECT_EQ(got.exists, got.path == existing) << c.name;
  }
}

TEST(BuiltinDecompilerPath, BesideTheExecutableInBuildAndInstalledTrees) {
  TempTree t;
  // An empty value counts as no override, so the lookup goes by the executable's path.
  ScopedEnv no_override(kBuiltinDecompilerEnv, "");
  const std::string jar = t.Write("share/java-provider/decompiler.jar", "jar");
  // Installed: <prefix>/bin; build tree: <build>/src. Both are one level below the share dir.
  EXPECT_EQ(BuiltinDecompilerPath(t / "bin/java-provider"), jar);
  // Neither bin nor src is created in the tree, so the path is worked out from the text of the
  // executable's name. From bin/sub the same step leads to bin/share, where no jar lies, and the
  // result is empty.
  EXPECT_EQ(BuiltinDecompilerPath(t / "src/java-provider"), jar);
  EXPECT_EQ(BuiltinDecompilerPath(t / "bin/sub/java-provider"), "");
  std::filesystem::remove(jar);
  EXPECT_EQ(BuiltinDecompilerPath(t / "bin/java-provider"), "");
}

TEST(BuiltinDecompilerPath, EnvironmentOverridesEvenWhenMissing) {
  TempTree t;
  t.Write("share/java-provider/decompiler.jar", "jar");
  // The jar beside the executable exists, yet the variable wins, and its path is returned without
  // a check that the file is there.
  ScopedEnv set(kBuiltinDecompilerEnv, "/elsewhere/decompiler.jar");
  EXPECT_EQ(BuiltinDecompilerPath(t / "bin/java-provider"), "/elsewhere/decompiler.jar");
}

TEST(ChooseDecompiler, LogsWhichDecompilerRuns) {
  TempTree t;
  auto file = std::tmpfile();
  auto sink = std::make_shared<core::LogSink>(file, 9);
  core::Logger log(sink);
  ScopedEnv override(kBuiltinDecompilerEnv, t / "builtin.jar");
  // This overload takes a logger in place of the built-in path and finds that path itself, here
  // through the environment. builtin.jar is not created, and is chosen all the same.
  auto got = ChooseDecompiler(std::nullopt, t / "missing.jar", log);
  EXPECT_EQ(got.kind, "built-in");
  EXPECT_EQ(got.path, t / "builtin.jar");
  // The log is read back through the stream it was written to, so it must be flushed and rewound
  // before the first read.
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buf[1024];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
  std::fclose(file);
  EXPECT_NE(text.find("msg=\"using decompiler\""), std::string::npos) << text;
  EXPECT_NE(text.find("kind=built-in"), std::string::npos) << text;
}

}  // namespace
}  // namespace jprov::dependency
