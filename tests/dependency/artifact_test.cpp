/*
 * Tests how a jar file is given its Maven coordinates. The small pieces come first: coordinate
 * checks, the file extension, and the binary search by SHA-1 digest in a sorted text index. The
 * later tests run ToDependency on real zip files, where an index hit wins and the pom.properties
 * inside the jar is the fallback. The index must be sorted by key and begin with a line that is
 * not an entry, because the search does not match the first line.
 */
#include "dependency/artifact.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "dep_test_util.h"
#include "dependency/decompiler.h"

namespace jprov::dependency {
namespace {

using testing::TempTree;
using testing::ZipBuilder;

// An open index file for the search functions.
class OpenIndex {
 public:
  // The descriptor belongs to this object, and the IndexFile merely carries its number and the
  // file size. An IndexFile must therefore not be used after its OpenIndex is gone.
  explicit OpenIndex(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {
    struct stat st {};
    ::fstat(fd_, &st);
    file_ = IndexFile{fd_, st.st_size};
  }
  ~OpenIndex() { ::close(fd_); }
  const IndexFile& File() const { return file_; }

 private:
  int fd_;
  IndexFile file_;
};

// FileSha1 takes a path, so the text goes through a temporary file. This gives the tests digests
// made by the same function that the jar tests use for their index keys.
std::string Sha1Of(const std::string& text) {
  TempTree t;
  return *FileSha1(t.Write("f", text));
}

TEST(JavaArtifactTest, IsValidNeedsAllThreeCoordinates) {
  struct Case {
    // The initialisers give, in order: whether the index supplied the coordinates, the extension,
    // group, artifact, version and digest. Here just group, artifact and version decide the
    // result; the empty extension and digest do not matter.
    JavaArtifact a;
    bool valid;
  } cases[] = {
      {{false, "", "g", "a", "1", ""}, true},
      {{false, "", "", "a", "1", ""}, false},
      {{false, "", "g", "", "1", ""}, false},
      {{false, "", "g", "a", "", ""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.IsValid(), c.valid) << c.a.DebugString();
}

TEST(JavaArtifactTest, EqualsPomDepComparesPresentCoordinatesExactly) {
  JavaArtifact a{false, ".jar", "org.example", "demo", "1.0", ""};
  PomDependency full = a.ToPomDep();
  EXPECT_TRUE(a.EqualsPomDep(full));
  EXPECT_FALSE(full.type || full.classifier || full.scope);

  // Leaving out a coordinate is a mismatch, not a wildcard: an artifact with version 1.0 does not
  // equal a dependency that states no version.
  PomDependency no_version = full;
  no_version.version.reset();
  EXPECT_FALSE(a.EqualsPomDep(no_version));
  PomDependency no_group = full;
  no_group.group_id.reset();
  EXPECT_FALSE(a.EqualsPomDep(no_group));
  PomDependency other_case = full;
  other_case.artifact_id = "Demo";
  EXPECT_FALSE(a.EqualsPomDep(other_case));
  // Scope and type take no part in the comparison, so even type "pom" still equals an artifact
  // whose extension is ".jar".
  PomDependency with_scope = full;
  with_scope.scope = "test";
  with_scope.type = "pom";
  EXPECT_TRUE(a.EqualsPomDep(with_scope));
}

// Both slash and backslash end a path element, so the dot in "x.d\jarfile" does not count. The
// case is kept, and a name ending in a dot has the extension ".".
TEST(ExtensionTest, FromTheLastDotOfTheLastElement) {
  std::pair<const char*, const char*> cases[] = {
      {"lib/a.war", ".war"},     {"app.tar", ".tar"},    {"dir.d/jarfile", ""},
      {"Lib.JAR", ".JAR"},       {"x.d\\jarfile", ""},   {"noext", ""},
      {"a/b.c/d.tar.gz", ".gz"}, {"/abs/x.jar", ".jar"}, {"trailing.", "."},
  };
  for (const auto& [path, ext] : cases) EXPECT_EQ(Extension(path), ext) << path;
}

// ---- the index --------------------------------------------------------------------------

class IndexTest : public ::testing::Test {
 protected:
  // Builds 2000 entries whose keys are digests. The std::map hands them over in text order of the
  // key, which the binary search depends on. Entry 8, for example, gets the value
  // "org.example1:lib8:jar::8.0", since 8 % 7 is 1.
  void SetUp() override {
    for (int i = 0; i < 2000; ++i) {
      entries_[Sha1Of("artifact " + std::to_string(i))] = "org.example" + std::to_string(i % 7) +
                                                          ":lib" + std::to_string(i) +
                                                          ":jar::" + std::to_string(i) + ".0";
    }
    path_ = t_.Path() + "/maven-index.txt";
    testing::WriteIndex(path_, entries_);
  }
  TempTree t_;
  std::map<std::string, std::string> entries_;
  std::string path_;
};

TEST_F(IndexTest, EveryEntryIsFoundIncludingTheLast) {
  OpenIndex idx(path_);
  int max_probes = 0;
  for (const auto& [key, value] : entries_) {
    int probes = 0;
    auto v = SearchIndex(core::Logger(), idx.File(), key, &probes);
    ASSERT_TRUE(v.Ok()) << key << ": " << v.Error().Message();
    EXPECT_EQ(*v, value);
    // Keeps the worst case over the 2000 lookups, so one slow key cannot hide behind a good
    // average.
    max_probes = std::max(max_probes, probes);
  }
  // A binary search over the bytes: about log2(size) probes.
  EXPECT_LE(max_probes, 2 + static_cast<int>(std::log2(static_cast<double>(idx.File().size))));
}

TEST_F(IndexTest, AbsentKeysAreNotFound) {
  OpenIndex idx(path_);
  // The keys cover both ends of the order: forty zeros and the empty string sort low, forty f's
  // and "zzz" sort above the hex digests. One more digest has the right form but was not indexed.
  // In each case the search has to stop with "not found".
  for (std::string key : {std::string(40, '0'), std::string(40, 'f'), Sha1Of("not indexed"),
                          std::string("zzz"), std::string()}) {
    auto v = SearchIndex(core::Logger(), idx.File(), key);
    ASSERT_FALSE(v.Ok()) << key;
    EXPECT_EQ(v.Error().Message(), "not found") << key;
  }
}

TEST(IndexSearchTest, TheFirstLineIsNeverMatched) {
  TempTree t;
  std::string key = Sha1Of("x");
  // The wanted key stands on the first line and nowhere else. A probe skips the line its offset
  // falls in, even at offset 0, so that line cannot be returned.
  auto p = t.Write("idx", key + " org.header:h:jar::1\n" + std::string(40, 'a') + " g:a:jar::1\n" +
                              std::string(40, 'b') + " g:b:jar::1\n");
  OpenIndex idx(p);
  auto v = SearchIndex(core::Logger(), idx.File(), key);
  ASSERT_FALSE(v.Ok());
  EXPECT_EQ(v.Error().Message(), "not found");
}

TEST(IndexSearchTest, MalformedProbedLineEndsTheSearch) {
  TempTree t;
  std::string text = "header\n";
  // The keys run from forty a's to forty t's, and the broken line is the one with forty k's. The
  // search below asks for exactly that key, so it has to read the broken line before it could
  // succeed.
  for (int i = 0; i < 20; ++i) {
    std::string key(40, static_cast<char>('a' + i));
    text += key + (i == 10 ? "  g:a:jar::1\n" : " g:a:jar::1\n");  // two blanks on one line
  }
  OpenIndex idx(t.Write("idx", text));
  auto v = SearchIndex(core::Logger(), idx.File(), std::string(40, 'a' + 10));
  ASSERT_FALSE(v.Ok());
  EXPECT_EQ(v.Error().Message(), "invalid line in the index file");
}

TEST(IndexSearchTest, EmptyAndHeaderOnlyFilesFindNothing) {
  TempTree t;
  // With no complete line after the first there is nothing to probe. This is reported as an
  // ordinary miss, not as a read error or a malformed line.
  for (std::string text : {"", "header\n", "header without line feed"}) {
    OpenIndex idx(t.Write("idx", text));
    auto v = SearchIndex(core::Logger(), idx.File(), std::string(40, 'a'));
    ASSERT_FALSE(v.Ok()) << text;
    EXPECT_EQ(v.Error().Message(), "not found") << text;
  }
}

TEST(ReadKeyAtTest, ReadsTheFirstLineStartingAfterTheOffset) {
  TempTree t;
  const std::string l1 = "header line\n", l2 = "k2 v:2\n", l3 = "k3\tbad\n", l4 = "  k4 v4 \r\n",
                    l5 = "k5 v5";
  OpenIndex idx(t.Write("idx", l1 + l2 + l3 + l4 + l5));
  // The lines are 12, 7 and 7 bytes long, so s2, s3 and s4 are 12, 19 and 26. A line is returned
  // just for offsets before its first byte: offset 11, the line feed, gives k2, but offset 12
  // already skips k2 and lands on the line with the tab.
  const int64_t s2 = l1.size(), s3 = s2 + l2.size(), s4 = s3 + l3.size();
  struct Case {
    int64_t offset;
    std::string key, value, err;
  } cases[] = {
      {0, "k2", "v:2", ""},                            // the whole first line is skipped
      {5, "k2", "v:2", ""},                            // the rest of the line is skipped
      {s2 - 1, "k2", "v:2", ""},                       // on the line feed itself
      {s2, "", "", "invalid line in the index file"},  // k3 split by a tab: one piece
      {s3 + 1, "k4", "v4", ""},                        // blanks and CR trimmed
      {s4, "", "", "EOF"},                             // the last line has no line feed
      {s4 + 100, "", "", "EOF"},                       // past the end
  };
  for (const auto& c : cases) {
    // The error cases matter to a caller as much as the hits: "EOF" says that no complete line
    // follows the offset, while the other text says that a line was read but did not split into
    // key and value.
    auto kv = ReadKeyAt(idx.File(), c.offset);
    if (c.err.empty()) {
      ASSERT_TRUE(kv.Ok()) << c.offset << ": " << kv.Error().Message();
      EXPECT_EQ(kv->first, c.key) << c.offset;
      EXPECT_EQ(kv->second, c.value) << c.offset;
    } else {
      ASSERT_FALSE(kv.Ok()) << c.offset;
      EXPECT_EQ(kv.Error().Message(), c.err) << c.offset;
    }
  }
}

TEST(ReadKeyAtTest, LinesLongerThanTheBufferAndOverlongLines) {
  TempTree t;
  std::string long_value(1200, 'v');  // spans several 500-byte reads
  std::string huge(70 * 1024, 'x');
  // The second line starts at offset 2 and is 901 bytes long with its line feed, so "key" starts
  // at 903. Offset 3 makes the reader skip a line longer than one buffer before it collects a
  // value that is also longer.
  OpenIndex idx(
      t.Write("idx", "h\n" + std::string(900, 'y') + "\nkey " + long_value + "\nk " + huge + "\n"));
  auto kv = ReadKeyAt(idx.File(), 3);
  ASSERT_TRUE(kv.Ok()) << kv.Error().Message();
  EXPECT_EQ(kv->first, "key");
  EXPECT_EQ(kv->second, long_value);
  // This offset is 907, inside the "key" line, so the next line is the one with 71680 x's. It is
  // refused as invalid, not cut short.
  auto big = ReadKeyAt(idx.File(), 2 + 901 + 4);
  ASSERT_FALSE(big.Ok());
  EXPECT_EQ(big.Error().Message(), "invalid line in the index file");
}

TEST(BuildJavaArtifactTest, TakesFieldsOneTwoAndFive) {
  // Split at the colons, the value is org.example, demo, jar, an empty field, 1.2.3 and extra. The
  // empty fourth field still counts, which is why the version is the fifth; the sixth is ignored.
  auto a = BuildJavaArtifact("abc", "org.example:demo:jar::1.2.3:extra");
  EXPECT_EQ(a, (JavaArtifact{true, "", "org.example", "demo", "1.2.3", "abc"}));
}

// ---- ToDependency -----------------------------------------------------------------------

class ToDependencyTest : public ::testing::Test {
 protected:
  // Writes a small jar with one pom.properties and returns its path. Using the same name again
  // replaces the earlier jar, as the table of property lines does.
  std::string JarWithPom(const std::string& name, const std::string& props) {
    std::string p = t_ / name;
    ZipBuilder()
        .Add("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n")
        .Add("META-INF/maven/org.example/demo/pom.properties", props)
        .Add("org/example/A.class", "cafebabe")
        .Write(p);
    return p;
  }
  core::Result<JavaArtifact> Identify(const std::string& jar, const std::string& index) {
    return ToDependency(core::Context::Background(), core::Logger(), nullptr, jar, index);
  }
  TempTree t_;
};

TEST_F(ToDependencyTest, IndexHitByDirectoryOrFile) {
  // The properties inside the jar name other coordinates on purpose, so the expected result can
  // come from the index alone.
  std::string jar = JarWithPom("demo.jar", "groupId=other\nartifactId=other\nversion=9\n");
  std::string sha = *FileSha1(jar);
  // The neighbours keep the index sorted around the digest: forty zeros before it and forty f's
  // after it. The digest depends on the jar's bytes, so it is computed and not written out.
  testing::WriteIndex(t_ / "idx/maven-index.txt", {{std::string(40, '0'), "a:b:jar::1"},
                                                   {sha, "org.example:demo:jar::1.2.3"},
                                                   {std::string(40, 'f'), "y:z:jar::1"}});
  for (std::string index : {t_ / "idx", t_ / "idx/maven-index.txt"}) {
    auto a = Identify(jar, index);
    ASSERT_TRUE(a.Ok()) << a.Error().Message();
    EXPECT_EQ(*a, (JavaArtifact{true, "", "org.example", "demo", "1.2.3", sha})) << index;
  }
}

TEST_F(ToDependencyTest, FallsBackToPomPropertiesWhenTheIndexCannotAnswer) {
  std::string jar = JarWithPom("demo.jar",
                               "#Generated by Maven\nversion=1.2.3\r\n# comment\n"
                               "artifactId=demo\ngroupId=org.example\n");
  std::string sha = *FileSha1(jar);
  // Coordinates from pom.properties carry false and an empty digest, even though the jar was
  // hashed for the lookup. The version line ends in CR LF, so this also shows that the CR is not
  // kept.
  const JavaArtifact want{false, "", "org.example", "demo", "1.2.3", ""};
  // Missing index, index without the digest, and an entry with fewer than five fields.
  testing::WriteIndex(t_ / "other.txt", {{std::string(40, '1'), "a:b:jar::1"}});
  // The digest is found here, but "org.example:demo:1.2.3" has three fields, so there is no fifth
  // one to take the version from. The answer must then come from the jar.
  testing::WriteIndex(t_ / "short.txt", {{std::string(40, '0'), "a:b:jar::1"},
                                         {sha, "org.example:demo:1.2.3"},
                                         {std::string(40, 'f'), "a:b:jar::1"}});
  for (std::string index : {t_ / "missing", t_ / "other.txt", t_ / "short.txt"}) {
    auto a = Identify(jar, index);
    ASSERT_TRUE(a.Ok()) << a.Error().Message();
    EXPECT_EQ(*a, want) << index;
  }
}

TEST_F(ToDependencyTest, PomPropertiesLines) {
  // A key counts only when it starts the line and "=" follows at once, so "version = 1.2.3" and "
  // groupId=g" are ignored. Values are trimmed, and a repeated key takes the last value. Missing
  // coordinates, even an empty file, still give success with empty fields, so the caller has to
  // check completeness.
  struct Case {
    std::string props;
    JavaArtifact want;
  } cases[] = {
      {"groupId=g\nartifactId=a\nversion=1\n", {false, "", "g", "a", "1", ""}},
      {"version = 1.2.3\ngroupId=g\nartifactId=a\n", {false, "", "g", "a", "", ""}},
      {"groupId=g\ngroupId=  h  \nartifactId=a\nversion=1", {false, "", "h", "a", "1", ""}},
      {" groupId=g\nartifactId=a\n", {false, "", "", "a", "", ""}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto a = Identify(JarWithPom("p.jar", c.props), t_ / "missing");
    ASSERT_TRUE(a.Ok()) << c.props;
    EXPECT_EQ(*a, c.want) << c.props;
  }
}

TEST_F(ToDependencyTest, FirstPomPropertiesOfTheCentralDirectoryWins) {
  std::string jar = t_ / "shaded.jar";
  // Both entries fit the pattern and the result is the one added first. The empty index path in
  // the call below leaves pom.properties as the source.
  ZipBuilder()
      .Add("META-INF/maven/com.shaded/inner/pom.properties", "groupId=com.shaded\n")
      .Add("META-INF/maven/org.example/outer/pom.properties", "groupId=org.example\n")
      .Write(jar);
  auto a = Identify(jar, "");
  ASSERT_TRUE(a.Ok());
  EXPECT_EQ(a->group_id, "com.shaded");

  // A "*" of the pattern spans slashes; the two "*" need two levels.
  std::string deep = t_ / "deep.jar";
  // The first entry has no directory level between "maven" and the file name, so it does not match
  // although it comes first. In the second, a/b/c has more than two levels and still matches.
  ZipBuilder()
      .Add("META-INF/maven/pom.properties", "groupId=none\n")
      .Add("META-INF/maven/a/b/c/pom.properties", "groupId=deep\n")
      .Write(deep);
  a = Identify(deep, "");
  ASSERT_TRUE(a.Ok());
  EXPECT_EQ(a->group_id, "deep");
}

TEST_F(ToDependencyTest, FailuresOfBothWays) {
  std::string no_pom = t_ / "nopom.jar";
  ZipBuilder().Add("a/B.class", "x").Write(no_pom);
  std::string not_zip = t_.Write("broken.jar", "this is not a zip archive");
  // The property line is 71688 bytes long: "groupId=" and 71680 g's. It makes the whole
  // identification fail; no shortened group is returned.
  std::string long_line = JarWithPom("long.jar", "groupId=" + std::string(70 * 1024, 'g') + "\n");
  struct Case {
    std::string jar, err;
  } cases[] = {
      {no_pom, "failed to construct artifact from pom properties"},
      {not_zip, "unable to open archive " + not_zip + ": Not a zip archive"},
      {t_ / "absent.jar", "unable to open archive " + (t_ / "absent.jar")},
      {long_line, "line too long"},
  };
  for (const auto& c : cases) {
    auto a = Identify(c.jar, t_ / "missing");
    ASSERT_FALSE(a.Ok()) << c.jar;
    // A search for part of the text is enough, because the message for the absent jar may go on
    // with the reason the archive could not be opened.
    EXPECT_NE(a.Error().Message().find(c.err), std::string::npos) << a.Error().Message();
  }
}

}  // namespace
}  // namespace jprov::dependency
