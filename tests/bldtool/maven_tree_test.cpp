#include "bldtool/maven_tree.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bldtool_test_util.h"
#include "dependency/labels/labeler.h"

namespace jprov::bldtool {
namespace {

using provider::DepDAGItem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::mavenFixture;
using testing::readFile;
using testing::TempTree;

std::vector<std::string> names(const std::vector<DepDAGItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.Dep.Name);
  return out;
}

std::vector<std::string_view> views(const std::vector<std::string>& lines) {
  return {lines.begin(), lines.end()};
}

struct Parsed {
  std::string text;  // the views point here
  std::vector<std::vector<std::string_view>> trees;
};

Parsed treesOf(const std::string& fixture) {
  Parsed p;
  p.text = readFile(mavenFixture(fixture));
  p.trees = extractSubmoduleTrees(splitLines(p.text));
  return p;
}

TEST(MavenTreeOutput, SingleModuleKeepsTransitiveUnderLastDirect) {
  auto p = treesOf("output/single-module.txt");
  ASSERT_EQ(p.trees.size(), 1u);
  EXPECT_THAT(p.trees[0], ElementsAre("+- org.apache.commons:commons-lang3:jar:3.12.0:compile",
                                      "\\- junit:junit:jar:4.13.2:test",
                                      "   \\- org.hamcrest:hamcrest:jar:debian:test"));

  TempTree repo;
  mavenDepParser parser(core::Logger(), nullptr, repo.path(), "/proj/pom.xml");
  auto items = parser.parseMavenDepLines(p.trees[0]);
  ASSERT_TRUE(items.ok()) << items.error().message();
  // Direct dependencies come out in reverse output order.
  ASSERT_THAT(names(items.value()), ElementsAre("junit.junit", "org.apache.commons.commons-lang3"));
  const auto& junit = items.value()[0];
  EXPECT_FALSE(junit.Dep.Indirect);
  EXPECT_EQ(junit.Dep.Version, "4.13.2");
  EXPECT_EQ(junit.Dep.Type, "test");
  ASSERT_EQ(junit.AddedDeps.size(), 1u);
  const auto& hamcrest = junit.AddedDeps[0].Dep;
  EXPECT_EQ(hamcrest.Name, "org.hamcrest.hamcrest");
  EXPECT_EQ(hamcrest.Version, "debian");
  EXPECT_TRUE(hamcrest.Indirect);
  EXPECT_EQ(hamcrest.AllExtras().at("baseDep"),
            (provider::Value{
                {"name", "junit.junit"},
                {"version", "4.13.2"},
                {"extras",
                 {{"groupId", "junit"}, {"artifactId", "junit"}, {"pomPath", "/proj/pom.xml"}}}}));
  EXPECT_TRUE(items.value()[1].AddedDeps.empty());
}

TEST(MavenTreeOutput, ModuleBannersGiveOneTreeEach) {
  auto p = treesOf("output/multi-module.txt");
  // The parent POM has a tree of its own, empty.
  ASSERT_EQ(p.trees.size(), 3u);
  EXPECT_TRUE(p.trees[0].empty());
  EXPECT_THAT(p.trees[1], ElementsAre("\\- org.apache.commons:commons-lang3:jar:3.12.0:compile"));
  EXPECT_THAT(p.trees[2],
              ElementsAre("\\- org.apache.commons:commons-text:jar:1.10.0:compile",
                          "   \\- org.apache.commons:commons-lang3:jar:debian:compile"));
  mavenDepParser parser(core::Logger(), nullptr, "", "/proj/pom.xml");
  auto text = parser.parseMavenDepLines(p.trees[2]);
  ASSERT_TRUE(text.ok());
  ASSERT_EQ(text.value().size(), 1u);
  EXPECT_THAT(names(text.value()[0].AddedDeps), ElementsAre("org.apache.commons.commons-lang3"));
}

TEST(MavenTreeOutput, SixFieldLineHasClassifier) {
  auto p = treesOf("output/classifier.txt");
  ASSERT_EQ(p.trees.size(), 1u);
  TempTree repo;
  repo.write("commons-codec/commons-codec/1.15/commons-codec-1.15-tests.jar.sha1",
             "0123456789abcdef0123456789abcdef01234567  commons-codec-1.15-tests.jar\n");
  mavenDepParser parser(core::Logger(), nullptr, repo.path(), "/proj/pom.xml");
  auto items = parser.parseMavenDepLines(p.trees[0]);
  ASSERT_TRUE(items.ok());
  ASSERT_THAT(names(items.value()),
              ElementsAre("org.apache.commons.commons-text", "commons-codec.commons-codec",
                          "commons-io.commons-io"));
  const auto& codec = items.value()[1].Dep;
  EXPECT_EQ(codec.Classifier, "tests");
  EXPECT_EQ(codec.Version, "1.15");
  EXPECT_EQ(codec.Type, "compile");
  EXPECT_EQ(codec.ResolvedIdentifier, "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(codec.FileURIPrefix, "file://" + repo.path() + "/commons-codec/commons-codec/1.15");
}

TEST(MavenTree, GroupsDirectAndTransitiveByTreePrefix) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // "direct: transitive, transitive" per item, in result order.
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"the usual shape",
       {"+- a:b:jar:1.0:compile", "|  \\- c:d:jar:2.0:compile", "\\- e:f:jar:3.0:test"},
       {"e.f:", "a.b: c.d"}},
      {"children of the last direct line are indented with blanks only",
       {"+- a:b:jar:1.0:compile", "\\- e:f:jar:3.0:test", "   \\- g:h:jar:4.0:test"},
       {"e.f: g.h", "a.b:"}},
      {"deeper levels are flattened in output order",
       {"+- a:b:jar:1.0:compile", "|  +- c:d:jar:2.0:compile", "|  |  \\- x:y:jar:1:compile",
        "|  \\- z:w:jar:1:compile", "\\- e:f:jar:3.0:test"},
       {"e.f:", "a.b: c.d, x.y, z.w"}},
      {"a remark does not make a direct line transitive",
       {"+- a:b:jar:1.0:compile (optional) ",
        "|  \\- c:d:jar:2.0:compile (version managed from 1.0)",
        "\\- e:f:jar:3.0:test (scope managed from compile)"},
       {"e.f:", "a.b: c.d"}},
      {"the first line is direct whatever its prefix",
       {"   \\- a:b:jar:1.0:compile", "+- e:f:jar:3.0:test"},
       {"e.f:", "a.b:"}},
      {"empty tree", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mavenDepParser parser(core::Logger(), nullptr, "", "/p/pom.xml");
    auto items = parser.parseMavenDepLines(views(c.lines));
    ASSERT_TRUE(items.ok()) << items.error().message();
    std::vector<std::string> got;
    for (const auto& i : items.value()) {
      EXPECT_FALSE(i.Dep.Indirect);
      std::string s = i.Dep.Name + ":";
      for (size_t k = 0; k < i.AddedDeps.size(); ++k) {
        EXPECT_TRUE(i.AddedDeps[k].Dep.Indirect);
        EXPECT_EQ(i.AddedDeps[k].Dep.AllExtras().at("baseDep").at("name"), i.Dep.Name);
        s += (k ? ", " : " ") + i.AddedDeps[k].Dep.Name;
      }
      got.push_back(s);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(MavenTree, RemarksLeaveCoordinatesAlone) {
  mavenDepParser parser(core::Logger(), nullptr, "", "/p/pom.xml");
  for (const char* line :
       {"+- a:b:jar:1.0:compile (optional)",
        "\\- a:b:jar:1.0:compile (version managed from 0.9; scope managed from test)",
        "|  \\- a:b:jar:1.0:compile  (optional)"}) {
    SCOPED_TRACE(line);
    auto d = parser.parseDepString(line);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->Version, "1.0");
    EXPECT_EQ(d->Type, "compile");
  }
}

TEST(MavenTree, FieldCounts) {
  struct Case {
    const char* line;
    const char* name;
    const char* version;
    const char* classifier;
    const char* type;
  };
  const Case cases[] = {
      {"+- g:a:jar:1.0:compile", "g.a", "1.0", "", "compile"},
      {"+- g:a:jar:jdk8:1.0:compile", "g.a", "1.0", "jdk8", "compile"},
      {"+- g:a:jar:1.0", "g.a", "Unknown", "", ""},
      {"\\- g:a:jar", "g.a", "Unknown", "", ""},
      {"\\- g:a:jar:x:1.0:compile:extra", "g.a", "Unknown", "", ""},
      {"\"\t+- g:a:jar:1.0:runtime\t\"", "g.a", "1.0", "", "runtime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture logs;
    mavenDepParser parser(logs.logger(), nullptr, "", "/p/pom.xml");
    auto d = parser.parseDepString(c.line);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->Name, c.name);
    EXPECT_EQ(d->Version, c.version);
    EXPECT_EQ(d->Classifier, c.classifier);
    EXPECT_EQ(d->Type, c.type);
    EXPECT_EQ(d->AllExtras().at("groupId"), "g");
    EXPECT_EQ(d->AllExtras().at("artifactId"), "a");
    EXPECT_EQ(d->AllExtras().at("pomPath"), "/p/pom.xml");
    EXPECT_FALSE(d->AllExtras().contains("baseDep"));
    EXPECT_THAT(d->Labels, ElementsAre(dependency::labels::InternalLabel,
                                       dependency::labels::JavaLanguageLabel));
    if (std::string(c.version) == "Unknown") {
      EXPECT_THAT(logs.text(), HasSubstr("Cannot derive version from dependency string"));
    }
  }
}

TEST(MavenTree, TooFewFieldsFailsTheTree) {
  mavenDepParser parser(core::Logger(), nullptr, "", "/p/pom.xml");
  auto d = parser.parseDepString("+- g:a ");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "unable to split dependency string g:a");
  std::vector<std::string> lines = {"+- a:b:jar:1.0:compile", "|  \\- broken",
                                    "\\- e:f:jar:3:test"};
  auto items = parser.parseMavenDepLines(views(lines));
  ASSERT_FALSE(items.ok());
  EXPECT_EQ(items.error().message(), "unable to split dependency string broken");
}

TEST(MavenTree, UsesTheLabeler) {
  std::istringstream list("^org\\.apache\\.\n");
  auto items = dependency::labels::loadDepLabelItems(list, dependency::labels::OpenSourceLabel,
                                                     std::nullopt);
  ASSERT_TRUE(items.ok());
  auto labeler = std::make_shared<dependency::labels::labeler>(std::move(items).value());
  mavenDepParser parser(core::Logger(), labeler, "", "/p/pom.xml");
  auto d = parser.parseDepString("+- org.apache.commons:commons-lang3:jar:3.12.0:compile");
  ASSERT_TRUE(d.ok());
  EXPECT_THAT(d->Labels, ElementsAre(dependency::labels::OpenSourceLabel,
                                     dependency::labels::JavaLanguageLabel));
}

TEST(MavenTreeChecksum, LookupOrderAndContent) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // relative path -> content
    const char* line;
    const char* wantID;
    const char* wantPrefixDir;  // below the repository
  };
  const Case cases[] = {
      {"pom checksum first",
       {{"org/x/y/1.0/y-1.0.pom.sha1", "pomsum"}, {"org/x/y/1.0/y-1.0.jar.sha1", "jarsum"}},
       "+- org.x:y:jar:1.0:compile",
       "pomsum",
       "org/x/y/1.0"},
      {"jar checksum when there is no pom checksum",
       {{"org/x/y/1.0/y-1.0.jar.sha1", "jarsum"}},
       "+- org.x:y:jar:1.0:compile",
       "jarsum",
       "org/x/y/1.0"},
      {"digest followed by the file name",
       {{"org/x/y/1.0/y-1.0.pom.sha1", "abc123  y-1.0.pom"}},
       "+- org.x:y:jar:1.0:compile",
       "abc123",
       "org/x/y/1.0"},
      {"digest followed by a line end",
       {{"org/x/y/1.0/y-1.0.pom.sha1", "abc123\r\n"}},
       "+- org.x:y:jar:1.0:compile",
       "abc123",
       "org/x/y/1.0"},
      {"classifier in the file name",
       {{"g/a/1.0/a-1.0-jdk8.jar.sha1", "cls"}, {"g/a/1.0/a-1.0.jar.sha1", "plain"}},
       "+- g:a:jar:jdk8:1.0:compile",
       "cls",
       "g/a/1.0"},
      {"no checksum", {}, "+- org.x:y:jar:1.0:compile", "", "org/x/y/1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree repo;
    for (const auto& [rel, content] : c.files) repo.write(rel, content);
    LogCapture logs;
    mavenDepParser parser(logs.logger(), nullptr, repo.path(), "/p/pom.xml");
    auto d = parser.parseDepString(c.line);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->ResolvedIdentifier, c.wantID);
    EXPECT_EQ(d->FileURIPrefix, "file://" + repo.path() + "/" + c.wantPrefixDir);
    bool logged =
        logs.text().find("error reading SHA hash file for dependency") != std::string::npos;
    EXPECT_EQ(logged, std::string(c.wantID).empty());
  }
}

// Checksums are kept between listings (one parser each), but never past a change of the file:
// rewritten with the same size, replaced, removed, or turned into a directory.
TEST(MavenTreeChecksum, KeptBetweenListingsUntilTheFileChanges) {
  TempTree repo;
  const std::string pom = "org/x/y/1.0/y-1.0.pom.sha1";
  const char* line = "+- org.x:y:jar:1.0:compile";
  auto idOf = [&](bool* logged = nullptr) {
    LogCapture logs;
    mavenDepParser parser(logs.logger(), nullptr, repo.path(), "/p/pom.xml");
    auto d = parser.parseDepString(line);
    EXPECT_TRUE(d.ok());
    if (logged)
      *logged = logs.text().find("error reading SHA hash file for dependency") != std::string::npos;
    return d.ok() ? d->ResolvedIdentifier : std::string("?");
  };
  repo.write(pom, "aaaa");
  EXPECT_EQ(idOf(), "aaaa");
  EXPECT_EQ(idOf(), "aaaa");

  // Same size, a later modification time.
  struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 5}};
  repo.write(pom, "bbbb");
  ASSERT_EQ(::utimensat(AT_FDCWD, (repo / pom).c_str(), later, 0), 0);
  EXPECT_EQ(idOf(), "bbbb");

  // Another file put in its place.
  repo.write("org/x/y/1.0/new", "cccccc  y-1.0.pom");
  std::filesystem::rename(repo / "org/x/y/1.0/new", repo / pom);
  EXPECT_EQ(idOf(), "cccccc");

  // Removed: the jar checksum, then nothing (logged as before).
  std::filesystem::remove(repo / pom);
  repo.write("org/x/y/1.0/y-1.0.jar.sha1", "jarsum");
  EXPECT_EQ(idOf(), "jarsum");
  std::filesystem::remove(repo / "org/x/y/1.0/y-1.0.jar.sha1");
  bool logged = false;
  EXPECT_EQ(idOf(&logged), "");
  EXPECT_TRUE(logged);

  // A directory where the checksum should be reads as no checksum.
  std::filesystem::create_directories(repo / pom);
  logged = false;
  EXPECT_EQ(idOf(&logged), "");
  EXPECT_TRUE(logged);
}

TEST(MavenTreeChecksum, PathsReturnedAndPrefixForms) {
  mavenDepParser parser(core::Logger(), nullptr, "/repo", "/p/pom.xml");
  provider::Dep d;
  d.Version = "1.0";
  d.Classifier = "jdk8";
  // Neither file exists: the jar checksum path is the last one tried.
  EXPECT_EQ(parser.resolveDepFilepath(d, "g.x", "a"), "/repo/g/x/a/1.0/a-1.0-jdk8.jar.sha1");

  mavenDepParser drive(core::Logger(), nullptr, "D:\\repo", "/p/pom.xml");
  auto dep = drive.parseDepString("+- org.x:y:jar:1.0:compile");
  ASSERT_TRUE(dep.ok());
  EXPECT_EQ(dep->FileURIPrefix, "file:///D:/repo/org/x/y/1.0");

  mavenDepParser relative(core::Logger(), nullptr, "", "/p/pom.xml");
  dep = relative.parseDepString("+- org.x:y:jar:1.0:compile");
  ASSERT_TRUE(dep.ok());
  EXPECT_EQ(dep->FileURIPrefix, "file:///org/x/y/1.0");
}

TEST(MavenTreeExtract, BannersAndEndLines) {
  std::vector<std::string> lines = {
      "[INFO] Downloading from debian: file:///r/maven-dependency-tree/debian/x.pom",
      "[INFO] +- ignored:before:jar:1:compile",
      "[INFO] --- maven-dependency-plugin:3.5.0:tree (default-cli) @ a ---",
      "[INFO] io.x:a:jar:1.0",
      "[INFO] +- g:a:jar:1:compile   ",
      "[INFO] |  \\- g:b:jar:1:compile\r",
      "[WARNING] some remark",
      "[INFO]    \\- g:c:jar:1:compile",
      "[INFO] ----------------------------------------------------------------",
      "[INFO] +- ignored:after:jar:1:compile",
      "[INFO] --- dependency:2.8:tree (default-cli) @ b ---",
      "[INFO] io.x:b:jar:1.0",
      "\\- h:a:jar:1:compile",
      "[INFO] ",
      "[INFO] --- maven-dependency-plugin:tree @ c ---",  // no version: no banner
      "[INFO] +- ignored:c:jar:1:compile",
  };
  auto trees = extractSubmoduleTrees(views(lines));
  ASSERT_EQ(trees.size(), 2u);
  EXPECT_THAT(trees[0], ElementsAre("+- g:a:jar:1:compile", "|  \\- g:b:jar:1:compile",
                                    "   \\- g:c:jar:1:compile"));
  EXPECT_THAT(trees[1], ElementsAre("\\- h:a:jar:1:compile"));
}

TEST(MavenTreeExtract, BannerPattern) {
  struct Case {
    const char* line;
    bool banner;
  };
  const Case cases[] = {
      {"[INFO] --- maven-dependency-plugin:3.5.0:tree (default-cli) @ x ---", true},
      {"[INFO] --- dependency:3.6.1:tree (default-cli) @ x ---", true},
      {"--- maven-maven-dependency-plugin-plugin:1:tree", true},
      {"dependency:.:tree", true},
      {"[INFO] --- maven-dependency-plugin:tree", false},
      {"[INFO] --- maven-dependency-plugin:3.5.0:analyze", false},
      {"[INFO] dependency-tree:3.0:tree", false},
      {"[INFO] dependency:3.0:1:tree", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> lines = {c.line, "coords", "+- g:a:jar:1:compile"};
    EXPECT_EQ(extractSubmoduleTrees(views(lines)).size(), c.banner ? 1u : 0u);
  }
}

TEST(MavenTreeExtract, TreeWithoutEndLineKeepsLinesInOpenTree) {
  // A second banner before the first tree ended: lines go to the tree whose number equals the
  // ended trees, never past the trees that exist.
  std::vector<std::string> lines = {"dependency:1:tree", "c", "+- a:a:jar:1:c", "dependency:1:tree",
                                    "+- b:b:jar:1:c"};
  auto trees = extractSubmoduleTrees(views(lines));
  ASSERT_EQ(trees.size(), 2u);
  EXPECT_THAT(trees[0], ElementsAre("+- a:a:jar:1:c", "+- b:b:jar:1:c"));
  EXPECT_TRUE(trees[1].empty());
}

TEST(MavenTree, LineDepth) {
  const std::pair<const char*, int> cases[] = {
      {"+- a", 1},       {"\\- a", 1}, {"|  \\- a", 2}, {"   \\- a", 2},
      {"|  |  +- a", 3}, {"a:b", 0},   {"|", 0},        {" +- a", 0},
  };
  for (const auto& [line, depth] : cases) EXPECT_EQ(treeLineDepth(line), depth) << line;
}

TEST(MavenTree, SplitLinesKeepsCarriageReturns) {
  EXPECT_THAT(splitLines("a\r\nb\n\nc"), ElementsAre("a\r", "b", "", "c"));
  EXPECT_THAT(splitLines(""), ElementsAre(""));
}

}  // namespace
}  // namespace jprov::bldtool
