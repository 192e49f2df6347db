// BuildTrustStore with the JDK's own cacerts and the real keytool. Temporary PEM files go to a
// TMPDIR of the test's own, which must be empty again after every build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "bldtool/trust_store.h"
#include "bldtool_test_util.h"
#include "cert_util.h"
#include "core/env.h"
#include "core/process.h"

namespace jprov::bldtool {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::MakeCert;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TempTree;

// Gives each test a private temporary directory and the default store password. GoogleTest builds
// a new fixture per test, so a store or bundle from one test is not seen by the next.
class TrustStore : public ::testing::Test {
 protected:
  // Runs after the members are built, so env_ is in place before the variables change. The
  // password variable is cleared because List opens stores with the default, "changeit".
  void SetUp() override {
    fs::create_directories(t_ / "tmp");
    core::Setenv("TMPDIR", t_ / "tmp");
    core::Unsetenv(kTrustStorePasswordEnv);
  }

  // keytool -list of the store: one line per entry.
  std::string List(const std::string& store) {
    // The fixed password fits both the built store and the JDK's cacerts as long as no test sets
    // another one before listing.
    core::Command cmd("keytool", {"-list", "-keystore", store, "-storepass", "changeit"});
    auto r = cmd.CombinedOutput();
    EXPECT_TRUE(r.Ok()) << r.output;
    return r.output;
  }

  // SetUp points TMPDIR here, so a PEM file left behind by a build shows up, on failure paths too.
  bool TmpEmpty() { return fs::is_empty(t_ / "tmp"); }

  testing::ScopedEnv env_{"PATH",   "HOME",      "MAVEN_OPTS",
                          "TMPDIR", "JAVA_HOME", "TRELVANE_TRUSTSTORE_PASSWORD"};
  TempTree t_;
};

TEST_F(TrustStore, TwoCertificatesAreAdded) {
  // The comment line and the blank line between the blocks are not PEM and must be passed over.
  auto bundle = t_.Write("ca.pem", "# corporate CAs\n" + MakeCert("Trelvane Test A", 1).cert_pem +
                                       "\n" + MakeCert("Trelvane Test B", 2).cert_pem);
  LogCapture logs;
  // Neither "out" nor "out/store" exists yet; the build has to create both levels.
  auto store = BuildTrustStore(bundle, t_ / "out/store", logs.Logger());
  ASSERT_TRUE(store.Ok()) << store.Error().Message();
  EXPECT_EQ(store.Value(), t_ / "out/store/truststore.jks");
  auto listing = List(store.Value());
  // keytool prints a comma right after the alias, so including it pins the whole name:
  // "trelvane-ca-0," does not match an alias that merely starts that way.
  EXPECT_THAT(listing, HasSubstr("trelvane-ca-0,"));
  EXPECT_THAT(listing, HasSubstr("trelvane-ca-1,"));
  // The JDK's own entries are there too.
  auto jdk = List(DefaultCacertsPath().Value());
  // Reads the count from keytool's summary line. Stopping at "entr" accepts both "entry" and
  // "entries"; -1 means that the line was not found.
  auto entries = [](const std::string& l) {
    std::smatch m;
    std::regex_search(l, m, std::regex("Your keystore contains ([0-9]+) entr"));
    return m.empty() ? -1 : std::stoi(m[1]);
  };
  EXPECT_GT(entries(jdk), 0);
  // The sum shows that the JDK's entries were kept and exactly two were added: 140 would become
  // 142.
  EXPECT_EQ(entries(listing), entries(jdk) + 2);
  EXPECT_THAT(logs.Text(), HasSubstr("built Maven/JDTLS truststore from custom CA bundle"));
  EXPECT_THAT(logs.Text(), HasSubstr("certificates=2"));
  EXPECT_THAT(logs.Text(), Not(HasSubstr("changeit")));
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(TrustStore, PrivateKeyBlockIsSkipped) {
  auto cert = MakeCert("Trelvane Test", 1);
  // The key comes first, yet the certificate still gets the alias number 0: the numbering counts
  // certificates, not PEM blocks.
  auto bundle = t_.Write("ca.pem", cert.key_pem + cert.cert_pem);
  auto store = BuildTrustStore(bundle, t_ / "out", core::Logger());
  ASSERT_TRUE(store.Ok()) << store.Error().Message();
  auto listing = List(store.Value());
  EXPECT_THAT(listing, HasSubstr("trelvane-ca-0,"));
  EXPECT_THAT(listing, Not(HasSubstr("trelvane-ca-1")));
}

TEST_F(TrustStore, TruncatedSecondBlock) {
  // The second block has a BEGIN line but no END line, so the bundle is malformed although its
  // first certificate is good.
  auto bundle = t_.Write("ca.pem", MakeCert("Trelvane Test", 1).cert_pem +
                                       "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIBATAK\n");
  auto store = BuildTrustStore(bundle, t_ / "out", core::Logger());
  ASSERT_FALSE(store.Ok());
  EXPECT_EQ(store.Error().Message(), "malformed certificate block in CA bundle " + bundle);
  // Certificates are imported as they are read, so a failure leaves a store holding the earlier
  // ones. A caller must go by the returned error and not by the presence of the file.
  EXPECT_THAT(List(t_ / "out/truststore.jks"), HasSubstr("trelvane-ca-0,"));
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(TrustStore, BundlesWithoutUsableCertificates) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // message after the bundle path is known
  };
  // The path is fixed before any bundle is written because the expected messages contain it; each
  // case then overwrites that same file.
  std::string path = t_ / "ca.pem";
  // The last two cases fail at different stages. "AAAA" is valid base64, so the block decodes and
  // is refused as a certificate; "@@@@" is not base64, so the block itself is malformed and the
  // good certificate after it does not rescue the bundle.
  const Case cases[] = {
      {"plain text", "just some text\n", "no PEM certificates found in CA bundle " + path},
      {"only a key", MakeCert("k", 1).key_pem, "no PEM certificates found in CA bundle " + path},
      {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "invalid certificate in CA bundle " + path + ": x509: malformed certificate"},
      {"a block that does not decode, then a good one",
       "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n" + MakeCert("g", 1).cert_pem,
       "malformed certificate block in CA bundle " + path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t_.Write("ca.pem", c.content);
    auto store = BuildTrustStore(path, t_ / "out", core::Logger());
    ASSERT_FALSE(store.Ok());
    EXPECT_EQ(store.Error().Message(), c.want);
  }
  auto missing = BuildTrustStore(t_ / "none.pem", t_ / "out", core::Logger());
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Error().Message(), "failed reading CA certificate bundle " + t_ / "none.pem" +
                                           ": open " + t_ / "none.pem" +
                                           ": no such file or directory");
  auto file = t_.Write("file", "x");
  // The bundle is valid here, so the failure can come only from the directory: a regular file
  // cannot have a subdirectory. The rest of the message is the system's and is left unchecked.
  auto bad_dir = BuildTrustStore(t_.Write("ca.pem", MakeCert("a", 1).cert_pem), file + "/store",
                                core::Logger());
  ASSERT_FALSE(bad_dir.Ok());
  EXPECT_THAT(bad_dir.Error().Message(),
              StartsWith("failed creating truststore directory " + file + "/store: "));
}

TEST_F(TrustStore, KeytoolFailureKeepsThePasswordOut) {
  // The store starts from the JDK's cacerts, which has its own password, so keytool rejects this
  // one and exits with status 1.
  core::Setenv(kTrustStorePasswordEnv, "not-the-store-password");
  auto bundle = t_.Write("ca.pem", MakeCert("Trelvane Test", 1).cert_pem);
  LogCapture logs;
  auto store = BuildTrustStore(bundle, t_ / "out", logs.Logger());
  ASSERT_FALSE(store.Ok());
  // Only the beginning is compared, as keytool's own output follows and varies between JDKs.
  EXPECT_THAT(store.Error().Message(),
              StartsWith("keytool failed importing CA \"trelvane-ca-0\" into truststore: exit "
                         "status 1, output: "));
  EXPECT_THAT(store.Error().Message(), Not(HasSubstr("not-the-store-password")));
  EXPECT_THAT(logs.Text(), Not(HasSubstr("not-the-store-password")));
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(TrustStore, JavaHomeFromTheLauncher) {
  core::Unsetenv("JAVA_HOME");
  auto home = JavaHomeDir();
  ASSERT_TRUE(home.Ok()) << home.Error().Message();
  auto java = core::LookPath("java");
  ASSERT_TRUE(java.Ok());
  // The launcher is <home>/bin/java, so the home is two levels above it. Both sides are made
  // canonical because java on PATH is often a symbolic link.
  EXPECT_EQ(fs::canonical(home.Value()), fs::canonical(java.Value()).parent_path().parent_path());
  EXPECT_EQ(KeytoolPath(), home.Value() + "/bin/keytool");
  EXPECT_TRUE(DefaultCacertsPath().Ok());
}

}  // namespace
}  // namespace jprov::bldtool
