#include "java/maven_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/env.h"
#include "core/test_util.h"

namespace jprov::java {
namespace {

using core::testing::modeOf;
using core::testing::readFile;
using core::testing::TempTree;
using ::testing::HasSubstr;

const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<settings xmlns=\"http://maven.apache.org/SETTINGS/1.0.0\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:schemaLocation=\"http://maven.apache.org/SETTINGS/1.0.0 "
    "https://maven.apache.org/xsd/settings-1.0.0.xsd\">\n";

std::string summary(const std::vector<mavenProxyEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    out += e.ID + " " + e.Active + " " + e.Protocol + " " + e.Host + " " + e.Port + " [" +
           e.Username + "] [" + e.Password + "] [" + e.NonProxyHosts + "]\n";
  }
  return out;
}

provider::Proxy proxyOf(std::string http, std::string https, std::string noProxy = "") {
  provider::Proxy p;
  p.HTTPProxy = std::move(http);
  p.HTTPSProxy = std::move(https);
  p.NoProxy = std::move(noProxy);
  return p;
}

TEST(MavenProxyEntries, Cases) {
  struct Case {
    const char* name;
    std::optional<provider::Proxy> proxy;
    std::string want;
  };
  const Case cases[] = {
      {"both, port given and defaulted",
       proxyOf("http://proxy.example.com:3128", "https://secure.example.com"),
       "http-proxy-1 true http proxy.example.com 3128 [] [] []\n"
       "https-proxy-2 true https secure.example.com 443 [] [] []\n"},
      {"only https", proxyOf("", "https://secure.example.com:8443"),
       "https-proxy-1 true https secure.example.com 8443 [] [] []\n"},
      {"no-proxy list trimmed, empty entries dropped",
       proxyOf("http://p:1", "", "localhost, .internal ,,"),
       "http-proxy-1 true http p 1 [] [] [localhost|.internal]\n"},
      {"a URL without host makes no entry; https then takes number 1",
       proxyOf("/just/a/path", "https://s"), "https-proxy-1 true https s 443 [] [] []\n"},
      {"user without password", proxyOf("http://bob@p", ""),
       "http-proxy-1 true http p 80 [bob] [] []\n"},
      {"user and password, escapes decoded", proxyOf("http://bob:p%40ss@p:3128", ""),
       "http-proxy-1 true http p 3128 [bob] [p@ss] []\n"},
      {"the port default follows the URL's scheme", proxyOf("https://p", "http://q"),
       "http-proxy-1 true http p 443 [] [] []\nhttps-proxy-2 true https q 80 [] [] []\n"},
      {"IPv6 host", proxyOf("http://[::1]:3128", ""), "http-proxy-1 true http ::1 3128 [] [] []\n"},
      {"unparsable URL", proxyOf("http://p/%zz", ""), ""},
      {"nothing set", proxyOf("", "", "localhost"), ""},
      {"no proxy", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summary(buildMavenProxyEntries(c.proxy)), c.want);
  }
}

TEST(RedactProxyURL, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"http://user:secret@proxy.example.com:3128", "http://%5BREDACTED%5D@proxy.example.com:3128"},
      {"http://user@proxy:3128/", "http://%5BREDACTED%5D@proxy:3128/"},
      {"http://proxy.example.com:3128", "http://proxy.example.com:3128"},
      {"http://u:secret@proxy/%zz", "[invalid URL]"},
      {":secret@", "[invalid URL]"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactProxyURL(in), want) << in;
}

TEST(MavenSettingsText, ExactForm) {
  mavenSettings s;
  s.LocalRepository = "/m2 & <more>";
  s.Proxies = buildMavenProxyEntries(proxyOf("http://bob:pw@p:3128", "", "a,b"));
  s.Extra.push_back({"servers", "\n    <server><id>x</id></server>\n  "});
  s.Extra.push_back({"offline", "true"});
  auto text = marshalMavenSettings(s);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), kHead +
                              "  <localRepository>/m2 &amp; &lt;more&gt;</localRepository>\n"
                              "  <proxies>\n"
                              "    <proxy>\n"
                              "      <id>http-proxy-1</id>\n"
                              "      <active>true</active>\n"
                              "      <protocol>http</protocol>\n"
                              "      <host>p</host>\n"
                              "      <port>3128</port>\n"
                              "      <username>bob</username>\n"
                              "      <password>pw</password>\n"
                              "      <nonProxyHosts>a|b</nonProxyHosts>\n"
                              "    </proxy>\n"
                              "  </proxies>\n"
                              "  <servers>\n    <server><id>x</id></server>\n  </servers>\n"
                              "  <offline>true</offline>\n"
                              "</settings>\n");
  EXPECT_EQ(marshalMavenSettings(mavenSettings{}).value(), kHead + "</settings>\n");
  mavenSettings own;
  own.Xmlns = "urn:other";
  own.XmlnsXsi = "urn:ignored";
  EXPECT_THAT(marshalMavenSettings(own).value(),
              HasSubstr("<settings xmlns=\"urn:other\" "
                        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""));
}

TEST(MavenSettingsText, ParseKeepsOtherChildrenInOrder) {
  auto s = parseMavenSettings(
      "<?xml version=\"1.0\"?>\n"
      "<settings xmlns=\"urn:x\" xmlns:xsi=\"urn:xsi\" xsi:schemaLocation=\"urn:x loc\">\n"
      "  <!-- top comment -->\n"
      "  <servers id=\"dropped\">\n    <server><id>a&amp;b</id><![CDATA[<raw>]]></server>\n  "
      "</servers>\n"
      "  <localRepository>/repo</localRepository>\n"
      "  <proxies><proxy><id>old</id><port>1</port><extra>x</extra></proxy></proxies>\n"
      "  <mirrors><mirror><id>m</id></mirror></mirrors>\n"
      "</settings>\n");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->Xmlns, "urn:x");
  EXPECT_EQ(s->XmlnsXsi, "urn:xsi");
  EXPECT_EQ(s->XsiSchemaLocation, "urn:x loc");
  EXPECT_EQ(s->LocalRepository, "/repo");
  ASSERT_TRUE(s->Proxies);
  ASSERT_EQ(s->Proxies->size(), 1u);
  EXPECT_EQ((*s->Proxies)[0].ID, "old");
  EXPECT_EQ((*s->Proxies)[0].Port, "1");
  ASSERT_EQ(s->Extra.size(), 2u);
  EXPECT_EQ(s->Extra[0].name, "servers");
  EXPECT_EQ(s->Extra[0].innerXML, "\n    <server><id>a&amp;b</id><![CDATA[<raw>]]></server>\n  ");
  EXPECT_EQ(s->Extra[1].name, "mirrors");
  EXPECT_EQ(s->Extra[1].innerXML, "<mirror><id>m</id></mirror>");

  for (const char* bad : {"", "not xml", "<settings><a></settings>", "<project/>"}) {
    EXPECT_FALSE(parseMavenSettings(bad).ok()) << bad;
  }
}

class SettingsFile : public ::testing::Test {
 protected:
  std::string path() const { return home_ / ".analyze/globalSettings.xml"; }
  TempTree home_;
};

TEST_F(SettingsFile, NewFile) {
  auto p = BuildSettingsFile("/cache/m2", proxyOf("http://u:pw@proxy:3128", ""), home_.path());
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p.value(), path());
  EXPECT_EQ(modeOf(path()), 0600u);
  EXPECT_EQ(modeOf(home_ / ".analyze"), 0755u & ~0022u);
  EXPECT_EQ(readFile(path()), kHead +
                                  "  <localRepository>/cache/m2</localRepository>\n"
                                  "  <proxies>\n"
                                  "    <proxy>\n"
                                  "      <id>http-proxy-1</id>\n"
                                  "      <active>true</active>\n"
                                  "      <protocol>http</protocol>\n"
                                  "      <host>proxy</host>\n"
                                  "      <port>3128</port>\n"
                                  "      <username>u</username>\n"
                                  "      <password>pw</password>\n"
                                  "    </proxy>\n"
                                  "  </proxies>\n"
                                  "</settings>\n");
  // Nothing else is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_ / ".analyze"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(SettingsFile, ExistingChildrenKeptAfterRegeneratedOnes) {
  home_.write(".analyze/globalSettings.xml",
              "<settings>\n"
              "  <servers><server><id>s</id></server></servers>\n"
              "  <proxies><proxy><id>old</id></proxy></proxies>\n"
              "  <localRepository>/old</localRepository>\n"
              "  <mirrors><mirror><id>m</id></mirror></mirrors>\n"
              "</settings>\n",
              0644);
  ASSERT_TRUE(BuildSettingsFile("/new", proxyOf("", "https://s"), home_.path()).ok());
  EXPECT_EQ(readFile(path()), kHead +
                                  "  <localRepository>/new</localRepository>\n"
                                  "  <proxies>\n"
                                  "    <proxy>\n"
                                  "      <id>https-proxy-1</id>\n"
                                  "      <active>true</active>\n"
                                  "      <protocol>https</protocol>\n"
                                  "      <host>s</host>\n"
                                  "      <port>443</port>\n"
                                  "    </proxy>\n"
                                  "  </proxies>\n"
                                  "  <servers><server><id>s</id></server></servers>\n"
                                  "  <mirrors><mirror><id>m</id></mirror></mirrors>\n"
                                  "</settings>\n");
  // Readable by others before; owner-only now that it may hold a password.
  EXPECT_EQ(modeOf(path()), 0600u);
}

TEST_F(SettingsFile, WhatIsNotGivenStays) {
  home_.write(".analyze/globalSettings.xml",
              "<settings><localRepository>/keep</localRepository>"
              "<proxies><proxy><id>keep</id></proxy></proxies></settings>");
  ASSERT_TRUE(BuildSettingsFile("", std::nullopt, home_.path()).ok());
  auto kept = parseMavenSettings(readFile(path()));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->LocalRepository, "/keep");
  ASSERT_TRUE(kept->Proxies);
  EXPECT_EQ((*kept->Proxies)[0].ID, "keep");

  // A proxy record with nothing usable removes the proxies.
  ASSERT_TRUE(BuildSettingsFile("", proxyOf("", "", "localhost"), home_.path()).ok());
  auto removed = parseMavenSettings(readFile(path()));
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(removed->Proxies);
  EXPECT_EQ(removed->LocalRepository, "/keep");
}

TEST_F(SettingsFile, MalformedFileIsReplaced) {
  home_.write(".analyze/globalSettings.xml", "<settings><servers>");
  ASSERT_TRUE(BuildSettingsFile("/r", std::nullopt, home_.path()).ok());
  EXPECT_EQ(readFile(path()), kHead + "  <localRepository>/r</localRepository>\n</settings>\n");
}

TEST_F(SettingsFile, Failures) {
  // The file's place is a directory: reading it fails, and the error comes back.
  std::filesystem::create_directories(path());
  auto r = BuildSettingsFile("/r", std::nullopt, home_.path());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr(path()));

  // The home directory is a file.
  auto file = home_.write("file", "x");
  EXPECT_FALSE(BuildSettingsFile("/r", std::nullopt, file).ok());

  struct restoreHome {
    std::optional<std::string> saved = core::LookupEnv("HOME");
    ~restoreHome() { saved ? core::Setenv("HOME", *saved) : core::Unsetenv("HOME"); }
  } restore;
  core::Unsetenv("HOME");
  auto noHome = BuildSettingsFile("/r", std::nullopt);
  ASSERT_FALSE(noHome.ok());
  EXPECT_EQ(noHome.error().message(), "$HOME is not defined");
  core::Setenv("HOME", home_.path());
  std::filesystem::remove(path());
  auto fromHome = BuildSettingsFile("/r", std::nullopt);
  ASSERT_TRUE(fromHome.ok()) << fromHome.error().message();
  EXPECT_EQ(fromHome.value(), path());
}

}  // namespace
}  // namespace jprov::java
