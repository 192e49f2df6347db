#include "bldtool/build_tool.h"

#include <gtest/gtest.h>

#include "bldtool_test_util.h"

namespace jprov::bldtool {
namespace {

using testing::TempTree;

TEST(BuildToolSelection, ExtensionRule) {
  struct Case {
    const char* location;
    const char* ext;
    bool archive;
  };
  const Case cases[] = {
      {"/work/app.jar", ".jar", true},
      {"/work/app.WAR", ".WAR", true},
      {"/work/app.Ear", ".Ear", true},
      {"/work/app.jar/src", "", false},
      {"D:\\work.d\\app", ".d\\app", false},
      {"D:\\work\\app.jar", ".jar", true},
      {"/work/app.zip", ".zip", false},
      {"/work/app", "", false},
      {"app.", ".", false},
      {"", "", false},
      {".jar", ".jar", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(LocationExtension(c.location), c.ext);
    EXPECT_EQ(IsArchiveLocation(c.location), c.archive);
  }
}

TEST(BuildToolSelection, NothingFits) {
  TempTree t;
  t.Write("pom.xml", "<project/>");
  BuildToolConfig cfg;
  // A missing archive gives none, even beside a POM: no Maven project is tried.
  cfg.config.location = t / "missing.jar";
  EXPECT_EQ(GetBuildTool(core::Logger(), cfg), nullptr);
  // A directory without a POM.
  cfg.config.location = t / "empty";
  std::filesystem::create_directory(cfg.config.location);
  EXPECT_EQ(GetBuildTool(core::Logger(), cfg), nullptr);
  // A dependency path that names no file.
  cfg.config.location = t.Path();
  cfg.config.dependency_path = "sub/pom.xml";
  EXPECT_EQ(GetBuildTool(core::Logger(), cfg), nullptr);
}

}  // namespace
}  // namespace jprov::bldtool
