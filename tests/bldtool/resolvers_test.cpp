// The Maven output parser, the generated and extended pom.xml, the downloader's format errors,
// and the archive tool's states; no outside program runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <pugixml.hpp>

#include "bldtool/binary_resolver.h"
#include "bldtool/downloader.h"
#include "bldtool/maven.h"
#include "bldtool/maven_binary.h"
#include "bldtool/maven_resolver.h"
#include "bldtool_test_util.h"

namespace jprov::dependency {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in JavaArtifact's own
// namespace. In the anonymous namespace below it would not be found, and a failed comparison could
// print raw bytes in place of DebugString().
inline void PrintTo(const JavaArtifact& a, std::ostream* os) { *os << a.DebugString(); }
}  // namespace jprov::dependency

namespace jprov::bldtool {
namespace {

using dependency::JavaArtifact;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::ReadFile;
using testing::TempTree;

// The pom tests call this with packaging left empty; expected parser results go through Jar
// instead. Packaging comes last in the parameters so that it can be left out.
JavaArtifact Art(std::string g, std::string a, std::string v, std::string packaging = "") {
  JavaArtifact out;
  out.packaging = std::move(packaging);
  out.group_id = std::move(g);
  out.artifact_id = std::move(a);
  out.version = std::move(v);
  return out;
}

// Expected form of a parser result: the packaging carries a leading dot, ".jar", although Maven's
// text spells the type "jar" and adds "sources" as a classifier.
JavaArtifact Jar(std::string g, std::string a, std::string v) {
  return Art(std::move(g), std::move(a), std::move(v), ".jar");
}

// The parser takes coordinates from lines with this prefix. The table below also holds an [INFO]
// line with a well-formed sources coordinate, which must yield nothing.
constexpr const char* kWarn = "[WARNING] The following artifacts could not be resolved: ";

TEST(ParseUnresolvedSources, Cases) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<JavaArtifact> want;
  };
  // Coordinates read group:artifact:type[:classifier]:version. In the first case "gone" is absent
  // both as the plain jar and as sources, so it drops out, while "lib" lacks its sources alone and
  // stays; its second mention in the error text adds no duplicate. A missing linux-x86_64 jar is
  // not the plain jar, so "native" stays. In the repeated case b and a come from the first
  // warning, the second a is ignored and c follows, giving b, a, c. That case also covers a CRLF
  // line end and an entry without "(absent)".
  const std::vector<Case> cases = {
      {"main artifact missing too: nothing to decompile",
       std::string(kWarn) +
           "org.example:lib:jar:sources:1.2 (absent), org.example:gone:jar:1.0 (absent), "
           "org.example:gone:jar:sources:1.0 (absent): Could not find artifact "
           "org.example:lib:jar:sources:1.2 in central (https://repo.example/maven2)\n",
       {Jar("org.example", "lib", "1.2")}},
      {"hyphens in group, artifact and version",
       std::string(kWarn) + "commons-io:commons-io:jar:sources:2.11.0 (absent), "
                            "com.google.guava:guava:jar:sources:31.1-jre (absent), "
                            "org.x:my-lib_2:jar:sources:1.0-beta-3 (absent)\n",
       {Jar("commons-io", "commons-io", "2.11.0"), Jar("com.google.guava", "guava", "31.1-jre"),
        Jar("org.x", "my-lib_2", "1.0-beta-3")}},
      {"a missing classified jar does not hide the plain jar's sources",
       std::string(kWarn) +
           "org.x:native:jar:linux-x86_64:1.0 (absent), org.x:native:jar:sources:1.0 (absent)\n",
       {Jar("org.x", "native", "1.0")}},
      {"repeated across lines and configurations, kept once in first order",
       "[INFO] org.x:skip:jar:sources:1.0 is not on a warning line\n" + std::string(kWarn) +
           "b.g:b:jar:sources:2.0 (absent), a.g:a:jar:sources:1.0 (absent)\r\n" + kWarn +
           "a.g:a:jar:sources:1.0 (absent), c.g:c:jar:sources:3.0\n",
       {Jar("b.g", "b", "2.0"), Jar("a.g", "a", "1.0"), Jar("c.g", "c", "3.0")}},
      {"no warning", "[INFO] BUILD SUCCESS\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseUnresolvedSources(c.output);
    // A non-fatal check, so the artifacts are compared even when an error is reported and the
    // remaining cases still run.
    EXPECT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.artifacts, c.want);
  }
}

TEST(ParseUnresolvedSources, LineOverLimitKeepsWhatCameBefore) {
  // The second line exceeds 64 KiB through its filler alone, and b.g:b stands behind that filler.
  // Reading stops at this line, so b must not show up in the result.
  std::string out = std::string(kWarn) + "a.g:a:jar:sources:1.0\n" + kWarn +
                    std::string(64 * 1024, 'x') + " b.g:b:jar:sources:1.0\n";
  auto got = ParseUnresolvedSources(out);
  EXPECT_THAT(got.err.Message(), HasSubstr("line longer than 64 KiB"));
  // An error does not empty the result: the artifact from the first, complete line is returned
  // next to it. A caller can therefore have both an error and artifacts to use.
  EXPECT_EQ(got.artifacts, std::vector<JavaArtifact>{Jar("a.g", "a", "1.0")});
  // One byte less fits.
  std::string fits = std::string(kWarn) + "a.g:a:jar:sources:1.0 ";
  // The padding is worked out from the text already there, so the line is exactly 65535 bytes
  // before its newline, whatever the length of the prefix. Changing kWarn does not move this
  // boundary.
  fits += std::string(64 * 1024 - 1 - fits.size(), 'x');
  EXPECT_FALSE(ParseUnresolvedSources(fits + "\n").err);
}

// The Maven tool's resolver gets the tool's settings, in the Maven argument order.
TEST(MavenResolver, FromTheMavenToolWithItsSettings) {
  testing::ScopedEnv env({"TRELVANE_TRUSTSTORE_PASSWORD"});
  // The password reaches the resolver through the environment and not through a field of
  // MavenBaseTool, so it has to be set before the arguments are built.
  core::Setenv("TRELVANE_TRUSTSTORE_PASSWORD", "pw");
  MavenBaseTool base;
  base.mvn_settings_file = "/s.xml";
  base.mvn_global_settings_file = "/gs.xml";
  base.mvn_insecure = true;
  base.mvn_trust_store = "/ts.jks";
  // The local repository is set here, yet the exact list below has no argument for it. The same
  // holds for the pom path and for the jar given to GetResolver.
  base.mvn_local_repo = "/repo";
  MavenBuildTool tool(base, "/p/pom.xml");
  auto r = tool.GetResolver("/ff.jar");
  ASSERT_TRUE(r.Ok()) << r.Error().Message();
  // GetResolver returns its result through a base type, so the cast proves which resolver was
  // chosen. The pointer is borrowed from r and is valid no longer than r is.
  auto* maven = dynamic_cast<MavenDependencyResolver*>(r.Value().get());
  ASSERT_NE(maven, nullptr);
  // ElementsAre fixes both the order and the number of arguments, so an additional option fails
  // the test as well. The insecure option belongs to Maven's wagon transport, which is why the
  // transport setting appears together with it.
  EXPECT_THAT(
      maven->Args(),
      ElementsAre("-B", "de.qaware.maven:go-offline-maven-plugin:resolve-dependencies",
                  "-DdownloadSources", "-Djava.net.useSystemProxies=true", "-s", "/s.xml", "-gs",
                  "/gs.xml", "-Dmaven.resolver.transport=wagon",
                  "-Dmaven.wagon.http.ssl.insecure=true", "-Djavax.net.ssl.trustStore=/ts.jks",
                  "-Djavax.net.ssl.trustStorePassword=pw"));
}

// ---- the generated project ----------------------------------------------------------------

struct PomDep {
  std::string group, artifact, version;
  // Number of nodes under the <dependency>. Three means groupId, artifactId and version with
  // nothing added; a scope makes it four. This is how the tests notice elements that slipped in
  // through a coordinate.
  int children = 0;
  bool operator==(const PomDep&) const = default;
};
// Gives GoogleTest a readable form for failures, such as "g:a:1/3" for a dependency with three
// child nodes.
std::ostream& operator<<(std::ostream& os, const PomDep& d) {
  return os << d.group << ":" << d.artifact << ":" << d.version << "/" << d.children;
}

// The dependencies of a pom.xml as an XML reader sees them; fails the test when it does not parse.
std::vector<PomDep> PomDeps(const std::string& path) {
  pugi::xml_document doc;
  auto parsed = doc.load_file(path.c_str());
  // ASSERT_TRUE cannot be used in a function that returns a value, so a parse failure is recorded
  // here and the function carries on with whatever was read.
  EXPECT_TRUE(parsed) << parsed.description() << "\n" << ReadFile(path);
  std::vector<PomDep> out;
  // pugixml returns a null node for a missing element, and iterating over its children yields
  // nothing. A pom without <dependencies> thus gives an empty list and needs no check of its own.
  for (pugi::xml_node d : doc.child("project").child("dependencies").children("dependency")) {
    int n = 0;
    // With pugixml's default flags, whitespace between tags and comments create no nodes, so
    // indentation does not change the count.
    for (auto c = d.first_child(); c; c = c.next_sibling()) ++n;
    // child_value returns decoded text, so "a&amp;b" in the file compares as "a&b". A missing
    // element gives "", which is how a dependency without a version appears in the expectations.
    out.push_back(
        {d.child_value("groupId"), d.child_value("artifactId"), d.child_value("version"), n});
  }
  return out;
}

TEST(CreateJavaProject, TemplateListsTheSortedDependencies) {
  TempTree t;
  std::string dir = t / "java-project";
  auto err = CreateJavaProject(
      core::Context::Background(), dir,
      {Art("org.example", "demo", "1.2.3"), Art("io.trelvane.embededdep", "util", "0.0.0-SNAPSHOT"),
       Art("org.example", "demo", "1.10")});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/src/main/java"));
  // The order is plain text order by group, artifact and version: "io" comes before "org", and
  // "1.10" before "1.2.3" because '1' is less than '2' at the third character. It is not Maven's
  // version order. The input is given unsorted to show that the function sorts.
  EXPECT_THAT(PomDeps(dir + "/pom.xml"),
              ElementsAre(PomDep{"io.trelvane.embededdep", "util", "0.0.0-SNAPSHOT", 3},
                          PomDep{"org.example", "demo", "1.10", 3},
                          PomDep{"org.example", "demo", "1.2.3", 3}));
  // The checks from here on look at the raw text, since header, indentation and blank lines are
  // invisible to the XML reader used above.
  std::string pom = ReadFile(dir + "/pom.xml");
  EXPECT_THAT(pom, ::testing::StartsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<project "
                                         "xmlns=\"http://maven.apache.org/POM/4.0.0\""));
  EXPECT_THAT(pom, HasSubstr("maven-4.0.0.xsd"));
  EXPECT_THAT(pom, HasSubstr("\n  <modelVersion>4.0.0</modelVersion>\n\n  <groupId>io.trelvane"
                             "</groupId>\n  <artifactId>java-project</artifactId>\n  <version>"
                             "1.0-SNAPSHOT</version>\n"));
  EXPECT_THAT(pom, HasSubstr("\n    <project.build.sourceEncoding>UTF-8</project.build."
                             "sourceEncoding>\n"));
  // Masks the one permission bit that matters, so the test does not depend on the other bits,
  // which may vary with the umask.
  EXPECT_EQ(std::filesystem::status(dir + "/pom.xml").permissions() &
                std::filesystem::perms::others_write,
            std::filesystem::perms::none);
}

TEST(CreateJavaProject, NoLibrariesGiveAnEmptyDependencyList) {
  TempTree t;
  // The target directory already exists here, unlike in the previous test, and that must not be an
  // error.
  ASSERT_FALSE(CreateJavaProject(core::Context::Background(), t.Path(), {}));
  EXPECT_TRUE(PomDeps(t / "pom.xml").empty());
  // The opening and closing tags stay even with nothing between them.
  EXPECT_THAT(ReadFile(t / "pom.xml"), HasSubstr("<dependencies>\n  </dependencies>"));
}

// Coordinates come from the archives themselves: none may break the file or add to it.
TEST(CreateJavaProject, CoordinatesCannotBreakOrInjectIntoThePom) {
  // Written without escaping, this would close artifactId early and add a scope and a second
  // artifactId. The dependency would then have five children instead of three, and its artifact
  // would read "x".
  const std::string inject = "x</artifactId><scope>system</scope><artifactId>y";
  // The byte 0x01 is not allowed in XML 1.0, not even as a character reference, so escaping cannot
  // help. It has to be replaced, and the expectation below holds U+FFFD (EF BF BD in UTF-8) in its
  // place.
  const std::vector<JavaArtifact> deps = {Art("a&b", inject, "1<2>"), Art("g\x01h", "ctl", "1.0")};
  TempTree t;
  // The empty string stands for "no pom.xml yet" and takes the template path; "<project/>" takes
  // the path that extends an existing file. Both must escape alike.
  for (const std::string& existing : {std::string(), std::string("<project/>")}) {
    SCOPED_TRACE(existing.empty() ? "template" : "extended");
    // Without this the second round could start from the pom.xml that the first one generated.
    std::filesystem::remove_all(t / "p");
    if (!existing.empty()) t.Write("p/pom.xml", existing);
    auto err = CreateJavaProject(core::Context::Background(), t / "p", deps);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_THAT(PomDeps(t / "p/pom.xml"), ElementsAre(PomDep{"a&b", inject, "1<2>", 3},
                                                      PomDep{"g\xEF\xBF\xBDh", "ctl", "1.0", 3}));
    // A second run finds its own entries, escaped or replaced as they are.
    std::string before = ReadFile(t / "p/pom.xml");
    // The lookup for listed dependencies has to compare the cleaned form of a coordinate.
    // Comparing the raw "g\x01h" with the stored replacement would miss, and each run would append
    // the entry again.
    ASSERT_FALSE(CreateJavaProject(core::Context::Background(), t / "p", deps));
    EXPECT_EQ(ReadFile(t / "p/pom.xml"), before);
  }
}

TEST(CreateJavaProject, ExistingPomGetsOnlyTheMissingDependencies) {
  TempTree t;
  // Two entries, each with its own point: demo has a scope and so four children, which shows
  // whether it is left alone, and nover has no version and so two children.
  const std::string original =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<project xmlns=\"http://maven.apache.org/POM/4.0.0\">\n"
      "  <!-- kept -->\n"
      "  <modelVersion>4.0.0</modelVersion>\n"
      "  <groupId>com.example</groupId><artifactId>web</artifactId><version>2.0</version>\n"
      "  <dependencies>\n"
      "    <dependency><groupId>org.example</groupId><artifactId>demo</artifactId>"
      "<version>1.2.3</version><scope>provided</scope></dependency>\n"
      "    <dependency><groupId>org.nover</groupId><artifactId>nover</artifactId></dependency>\n"
      "  </dependencies>\n"
      "</project>\n";
  t.Write("p/pom.xml", original);
  // demo 1.2.3 is already listed and adds nothing. The other two are appended after the existing
  // entries in sorted order, so util precedes nover although it is given last here.
  const std::vector<JavaArtifact> deps = {Art("org.example", "demo", "1.2.3"),
                                          Art("org.nover", "nover", "1.0"),
                                          Art("io.trelvane.embededdep", "util", "0.0.0-SNAPSHOT")};
  auto err = CreateJavaProject(core::Context::Background(), t / "p", deps);
  ASSERT_FALSE(err) << err.Message();
  // Listed ones stay as they were; one without a version does not count as listed.
  EXPECT_THAT(
      PomDeps(t / "p/pom.xml"),
      ElementsAre(PomDep{"org.example", "demo", "1.2.3", 4}, PomDep{"org.nover", "nover", "", 2},
                  PomDep{"io.trelvane.embededdep", "util", "0.0.0-SNAPSHOT", 3},
                  PomDep{"org.nover", "nover", "1.0", 3}));
  std::string pom = ReadFile(t / "p/pom.xml");
  // Common XML parsers, pugixml among them, drop comments by default, so a comment that survives a
  // rewrite shows that the file was read with comments kept.
  EXPECT_THAT(pom, HasSubstr("<!-- kept -->"));
  // Adding entries reformats the file: the original has <dependency> and <groupId> on one line,
  // the result has them on separate, indented lines.
  EXPECT_THAT(pom, HasSubstr("\n  <dependencies>\n    <dependency>\n      <groupId>"));

  // Nothing missing: the file is left alone.
  t.Write("q/pom.xml", original);
  ASSERT_FALSE(CreateJavaProject(core::Context::Background(), t / "q",
                                 {Art("org.example", "demo", "1.2.3")}));
  // Byte equality matters here: reading the file and writing it back would already change the
  // one-line layout seen above, so this passes only if no such rewrite reaches the file.
  EXPECT_EQ(ReadFile(t / "q/pom.xml"), original);
}

// Links planted where the generated pom.xml or its temporary file go are replaced, never
// written through to their targets.
TEST(CreateJavaProject, PlantedLinksAreNotWrittenThrough) {
  TempTree t;
  const std::string precious = t.Write("system/file", "precious");
  struct Case {
    const char* name;
    std::string pom;  // "" to plant a link as pom.xml itself
  };
  // The two cases need different set-ups: a temporary file is planted beside an existing pom.xml,
  // while the second case has no pom.xml other than the link.
  const Case cases[] = {{"link as the temporary file", "<project/>"},
                        {"link as a new pom.xml", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a symbolic link itself and does not follow it, so clearing the directory
    // between cases leaves the link targets as they are.
    std::filesystem::remove_all(t / "p");
    std::filesystem::create_directories(t / "p");
    if (c.pom.empty()) {
      // The link dangles: its target does not exist. Opening pom.xml for writing through it would
      // create system/new-file, which is what the check below looks for.
      std::filesystem::create_symlink(t / "system/new-file", t / "p/pom.xml");
    } else {
      t.Write("p/pom.xml", c.pom);
      // The name has to match the temporary name CreateJavaProject uses beside pom.xml. If that
      // name changes, this case still passes but no longer tests anything.
      std::filesystem::create_symlink(precious, t / "p/pom.xml.trelvane-tmp");
    }
    (void)CreateJavaProject(core::Context::Background(), t / "p", {Art("g", "a", "1")});
    // The call's own result is dropped on purpose: whether it succeeds or fails, the link targets
    // must be untouched.
    EXPECT_EQ(ReadFile(precious), "precious");
    EXPECT_FALSE(std::filesystem::exists(t / "system/new-file"));
  }
}

TEST(CreateJavaProject, PomWithoutDependenciesGetsTheList) {
  TempTree t;
  t.Write("p/pom.xml", "<project><modelVersion>4.0.0</modelVersion></project>");
  ASSERT_FALSE(CreateJavaProject(core::Context::Background(), t / "p", {Art("g", "a", "1")}));
  // The <dependencies> element is created inside <project>, where PomDeps looks for it, and the
  // existing pom needs no namespace for this to work.
  EXPECT_THAT(PomDeps(t / "p/pom.xml"), ElementsAre(PomDep{"g", "a", "1", 3}));
}

TEST(CreateJavaProject, UnreadablePomIsAnErrorAndStaysAsItWas) {
  TempTree t;
  // Three ways to be unusable: broken XML, well-formed XML with a root other than <project>, and
  // an empty file. The last one shows that an existing empty pom.xml is not treated as absent and
  // filled from the template.
  for (const std::string bad : {"<project><dependencies>", "<settings/>", ""}) {
    SCOPED_TRACE(bad);
    t.Write("p/pom.xml", bad);
    auto err = CreateJavaProject(core::Context::Background(), t / "p", {Art("g", "a", "1")});
    EXPECT_THAT(err.Message(), HasSubstr("unable to parse pom file " + (t / "p/pom.xml")));
    EXPECT_EQ(ReadFile(t / "p/pom.xml"), bad);
  }
}

// ---- the downloader's format errors (before Maven runs) -----------------------------------

TEST(MavenDownloader, FormatErrors) {
  TempTree t;
  std::string file = t.Write("file", "x");
  // The first three locations fail on their coordinates: no version, nothing before the '@', and
  // nothing at all. The last two have valid coordinates and fail on the output path, once a
  // regular file and once a missing entry. They also show that the classifier named in the error's
  // format is optional.
  struct Case {
    std::string location, error;
  } cases[] = {
      {"mvn://org.x:lib@" + t.Path(),
       "invalid maven coordinates in location mvn://org.x:lib@" + t.Path() +
           ", must be in format mvn://<group>:<artifact>:<version>:<classifier>@<path>"},
      {"mvn://@" + t.Path(), "invalid maven coordinates in location mvn://@" + t.Path() +
                                 ", must be in format "
                                 "mvn://<group>:<artifact>:<version>:<classifier>@<path>"},
      {"mvn://",
       "invalid maven coordinates in location mvn://, must be in format "
       "mvn://<group>:<artifact>:<version>:<classifier>@<path>"},
      {"mvn://org.x:lib:1.2@" + file, "output path does not exist or not a directory"},
      {"mvn://org.x:lib:1.2@" + t.Path() + "/missing",
       "output path does not exist or not a directory"},
  };
  // No Maven on the path: a case that ran it would fail differently.
  testing::ScopedEnv env({"PATH"});
  core::Setenv("PATH", t / "nothing");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    MavenDownloader d(c.location, "", false, "", core::Logger());
    auto r = d.Download(core::Context::Background());
    ASSERT_FALSE(r.Ok());
    // The whole message is compared, so an error from trying to start Maven could not pass for a
    // format error.
    EXPECT_EQ(r.Error().Message(), c.error);
  }
}

// The trust store's password is among the downloader's arguments; its log line masks it.
TEST(MavenDownloader, LoggedOptionsHideThePassword) {
  TempTree t;
  testing::ScopedEnv env({"PATH", "TRELVANE_TRUSTSTORE_PASSWORD"});
  // With no Maven to find, the download cannot do any work. The log line checked below must
  // therefore be written before the program is started.
  core::Setenv("PATH", t / "nothing");
  core::Setenv("TRELVANE_TRUSTSTORE_PASSWORD", "s3cret-pw");
  LogCapture logs;
  MavenDownloader d("mvn://org.x:lib:1.2@" + t.Path(), "", true, "/t/store.jks", logs.Logger());
  (void)d.Download(core::Context::Background());
  EXPECT_THAT(logs.Text(), HasSubstr("downloading maven artifact"));
  EXPECT_THAT(logs.Text(), HasSubstr("-Djavax.net.ssl.trustStorePassword=****"));
  EXPECT_THAT(logs.Text(), HasSubstr("-Djavax.net.ssl.trustStore=/t/store.jks"));
  // Searches the entire captured log and not just the masked line, so the password may not leak
  // through a failure message either.
  EXPECT_EQ(logs.Text().find("s3cret-pw"), std::string::npos) << logs.Text();
}

// ---- the archive tool's states ------------------------------------------------------------

std::shared_ptr<MavenBinaryBuildTool> BinaryTool(const std::string& archive) {
  MavenBaseTool base;
  base.mvn_local_repo = "/repo";
  return std::make_shared<MavenBinaryBuildTool>(base, archive);
}

TEST(MavenBinaryBuildTool, BeforeResolutionQueriesWaitOrFail) {
  auto tool = BinaryTool("/apps/app.war");
  EXPECT_TRUE(tool->ShouldResolve());
  EXPECT_EQ(tool->GetLocalRepoPath(), "/repo");
  // GetDependencies waits until resolution has ended. Since nothing resolves here, the short
  // deadline is what ends the wait; with a background context the call would hang.
  auto [ctx, cancel] =
      core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(100));
  auto deps = tool->GetDependencies(ctx);
  ASSERT_FALSE(deps.Ok());
  EXPECT_TRUE(core::Is(deps.Error(), core::DeadlineExceeded()));
  // This query does not wait: it fails at once even with a background context, before resolution
  // has ended.
  auto src =
      tool->GetSourceFileLocation(core::Context::Background(), "a/B", "/x-sources.jar", "B.java");
  ASSERT_FALSE(src.Ok());
  EXPECT_EQ(src.Error().Message(), "binaries should be decompiled and treated like maven repos");

  // Without its resolver, ResolveSources fails and opens the gate for good.
  auto r = tool->ResolveSources(core::Context::Background());
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Error().Message(), "need to get the resolver");
  // Once resolution has ended, queries answer with its failure, not "not yet".
  deps = tool->GetDependencies(core::Context::Background());
  ASSERT_FALSE(deps.Ok());
  EXPECT_EQ(deps.Error().Message(), "binary could not be resolved: need to get the resolver");
}

TEST(MavenBinaryBuildTool, FailedResolutionLeavesItUnresolved) {
  TempTree t;
  // The archive is missing but its directory exists, so a project directory could be created next
  // to it. The check below that no pom.xml appears would mean little otherwise.
  auto tool = BinaryTool(t / "missing.war");
  auto resolver = tool->GetResolver(t / "decompiler.jar");
  ASSERT_TRUE(resolver.Ok());
  // The tool acts as its own resolver. Resolving through the returned pointer therefore changes
  // the state that the later query on the tool reads.
  EXPECT_EQ(dynamic_cast<MavenBinaryBuildTool*>(resolver.Value().get()), tool.get());
  auto r = resolver.Value()->ResolveSources(core::Context::Background());
  ASSERT_FALSE(r.Ok());
  EXPECT_FALSE(std::filesystem::exists(t / "java-project/pom.xml"));
  auto deps = tool->GetDependencies(core::Context::Background());
  ASSERT_FALSE(deps.Ok());
  // The resolution error is kept and wrapped with a prefix, so later queries report the original
  // cause.
  EXPECT_EQ(deps.Error().Message(), "binary could not be resolved: " + r.Error().Message());
}

}  // namespace
}  // namespace jprov::bldtool
