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

// Passes rest as both input and output, so each call continues where the last one stopped. After
// the loop it holds the text that was not consumed. It views the caller's data, which must outlive
// it.
std::vector<std::string> BlockTypes(std::string_view data, std::string_view* rest) {
  std::vector<std::string> out;
  *rest = data;
  while (auto b = DecodePem(*rest, rest)) out.push_back(b->type);
  return out;
}

TEST(DecodePEM, BlocksAmongText) {
  testing::ScopedEnv env{"PATH", "JAVA_HOME", "TRELVANE_TRUSTSTORE_PASSWORD"};
  auto a = MakeCert("a", 1);
  auto b = MakeCert("b", 2);
  std::string bundle = "leading text\n" + a.cert_pem + "between\n" + a.key_pem + b.cert_pem + "tail";
  std::string_view rest;
  EXPECT_THAT(BlockTypes(bundle, &rest), ElementsAre("CERTIFICATE", "PRIVATE KEY", "CERTIFICATE"));
  // After the last block, reading has moved past its END line; text that holds no further block
  // stays in rest.
  EXPECT_EQ(rest, "tail");

  std::string_view r1;
  auto first = DecodePem(bundle, &r1);
  ASSERT_TRUE(first);
  // Written back, the block decodes to the same bytes.
  std::string_view r2;
  // The encoded text is a temporary that is gone after this statement, so r2 must not be read. The
  // block's bytes are compared later and so must not refer to that text either.
  auto again = DecodePem(EncodePem(*first), &r2);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes, first->bytes);
  EXPECT_EQ(EncodePem(*first), a.cert_pem);  // OpenSSL writes the same layout
}

TEST(DecodePEM, BrokenBlocks) {
  testing::ScopedEnv env{"PATH", "JAVA_HOME", "TRELVANE_TRUSTSTORE_PASSWORD"};
  auto a = MakeCert("a", 1);
  std::string truncated = a.cert_pem.substr(0, a.cert_pem.size() / 2);
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> types;
    // Tells the two ways of stopping apart. False means that the input simply ran out of blocks;
    // true means that a BEGIN marker is left which could not be read, the sign of a malformed
    // bundle.
    bool rest_has_begin;
  };
  // Header lines before the blank line are accepted and the block counts. An empty body, a
  // differing END type or a BEGIN in mid-line yields no block, and the marker stays in the unread
  // rest.
  const Case cases[] = {
      {"cut after BEGIN", a.cert_pem + "-----BEGIN CERTIFICATE-----\nMIIB\n", {"CERTIFICATE"}, true},
      {"cut in the middle", truncated, {}, true},
      // A block that does not decode stops the reading (the bundle is then refused as
      // malformed) rather than being passed over in silence.
      {"bad base64 then a good block",
       "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n" + a.cert_pem,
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
    // This call also fills rest, so it has to come before the next check.
    EXPECT_EQ(BlockTypes(c.data, &rest), c.types);
    EXPECT_EQ(rest.find("-----BEGIN") != std::string_view::npos, c.rest_has_begin);
  }
}

TEST(TrustStoreSettings, PasswordAndArgs) {
  testing::ScopedEnv env{"PATH", "JAVA_HOME", "TRELVANE_TRUSTSTORE_PASSWORD"};
  // A password set in the environment of the test run would otherwise replace the default expected
  // below.
  core::Unsetenv(kTrustStorePasswordEnv);
  EXPECT_THAT(MavenTrustStoreArgs("/t/truststore.jks"),
              ElementsAre("-Djavax.net.ssl.trustStore=/t/truststore.jks",
                          "-Djavax.net.ssl.trustStorePassword=changeit"));
  core::Setenv(kTrustStorePasswordEnv, "s3cret");
  EXPECT_EQ(TrustStorePassword(), "s3cret");
  // The same function now gives another password, so the variable is read on each call and not
  // cached. Index 1 is the password; index 0 is the store path.
  EXPECT_EQ(MavenTrustStoreArgs("/t/x.jks")[1], "-Djavax.net.ssl.trustStorePassword=s3cret");
  core::Unsetenv(kTrustStorePasswordEnv);
}

TEST(TrustStoreSettings, JavaHomeFromEnvironment) {
  testing::ScopedEnv env{"PATH", "JAVA_HOME", "TRELVANE_TRUSTSTORE_PASSWORD"};
  TempTree home;
  // The directory is still empty, so this shows that JAVA_HOME is taken as given, without looking
  // for a java program in it.
  core::Setenv("JAVA_HOME", home.Path());
  EXPECT_EQ(JavaHomeDir().Value(), home.Path());

  // No bin/keytool there: the bare name, found on PATH when run.
  EXPECT_EQ(KeytoolPath(), "keytool");
  // The mode makes the file executable. Once it exists, its full path is preferred to the bare
  // name.
  auto keytool = home.Write("bin/keytool", "#!/bin/sh\n", 0755);
  EXPECT_EQ(KeytoolPath(), keytool);

  auto cacerts = DefaultCacertsPath();
  ASSERT_FALSE(cacerts.Ok());
  EXPECT_EQ(cacerts.Error().Message(), "JDK cacerts not found at " + home.Path() +
                                           "/lib/security/cacerts: stat " + home.Path() +
                                           "/lib/security/cacerts: no such file or directory");
  // The content is no real keystore, yet the path is returned: the function checks that the file
  // exists and does not open it as a store.
  home.Write("lib/security/cacerts", "store");
  EXPECT_EQ(DefaultCacertsPath().Value(), home.Path() + "/lib/security/cacerts");
}

TEST(TrustStoreSettings, NoJavaAnywhere) {
  testing::ScopedEnv env{"PATH", "JAVA_HOME", "TRELVANE_TRUSTSTORE_PASSWORD"};
  TempTree empty;
  core::Unsetenv("JAVA_HOME");
  core::Setenv("PATH", empty.Path());
  auto home = JavaHomeDir();
  ASSERT_FALSE(home.Ok());
  EXPECT_EQ(home.Error().Message(),
            "JAVA_HOME is not set and java was not found on PATH: exec: \"java\": executable file "
            "not found in $PATH");
  // KeytoolPath has no error to return: when the Java home is unknown it falls back to the bare
  // name, and a missing program shows up when it is run.
  EXPECT_EQ(KeytoolPath(), "keytool");
}

TEST(TrustStoreSettings, JavaLauncherThatTellsNothing) {
  testing::ScopedEnv env{"PATH", "JAVA_HOME", "TRELVANE_TRUSTSTORE_PASSWORD"};
  // Real programs in the launcher's place: one that prints nothing, one that fails.
  TempTree bin;
  core::Unsetenv("JAVA_HOME");
  core::Setenv("PATH", bin.Path());
  // /bin/true succeeds without output, so there is no java.home to read: "could not determine".
  // /bin/false below exits with 1 and gives the other message, "failed to determine", with the
  // status.
  std::filesystem::create_symlink("/bin/true", bin / "java");
  auto home = JavaHomeDir();
  ASSERT_FALSE(home.Ok());
  EXPECT_EQ(home.Error().Message(), "could not determine java.home from " + bin.Path() + "/java");

  // create_symlink fails if the name already exists, so the first link has to go before the second
  // is made.
  std::filesystem::remove(bin / "java");
  std::filesystem::create_symlink("/bin/false", bin / "java");
  home = JavaHomeDir();
  ASSERT_FALSE(home.Ok());
  EXPECT_EQ(home.Error().Message(),
            "failed to determine java.home from " + bin.Path() + "/java: exit status 1");
}

}  // namespace
}  // namespace jprov::bldtool
