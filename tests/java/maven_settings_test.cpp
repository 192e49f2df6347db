#include "java/maven_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/env.h"
#include "core/test_util.h"

namespace jprov::java {
namespace {

using core::testing::ModeOf;
using core::testing::ReadFile;
using core::testing::TempTree;
using ::testing::HasSubstr;

const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<settings xmlns=\"http://maven.apache.org/SETTINGS/1.0.0\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:schemaLocation=\"http://maven.apache.org/SETTINGS/1.0.0 "
    "https://maven.apache.org/xsd/settings-1.0.0.xsd\">\n";

std::string Summary(const std::vector<MavenProxyEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    out += e.id + " " + e.active + " " + e.protocol + " " + e.host + " " + e.port + " [" +
           e.username + "] [" + e.password + "] [" + e.non_proxy_hosts + "]\n";
  }
  return out;
}

provider::Proxy ProxyOf(std::string http, std::string https, std::string no_proxy = "") {
  provider::Proxy p;
  p.http_proxy = std::move(http);
  p.https_proxy = std::move(https);
  p.no_proxy = std::move(no_proxy);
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
       ProxyOf("http://proxy.example.com:3128", "https://secure.example.com"),
       "http-proxy-1 true http proxy.example.com 3128 [] [] []\n"
       "https-proxy-2 true https secure.example.com 443 [] [] []\n"},
      {"only https", ProxyOf("", "https://secure.example.com:8443"),
       "https-proxy-1 true https secure.example.com 8443 [] [] []\n"},
      {"no-proxy list trimmed, empty entries dropped",
       ProxyOf("http://p:1", "", "localhost, .internal ,,"),
       "http-proxy-1 true http p 1 [] [] [localhost|.internal]\n"},
      {"a URL without host makes no entry; https then takes number 1",
       ProxyOf("/just/a/path", "https://s"), "https-proxy-1 true https s 443 [] [] []\n"},
      {"user without password", ProxyOf("http://bob@p", ""),
       "http-proxy-1 true http p 80 [bob] [] []\n"},
      {"user and password, escapes decoded", ProxyOf("http://bob:p%40ss@p:3128", ""),
       "http-proxy-1 true http p 3128 [bob] [p@ss] []\n"},
      {"the port default follows the URL's scheme", ProxyOf("https://p", "http://q"),
       "http-proxy-1 true http p 443 [] [] []\nhttps-proxy-2 true https q 80 [] [] []\n"},
      {"IPv6 host", ProxyOf("http://[::1]:3128", ""), "http-proxy-1 true http ::1 3128 [] [] []\n"},
      {"unparsable URL", ProxyOf("http://p/%zz", ""), ""},
      {"nothing set", ProxyOf("", "", "localhost"), ""},
      {"no proxy", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Summary(BuildMavenProxyEntries(c.proxy)), c.want);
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
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactProxyUrl(in), want) << in;
}

TEST(MavenSettingsText, ExactForm) {
  MavenSettings s;
  s.local_repository = "/m2 & <more>";
  s.proxies = BuildMavenProxyEntries(ProxyOf("http://bob:pw@p:3128", "", "a,b"));
  s.extra.push_back({"servers", "\n    <server><id>x</id></server>\n  "});
  s.extra.push_back({"offline", "true"});
  auto text = MarshalMavenSettings(s);
  ASSERT_TRUE(text.Ok());
  EXPECT_EQ(text.Value(), kHead +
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
  EXPECT_EQ(MarshalMavenSettings(MavenSettings{}).Value(), kHead + "</settings>\n");
  MavenSettings own;
  own.xmlns = "urn:other";
  own.xmlns_xsi = "urn:ignored";
  EXPECT_THAT(MarshalMavenSettings(own).Value(),
              HasSubstr("<settings xmlns=\"urn:other\" "
                        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""));
}

TEST(MavenSettingsText, ParseKeepsOtherChildrenInOrder) {
  auto s = ParseMavenSettings(
      "<?xml version=\"1.0\"?>\n"
      "<settings xmlns=\"urn:x\" xmlns:xsi=\"urn:xsi\" xsi:schemaLocation=\"urn:x loc\">\n"
      "  <!-- top comment -->\n"
      "  <servers id=\"dropped\">\n    <server><id>a&amp;b</id><![CDATA[<raw>]]></server>\n  "
      "</servers>\n"
      "  <localRepository>/repo</localRepository>\n"
      "  <proxies><proxy><id>old</id><port>1</port><extra>x</extra></proxy></proxies>\n"
      "  <mirrors><mirror><id>m</id></mirror></mirrors>\n"
      "</settings>\n");
  ASSERT_TRUE(s.Ok()) << s.Error().Message();
  EXPECT_EQ(s->xmlns, "urn:x");
  EXPECT_EQ(s->xmlns_xsi, "urn:xsi");
  EXPECT_EQ(s->xsi_schema_location, "urn:x loc");
  EXPECT_EQ(s->local_repository, "/repo");
  ASSERT_TRUE(s->proxies);
  ASSERT_EQ(s->proxies->size(), 1u);
  EXPECT_EQ((*s->proxies)[0].id, "old");
  EXPECT_EQ((*s->proxies)[0].port, "1");
  ASSERT_EQ(s->extra.size(), 2u);
  EXPECT_EQ(s->extra[0].name, "servers");
  EXPECT_EQ(s->extra[0].inner_xml, "\n    <server><id>a&amp;b</id><![CDATA[<raw>]]></server>\n  ");
  EXPECT_EQ(s->extra[1].name, "mirrors");
  EXPECT_EQ(s->extra[1].inner_xml, "<mirror><id>m</id></mirror>");

  for (const char* bad : {"", "not xml", "<settings><a></settings>", "<project/>"}) {
    EXPECT_FALSE(ParseMavenSettings(bad).Ok()) << bad;
  }
}

class SettingsFile : public ::testing::Test {
 protected:
  std::string Path() const { return home_ / ".analyze/globalSettings.xml"; }
  TempTree home_;
};

TEST_F(SettingsFile, NewFile) {
  auto p = BuildSettingsFile("/cache/m2", ProxyOf("http://u:pw@proxy:3128", ""), home_.Path());
  ASSERT_TRUE(p.Ok()) << p.Error().Message();
  EXPECT_EQ(p.Value(), Path());
  EXPECT_EQ(ModeOf(Path()), 0600u);
  EXPECT_EQ(ModeOf(home_ / ".analyze"), 0755u & ~0022u);
  EXPECT_EQ(ReadFile(Path()), kHead +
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
  home_.Write(".analyze/globalSettings.xml",
              "<settings>\n"
              "  <servers><server><id>s</id></server></servers>\n"
              "  <proxies><proxy><id>old</id></proxy></proxies>\n"
              "  <localRepository>/old</localRepository>\n"
              "  <mirrors><mirror><id>m</id></mirror></mirrors>\n"
              "</settings>\n",
              0644);
  ASSERT_TRUE(BuildSettingsFile("/new", ProxyOf("", "https://s"), home_.Path()).Ok());
  EXPECT_EQ(ReadFile(Path()), kHead +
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
  EXPECT_EQ(ModeOf(Path()), 0600u);
}

TEST_F(SettingsFile, WhatIsNotGivenStays) {
  home_.Write(".analyze/globalSettings.xml",
              "<settings><localRepository>/keep</localRepository>"
              "<proxies><proxy><id>keep</id></proxy></proxies></settings>");
  ASSERT_TRUE(BuildSettingsFile("", std::nullopt, home_.Path()).Ok());
  auto kept = ParseMavenSettings(ReadFile(Path()));
  ASSERT_TRUE(kept.Ok());
  EXPECT_EQ(kept->local_repository, "/keep");
  ASSERT_TRUE(kept->proxies);
  EXPECT_EQ((*kept->proxies)[0].id, "keep");

  // A proxy record with nothing usable removes the proxies.
  ASSERT_TRUE(BuildSettingsFile("", ProxyOf("", "", "localhost"), home_.Path()).Ok());
  auto removed = ParseMavenSettings(ReadFile(Path()));
  ASSERT_TRUE(removed.Ok());
  EXPECT_FALSE(removed->proxies);
  EXPECT_EQ(removed->local_repository, "/keep");
}

TEST_F(SettingsFile, MalformedFileIsReplaced) {
  home_.Write(".analyze/globalSettings.xml", "<settings><servers>");
  ASSERT_TRUE(BuildSettingsFile("/r", std::nullopt, home_.Path()).Ok());
  EXPECT_EQ(ReadFile(Path()), kHead + "  <localRepository>/r</localRepository>\n</settings>\n");
}

TEST_F(SettingsFile, Failures) {
  // The file's place is a directory: reading it fails, and the error comes back.
  std::filesystem::create_directories(Path());
  auto r = BuildSettingsFile("/r", std::nullopt, home_.Path());
  ASSERT_FALSE(r.Ok());
  EXPECT_THAT(r.Error().Message(), HasSubstr(Path()));

  // The home directory is a file.
  auto file = home_.Write("file", "x");
  EXPECT_FALSE(BuildSettingsFile("/r", std::nullopt, file).Ok());

  struct RestoreHome {
    std::optional<std::string> saved = core::LookupEnv("HOME");
    ~RestoreHome() { saved ? core::Setenv("HOME", *saved) : core::Unsetenv("HOME"); }
  } restore;
  core::Unsetenv("HOME");
  auto no_home = BuildSettingsFile("/r", std::nullopt);
  ASSERT_FALSE(no_home.Ok());
  EXPECT_EQ(no_home.Error().Message(), "$HOME is not defined");
  core::Setenv("HOME", home_.Path());
  std::filesystem::remove(Path());
  auto from_home = BuildSettingsFile("/r", std::nullopt);
  ASSERT_TRUE(from_home.Ok()) << from_home.Error().Message();
  EXPECT_EQ(from_home.Value(), Path());
}

}  // namespace
}  // namespace jprov::java
