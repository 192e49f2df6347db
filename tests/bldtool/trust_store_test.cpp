// Trust-store parts that run no JDK tool: PEM decoding, the store password setting, and how
// the Java home and keytool are found from JAVA_HOME.
#include "bldtool/trust_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bldtool_test_util.h"
#include "cert_util.h"
#include "core/env.h"

namespace jprov::bldtool {
namespace {

using ::testing::ElementsAre;
using testing::MakeCert;
using testing::TempTree;

std::vector<std::string> blockTypes(std::string_view data, std::string_view* rest) {
  std::vector<std::string> out;
  *rest = data;
  while (auto b = decodePEM(*rest, rest)) out.push_back(b->type);
  return out;
}

TEST(DecodePEM, BlocksAmongText) {
  testing::ScopedEnv env{"PATH", "JAVA_HOME", "TRELVANE_TRUSTSTORE_PASSWORD"};
  auto a = MakeCert("a", 1);
  auto b = MakeCert("b", 2);
  std::string bundle = "leading text\n" + a.certPem + "between\n" + a.keyPem + b.certPem + "tail";
  std::string_view rest;
  EXPECT_THAT(blockTypes(bundle, &rest), ElementsAre("CERTIFICATE", "PRIVATE KEY", "CERTIFICATE"));
  EXPECT_EQ(rest, "tail");

  std::string_view r1;
  auto first = decodePEM(bundle, &r1);
  ASSERT_TRUE(first);
  // Written back, the block decodes to the same bytes.
  std::string_view r2;
  auto again = decodePEM(encodePEM(*first), &r2);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes, first->bytes);
  EXPECT_EQ(encodePEM(*first), a.certPem);  // OpenSSL writes the same layout
}

TEST(DecodePEM, BrokenBlocks) {
  testing::ScopedEnv env{"PATH", "JAVA_HOME", "TRELVANE_TRUSTSTORE_PASSWORD"};
  auto a = MakeCert("a", 1);
  std::string truncated = a.certPem.substr(0, a.certPem.size() / 2);
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> types;
    bool restHasBegin;
  };
  const Case cases[] = {
      {"cut after BEGIN", a.certPem + "-----BEGIN CERTIFICATE-----\nMIIB\n", {"CERTIFICATE"}, true},
      {"cut in the middle", truncated, {}, true},
      // A block that does not decode stops the reading (the bundle is then refused as
      // malformed) rather than being passed over in silence.
      {"bad base64 then a good block",
       "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n" + a.certPem,
       {},
       true},
      {"END type differs", "-----BEGIN X-----\nAAAA\n-----END Y-----\n", {}, true},
      {"headers",
       "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\n\nAAAA\n-----END X-----\n",
       {"X"},
       false},
      {"empty block", "-----BEGIN X-----\n-----END X-----\n", {}, true},
      {"BEGIN not at a line start", "x-----BEGIN X-----\nAAAA\n-----END X-----\n", {}, true},
      {"plain text", "no certificates here\n", {}, false},
      {"empty", "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view rest;
    EXPECT_EQ(blockTypes(c.data, &rest), c.types);
    EXPECT_EQ(rest.find("-----BEGIN") != std::string_view::npos, c.restHasBegin);
  }
}

TEST(TrustStoreSettings, PasswordAndArgs) {
  testing::ScopedEnv env{"PATH", "JAVA_HOME", "TRELVANE_TRUSTSTORE_PASSWORD"};
  core::Unsetenv(TrustStorePasswordEnv);
  EXPECT_THAT(MavenTrustStoreArgs("/t/truststore.jks"),
              ElementsAre("-Djavax.net.ssl.trustStore=/t/truststore.jks",
                          "-Djavax.net.ssl.trustStorePassword=changeit"));
  core::Setenv(TrustStorePasswordEnv, "s3cret");
  EXPECT_EQ(TrustStorePassword(), "s3cret");
  EXPECT_EQ(MavenTrustStoreArgs("/t/x.jks")[1], "-Djavax.net.ssl.trustStorePassword=s3cret");
  core::Unsetenv(TrustStorePasswordEnv);
}

TEST(TrustStoreSettings, JavaHomeFromEnvironment) {
  testing::ScopedEnv env{"PATH", "JAVA_HOME", "TRELVANE_TRUSTSTORE_PASSWORD"};
  TempTree home;
  core::Setenv("JAVA_HOME", home.path());
  EXPECT_EQ(javaHomeDir().value(), home.path());

  // No bin/keytool there: the bare name, found on PATH when run.
  EXPECT_EQ(keytoolPath(), "keytool");
  auto keytool = home.write("bin/keytool", "#!/bin/sh\n", 0755);
  EXPECT_EQ(keytoolPath(), keytool);

  auto cacerts = defaultCacertsPath();
  ASSERT_FALSE(cacerts.ok());
  EXPECT_EQ(cacerts.error().message(), "JDK cacerts not found at " + home.path() +
                                           "/lib/security/cacerts: stat " + home.path() +
                                           "/lib/security/cacerts: no such file or directory");
  home.write("lib/security/cacerts", "store");
  EXPECT_EQ(defaultCacertsPath().value(), home.path() + "/lib/security/cacerts");
}

TEST(TrustStoreSettings, NoJavaAnywhere) {
  testing::ScopedEnv env{"PATH", "JAVA_HOME", "TRELVANE_TRUSTSTORE_PASSWORD"};
  TempTree empty;
  core::Unsetenv("JAVA_HOME");
  core::Setenv("PATH", empty.path());
  auto home = javaHomeDir();
  ASSERT_FALSE(home.ok());
  EXPECT_EQ(home.error().message(),
            "JAVA_HOME is not set and java was not found on PATH: exec: \"java\": executable file "
            "not found in $PATH");
  EXPECT_EQ(keytoolPath(), "keytool");
}

TEST(TrustStoreSettings, JavaLauncherThatTellsNothing) {
  testing::ScopedEnv env{"PATH", "JAVA_HOME", "TRELVANE_TRUSTSTORE_PASSWORD"};
  // Real programs in the launcher's place: one that prints nothing, one that fails.
  TempTree bin;
  core::Unsetenv("JAVA_HOME");
  core::Setenv("PATH", bin.path());
  std::filesystem::create_symlink("/bin/true", bin / "java");
  auto home = javaHomeDir();
  ASSERT_FALSE(home.ok());
  EXPECT_EQ(home.error().message(), "could not determine java.home from " + bin.path() + "/java");

  std::filesystem::remove(bin / "java");
  std::filesystem::create_symlink("/bin/false", bin / "java");
  home = javaHomeDir();
  ASSERT_FALSE(home.ok());
  EXPECT_EQ(home.error().message(),
            "failed to determine java.home from " + bin.path() + "/java: exit status 1");
}

}  // namespace
}  // namespace jprov::bldtool
