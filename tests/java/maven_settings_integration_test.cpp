// The generated settings file as the real Maven reads it (offline, nothing resolved).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/env.h"
#include "core/process.h"
#include "core/test_util.h"
#include "java/maven_settings.h"

namespace jprov::java {
namespace {

using core::testing::TempTree;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(MavenReadsSettingsFile, LocalRepositoryProxyAndKeptChildren) {
  TempTree t;
  std::string home = t / "home";
  // Kept from the file before: keeps Maven offline.
  t.Write("home/.analyze/globalSettings.xml", "<settings><offline>true</offline></settings>\n");
  provider::Proxy proxy;
  proxy.http_proxy = "http://user:secret@127.0.0.1:9";
  proxy.no_proxy = "localhost";
  auto path = BuildSettingsFile(t / "cache", proxy, home);
  ASSERT_TRUE(path.Ok()) << path.Error().Message();

  std::filesystem::copy(std::string(JPROV_TEST_SOURCE_DIR) + "/tests/fixtures/maven/single",
                        t / "project", std::filesystem::copy_options::recursive);
  core::Command mvn("mvn", {"-B", "-X", "-gs", path.Value(), "validate"});
  mvn.dir = t / "project";
  mvn.extra_env = {"HOME=" + home, "MAVEN_OPTS=-Duser.home=" + home};
  auto r = mvn.CombinedOutput();
  ASSERT_TRUE(r.Ok()) << r.output;
  EXPECT_THAT(r.output, HasSubstr("Reading global settings from " + path.Value()));
  EXPECT_THAT(r.output, HasSubstr("Using local repository at " + t / "cache"));
  EXPECT_THAT(r.output,
              Not(HasSubstr("problems were encountered while building the effective settings")));
  EXPECT_THAT(r.output, HasSubstr("BUILD SUCCESS"));
}

}  // namespace
}  // namespace jprov::java
