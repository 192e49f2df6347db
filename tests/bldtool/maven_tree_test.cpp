/*
 * Checks how the text printed by Maven's dependency tree goal becomes dependency items, without
 * running Maven. The text is split into lines, banner lines cut these into one tree per module,
 * and a parser turns each tree into direct dependencies with their transitive ones attached. While
 * parsing a line it also looks in the local repository for a checksum and derives a file location.
 * Lines and trees are views, so the text behind them must outlive every use. The input is either a
 * recorded output or lines written in the test, with temporary directories playing the repository
 * where files matter.
 */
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
using testing::MavenFixture;
using testing::ReadFile;
using testing::TempTree;

std::vector<std::string> Names(const std::vector<DepDAGItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.dep.name);
  return out;
}

// The views borrow their characters from the strings passed in, so that vector must live as long
// as the result, and whatever is cut from it, is used.
std::vector<std::string_view> Views(const std::vector<std::string>& lines) {
  return {lines.begin(), lines.end()};
}

// Keep this struct together while the trees are in use: they hold no characters of their own.
struct Parsed {
  std::string text;  // the views point here
  std::vector<std::vector<std::string_view>> trees;
};

Parsed TreesOf(const std::string& fixture) {
  Parsed p;
  p.text = ReadFile(MavenFixture(fixture));
  // The text is stored in the struct before it is split, so the views refer to the member and not
  // to a temporary that is gone after the statement.
  p.trees = ExtractSubmoduleTrees(SplitLines(p.text));
  return p;
}

TEST(MavenTreeOutput, SingleModuleKeepsTransitiveUnderLastDirect) {
  auto p = TreesOf("output/single-module.txt");
  ASSERT_EQ(p.trees.size(), 1u);
  EXPECT_THAT(p.trees[0], ElementsAre("+- org.apache.commons:commons-lang3:jar:3.12.0:compile",
                                      "\\- junit:junit:jar:4.13.2:test",
                                      "   \\- org.hamcrest:hamcrest:jar:debian:test"));

  // An empty repository is enough here: a missing checksum is logged but does not fail the parse.
  TempTree repo;
  MavenDepParser parser(core::Logger(), nullptr, repo.Path(), "/proj/pom.xml");
  auto items = parser.ParseMavenDepLines(p.trees[0]);
  ASSERT_TRUE(items.Ok()) << items.Error().Message();
  // Direct dependencies come out in reverse output order.
  ASSERT_THAT(Names(items.Value()), ElementsAre("junit.junit", "org.apache.commons.commons-lang3"));
  const auto& junit = items.Value()[0];
  EXPECT_FALSE(junit.dep.indirect);
  EXPECT_EQ(junit.dep.version, "4.13.2");
  EXPECT_EQ(junit.dep.Type(), "test");
  ASSERT_EQ(junit.added_deps.size(), 1u);
  const auto& hamcrest = junit.added_deps[0].dep;
  EXPECT_EQ(hamcrest.name, "org.hamcrest.hamcrest");
  EXPECT_EQ(hamcrest.version, "debian");
  EXPECT_TRUE(hamcrest.indirect);
  // A transitive item records the direct dependency it came in through, with that item's name,
  // version and own extras. Code that reads baseDep relies on this nested shape.
  EXPECT_EQ(hamcrest.AllExtras().at("baseDep"),
            (provider::Value{
                {"name", "junit.junit"},
                {"version", "4.13.2"},
                {"extras",
                 {{"groupId", "junit"}, {"artifactId", "junit"}, {"pomPath", "/proj/pom.xml"}}}}));
  EXPECT_TRUE(items.Value()[1].added_deps.empty());
}

TEST(MavenTreeOutput, ModuleBannersGiveOneTreeEach) {
  auto p = TreesOf("output/multi-module.txt");
  // The parent POM has a tree of its own, empty.
  ASSERT_EQ(p.trees.size(), 3u);
  EXPECT_TRUE(p.trees[0].empty());
  EXPECT_THAT(p.trees[1], ElementsAre("\\- org.apache.commons:commons-lang3:jar:3.12.0:compile"));
  EXPECT_THAT(p.trees[2],
              ElementsAre("\\- org.apache.commons:commons-text:jar:1.10.0:compile",
                          "   \\- org.apache.commons:commons-lang3:jar:debian:compile"));
  MavenDepParser parser(core::Logger(), nullptr, "", "/proj/pom.xml");
  // commons-lang3 is direct in the second module but transitive here. Each tree is parsed by
  // itself, so the result of one module does not affect another.
  auto text = parser.ParseMavenDepLines(p.trees[2]);
  ASSERT_TRUE(text.Ok());
  ASSERT_EQ(text.Value().size(), 1u);
  EXPECT_THAT(Names(text.Value()[0].added_deps), ElementsAre("org.apache.commons.commons-lang3"));
}

TEST(MavenTreeOutput, SixFieldLineHasClassifier) {
  auto p = TreesOf("output/classifier.txt");
  ASSERT_EQ(p.trees.size(), 1u);
  TempTree repo;
  // With six fields the fourth is the classifier, and it goes into the file name after the
  // version: 1.15 and tests give commons-codec-1.15-tests.jar.sha1. No POM checksum is written, so
  // the lookup has to reach this file.
  repo.Write("commons-codec/commons-codec/1.15/commons-codec-1.15-tests.jar.sha1",
             "0123456789abcdef0123456789abcdef01234567  commons-codec-1.15-tests.jar\n");
  MavenDepParser parser(core::Logger(), nullptr, repo.Path(), "/proj/pom.xml");
  auto items = parser.ParseMavenDepLines(p.trees[0]);
  ASSERT_TRUE(items.Ok());
  ASSERT_THAT(Names(items.Value()),
              ElementsAre("org.apache.commons.commons-text", "commons-codec.commons-codec",
                          "commons-io.commons-io"));
  const auto& codec = items.Value()[1].dep;
  EXPECT_EQ(codec.Classifier(), "tests");
  EXPECT_EQ(codec.version, "1.15");
  EXPECT_EQ(codec.Type(), "compile");
  EXPECT_EQ(codec.ResolvedIdentifier(), "0123456789abcdef0123456789abcdef01234567");
  // The prefix stops at the version directory, so the classifier, which is part of the file name,
  // does not show in it.
  EXPECT_EQ(codec.FileUriPrefix(), "file://" + repo.Path() + "/commons-codec/commons-codec/1.15");
}

// Each result is flattened to a string such as "a.b: c.d, x.y", so that both the grouping and the
// order are compared at once.
TEST(MavenTree, GroupsDirectAndTransitiveByTreePrefix) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // "direct: transitive, transitive" per item, in result order.
    std::vector<std::string> want;
  };
  // In the flattening case x.y sits at depth three below c.d but is listed under a.b, because just
  // the direct dependency serves as a parent. Items run in reverse of the output, while the
  // transitive ones within an item keep output order. The first line counts as direct even when
  // indented, since no parent exists yet to attach it to.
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
    MavenDepParser parser(core::Logger(), nullptr, "", "/p/pom.xml");
    auto items = parser.ParseMavenDepLines(Views(c.lines));
    ASSERT_TRUE(items.Ok()) << items.Error().Message();
    std::vector<std::string> got;
    for (const auto& i : items.Value()) {
      EXPECT_FALSE(i.dep.indirect);
      std::string s = i.dep.name + ":";
      for (size_t k = 0; k < i.added_deps.size(); ++k) {
        EXPECT_TRUE(i.added_deps[k].dep.indirect);
        // The recorded parent must be the direct item even for deeper lines: for x.y it is a.b,
        // not c.d.
        EXPECT_EQ(i.added_deps[k].dep.AllExtras().at("baseDep").at("name"), i.dep.name);
        s += (k ? ", " : " ") + i.added_deps[k].dep.name;
      }
      got.push_back(s);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(MavenTree, RemarksLeaveCoordinatesAlone) {
  MavenDepParser parser(core::Logger(), nullptr, "", "/p/pom.xml");
  // The lines differ in depth, in the remark's length and in the blanks before it. A remark left
  // in place would end up in the last field, the scope, and the type would no longer be plain
  // "compile".
  for (const char* line :
       {"+- a:b:jar:1.0:compile (optional)",
        "\\- a:b:jar:1.0:compile (version managed from 0.9; scope managed from test)",
        "|  \\- a:b:jar:1.0:compile  (optional)"}) {
    SCOPED_TRACE(line);
    auto d = parser.ParseDepString(line);
    ASSERT_TRUE(d.Ok());
    EXPECT_EQ(d->version, "1.0");
    EXPECT_EQ(d->Type(), "compile");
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
  // Five fields are group, artifact, packaging, version and scope; a sixth puts the classifier
  // before the version. Three, four or seven fields still give an item with its name, but with
  // version "Unknown" and no type or classifier, because the position of the version is not
  // certain. The last row has quotes and tabs at both ends, which are trimmed before the fields
  // are counted.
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
    MavenDepParser parser(logs.Logger(), nullptr, "", "/p/pom.xml");
    auto d = parser.ParseDepString(c.line);
    ASSERT_TRUE(d.Ok()) << d.Error().Message();
    EXPECT_EQ(d->name, c.name);
    EXPECT_EQ(d->version, c.version);
    EXPECT_EQ(d->Classifier(), c.classifier);
    EXPECT_EQ(d->Type(), c.type);
    EXPECT_EQ(d->AllExtras().at("groupId"), "g");
    EXPECT_EQ(d->AllExtras().at("artifactId"), "a");
    EXPECT_EQ(d->AllExtras().at("pomPath"), "/p/pom.xml");
    // A line parsed alone has no parent. The baseDep entry is added when a whole tree is parsed,
    // and then just for transitive items.
    EXPECT_FALSE(d->AllExtras().contains("baseDep"));
    // Without a labeler the dependency is labelled internal.
    EXPECT_THAT(d->GetLabels(), ElementsAre(dependency::labels::kInternalLabel,
                                       dependency::labels::kJavaLanguageLabel));
    if (std::string(c.version) == "Unknown") {
      EXPECT_THAT(logs.Text(), HasSubstr("Cannot derive version from dependency string"));
    }
  }
}

// Three fields are the minimum. With fewer, artifact or packaging is missing and the parse is an
// error instead of an item of unknown version.
TEST(MavenTree, TooFewFieldsFailsTheTree) {
  MavenDepParser parser(core::Logger(), nullptr, "", "/p/pom.xml");
  auto d = parser.ParseDepString("+- g:a ");
  ASSERT_FALSE(d.Ok());
  // The message quotes the line after its tree prefix and trailing blank are removed.
  EXPECT_EQ(d.Error().Message(), "unable to split dependency string g:a");
  std::vector<std::string> lines = {"+- a:b:jar:1.0:compile", "|  \\- broken",
                                    "\\- e:f:jar:3:test"};
  // One bad line fails the whole tree: the good line before it is not returned as a partial
  // result.
  auto items = parser.ParseMavenDepLines(Views(lines));
  ASSERT_FALSE(items.Ok());
  EXPECT_EQ(items.Error().Message(), "unable to split dependency string broken");
}

TEST(MavenTree, UsesTheLabeler) {
  // The list holds one pattern per line. This one covers names starting with org.apache. and so
  // replaces the internal label that the other tests get without a labeler.
  std::istringstream list("^org\\.apache\\.\n");
  auto items = dependency::labels::LoadDepLabelItems(list, dependency::labels::kOpenSourceLabel,
                                                     std::nullopt);
  ASSERT_TRUE(items.Ok());
  auto labeler = std::make_shared<dependency::labels::LabelerImpl>(std::move(items).Value());
  MavenDepParser parser(core::Logger(), labeler, "", "/p/pom.xml");
  auto d = parser.ParseDepString("+- org.apache.commons:commons-lang3:jar:3.12.0:compile");
  ASSERT_TRUE(d.Ok());
  EXPECT_THAT(d->GetLabels(), ElementsAre(dependency::labels::kOpenSourceLabel,
                                     dependency::labels::kJavaLanguageLabel));
}

TEST(MavenTreeChecksum, LookupOrderAndContent) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // relative path -> content
    const char* line;
    const char* want_id;
    const char* want_prefix_dir;  // below the repository
  };
  // Dots in the group become directories while the artifact stays one name: org.x, y and 1.0 give
  // org/x/y/1.0/y-1.0.pom.sha1. The POM checksum is tried before the jar's, and the content is cut
  // at the first blank or line end. It is not checked to be a digest, which is why "pomsum"
  // passes. In the classifier row the jar with -jdk8 in its name must win over the plain one.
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
    // A new repository for each case keeps the files of one row from answering the lookup of the
    // next.
    TempTree repo;
    for (const auto& [rel, content] : c.files) repo.Write(rel, content);
    LogCapture logs;
    MavenDepParser parser(logs.Logger(), nullptr, repo.Path(), "/p/pom.xml");
    auto d = parser.ParseDepString(c.line);
    ASSERT_TRUE(d.Ok());
    EXPECT_EQ(d->ResolvedIdentifier(), c.want_id);
    // The location is built from the coordinates alone, so it is filled in even in the row where
    // no checksum file exists.
    EXPECT_EQ(d->FileUriPrefix(), "file://" + repo.Path() + "/" + c.want_prefix_dir);
    bool logged =
        logs.Text().find("error reading SHA hash file for dependency") != std::string::npos;
    // Checked both ways: the message must appear when no checksum was found, and must be absent
    // when the jar's file made up for a missing POM checksum.
    EXPECT_EQ(logged, std::string(c.want_id).empty());
  }
}

// Checksums are kept between listings (one parser each), but never past a change of the file:
// rewritten with the same size, replaced, removed, or turned into a directory.
TEST(MavenTreeChecksum, KeptBetweenListingsUntilTheFileChanges) {
  TempTree repo;
  const std::string pom = "org/x/y/1.0/y-1.0.pom.sha1";
  const char* line = "+- org.x:y:jar:1.0:compile";
  // Makes a new parser on each call, so whatever is remembered from one call to the next must live
  // outside the parser. A failed parse returns "?", which cannot be confused with the empty string
  // for a missing checksum.
  auto id_of = [&](bool* logged = nullptr) {
    LogCapture logs;
    MavenDepParser parser(logs.Logger(), nullptr, repo.Path(), "/p/pom.xml");
    auto d = parser.ParseDepString(line);
    EXPECT_TRUE(d.Ok());
    if (logged)
      *logged = logs.Text().find("error reading SHA hash file for dependency") != std::string::npos;
    return d.Ok() ? d->ResolvedIdentifier() : std::string("?");
  };
  repo.Write(pom, "aaaa");
  EXPECT_EQ(id_of(), "aaaa");
  // Nothing changed on disk since the last call, so a remembered value and a fresh read must
  // agree.
  EXPECT_EQ(id_of(), "aaaa");

  // Same size, a later modification time.
  struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 5}};
  // Four bytes again, so the size cannot give the change away. The modification time is set
  // explicitly because two writes this close together might get equal times on a coarse clock; the
  // access time is left as it is.
  repo.Write(pom, "bbbb");
  ASSERT_EQ(::utimensat(AT_FDCWD, (repo / pom).c_str(), later, 0), 0);
  EXPECT_EQ(id_of(), "bbbb");

  // Another file put in its place.
  repo.Write("org/x/y/1.0/new", "cccccc  y-1.0.pom");
  // The rename puts a different file under the old path, so a value remembered for that path must
  // not be returned for it.
  std::filesystem::rename(repo / "org/x/y/1.0/new", repo / pom);
  EXPECT_EQ(id_of(), "cccccc");

  // Removed: the jar checksum, then nothing (logged as before).
  std::filesystem::remove(repo / pom);
  // The remembered POM checksum must not outlive its file: once that is gone, the lookup moves on
  // to the jar.
  repo.Write("org/x/y/1.0/y-1.0.jar.sha1", "jarsum");
  EXPECT_EQ(id_of(), "jarsum");
  std::filesystem::remove(repo / "org/x/y/1.0/y-1.0.jar.sha1");
  bool logged = false;
  EXPECT_EQ(id_of(&logged), "");
  EXPECT_TRUE(logged);

  // A directory where the checksum should be reads as no checksum.
  std::filesystem::create_directories(repo / pom);
  logged = false;
  EXPECT_EQ(id_of(&logged), "");
  EXPECT_TRUE(logged);
}

TEST(MavenTreeChecksum, PathsReturnedAndPrefixForms) {
  MavenDepParser parser(core::Logger(), nullptr, "/repo", "/p/pom.xml");
  provider::Dep d;
  d.version = "1.0";
  d.SetClassifier("jdk8");
  // Neither file exists: the jar checksum path is the last one tried.
  EXPECT_EQ(parser.ResolveDepFilepath(d, "g.x", "a"), "/repo/g/x/a/1.0/a-1.0-jdk8.jar.sha1");

  // Backslashes become slashes, and a third slash goes before the drive letter; without it D:
  // would stand where a file URI has its host.
  MavenDepParser drive(core::Logger(), nullptr, "D:\\repo", "/p/pom.xml");
  auto dep = drive.ParseDepString("+- org.x:y:jar:1.0:compile");
  ASSERT_TRUE(dep.Ok());
  EXPECT_EQ(dep->FileUriPrefix(), "file:///D:/repo/org/x/y/1.0");

  // With no repository path the location starts at the group directory. The added slash keeps
  // "org" from being read as the host of the URI.
  MavenDepParser relative(core::Logger(), nullptr, "", "/p/pom.xml");
  dep = relative.ParseDepString("+- org.x:y:jar:1.0:compile");
  ASSERT_TRUE(dep.Ok());
  EXPECT_EQ(dep->FileUriPrefix(), "file:///org/x/y/1.0");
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
  // Lines before the first banner are ignored, and so is the module's own coordinate line after
  // it. Within a tree the [INFO] tag, trailing blanks and carriage returns are removed, the
  // warning is dropped without ending the tree, and the row of dashes ends it. The second tree
  // shows that a line without the tag counts too. It is closed by the time the banner without a
  // version has passed, so ignored:c is in neither tree.
  auto trees = ExtractSubmoduleTrees(Views(lines));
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
  // A banner needs "dependency", then exactly one field for the version, then "tree". The version
  // may be as odd as "." but must be there and may not contain a colon, so 3.0:1 is refused. The
  // words maven- and -plugin around the name may be absent or repeated, while another suffix, as
  // in dependency-tree, does not match.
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
    // The middle line takes the place of the module coordinates, which are skipped. The number of
    // trees then tells whether the first line was taken for a banner.
    std::vector<std::string> lines = {c.line, "coords", "+- g:a:jar:1:compile"};
    EXPECT_EQ(ExtractSubmoduleTrees(Views(lines)).size(), c.banner ? 1u : 0u);
  }
}

TEST(MavenTreeExtract, TreeWithoutEndLineKeepsLinesInOpenTree) {
  // A second banner before the first tree ended: lines go to the tree whose number equals the
  // ended trees, never past the trees that exist.
  std::vector<std::string> lines = {"dependency:1:tree", "c", "+- a:a:jar:1:c", "dependency:1:tree",
                                    "+- b:b:jar:1:c"};
  // The second banner adds a tree while none has ended, so the count of ended trees is still zero
  // and b:b goes to tree 0. It also follows that banner directly, yet is kept and not skipped as
  // module coordinates.
  auto trees = ExtractSubmoduleTrees(Views(lines));
  ASSERT_EQ(trees.size(), 2u);
  EXPECT_THAT(trees[0], ElementsAre("+- a:a:jar:1:c", "+- b:b:jar:1:c"));
  EXPECT_TRUE(trees[1].empty());
}

TEST(MavenTree, LineDepth) {
  // Each level takes three characters: "|  " or three blanks for an outer level, then "+- " or "\-
  // " for the entry itself. So "|  |  +- a" is two outer levels plus the entry, depth 3. Without a
  // full connector in the right column the depth is 0, as for " +- a", which is shifted by one
  // blank.
  const std::pair<const char*, int> cases[] = {
      {"+- a", 1},       {"\\- a", 1}, {"|  \\- a", 2}, {"   \\- a", 2},
      {"|  |  +- a", 3}, {"a:b", 0},   {"|", 0},        {" +- a", 0},
  };
  for (const auto& [line, depth] : cases) EXPECT_EQ(TreeLineDepth(line), depth) << line;
}

TEST(MavenTree, SplitLinesKeepsCarriageReturns) {
  // Splitting is on the newline alone, and the blank line in the middle is kept as an empty entry.
  // The carriage return stays too; it is removed later, when the trees are extracted.
  EXPECT_THAT(SplitLines("a\r\nb\n\nc"), ElementsAre("a\r", "b", "", "c"));
  // Empty text gives one empty line and not an empty list, so the result has a first element even
  // then.
  EXPECT_THAT(SplitLines(""), ElementsAre(""));
}

}  // namespace
}  // namespace jprov::bldtool
