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
  explicit OpenIndex(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {
    struct stat st {};
    ::fstat(fd_, &st);
    file_ = IndexFile{fd_, st.st_size};
  }
  ~OpenIndex() { ::close(fd_); }
  const IndexFile& file() const { return file_; }

 private:
  int fd_;
  IndexFile file_;
};

std::string sha1Of(const std::string& text) {
  TempTree t;
  return *fileSha1(t.write("f", text));
}

TEST(JavaArtifactTest, IsValidNeedsAllThreeCoordinates) {
  struct Case {
    JavaArtifact a;
    bool valid;
  } cases[] = {
      {{false, "", "g", "a", "1", ""}, true},
      {{false, "", "", "a", "1", ""}, false},
      {{false, "", "g", "", "1", ""}, false},
      {{false, "", "g", "a", "", ""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.IsValid(), c.valid) << c.a.debugString();
}

TEST(JavaArtifactTest, EqualsPomDepComparesPresentCoordinatesExactly) {
  JavaArtifact a{false, ".jar", "org.example", "demo", "1.0", ""};
  PomDependency full = a.ToPomDep();
  EXPECT_TRUE(a.EqualsPomDep(full));
  EXPECT_FALSE(full.Type || full.Classifier || full.Scope);

  PomDependency noVersion = full;
  noVersion.Version.reset();
  EXPECT_FALSE(a.EqualsPomDep(noVersion));
  PomDependency noGroup = full;
  noGroup.GroupId.reset();
  EXPECT_FALSE(a.EqualsPomDep(noGroup));
  PomDependency otherCase = full;
  otherCase.ArtifactId = "Demo";
  EXPECT_FALSE(a.EqualsPomDep(otherCase));
  PomDependency withScope = full;
  withScope.Scope = "test";
  withScope.Type = "pom";
  EXPECT_TRUE(a.EqualsPomDep(withScope));
}

TEST(ExtensionTest, FromTheLastDotOfTheLastElement) {
  std::pair<const char*, const char*> cases[] = {
      {"lib/a.war", ".war"},     {"app.tar", ".tar"},    {"dir.d/jarfile", ""},
      {"Lib.JAR", ".JAR"},       {"x.d\\jarfile", ""},   {"noext", ""},
      {"a/b.c/d.tar.gz", ".gz"}, {"/abs/x.jar", ".jar"}, {"trailing.", "."},
  };
  for (const auto& [path, ext] : cases) EXPECT_EQ(extension(path), ext) << path;
}

// ---- the index --------------------------------------------------------------------------

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2000; ++i) {
      entries_[sha1Of("artifact " + std::to_string(i))] = "org.example" + std::to_string(i % 7) +
                                                          ":lib" + std::to_string(i) +
                                                          ":jar::" + std::to_string(i) + ".0";
    }
    path_ = t_.path() + "/maven-index.txt";
    testing::writeIndex(path_, entries_);
  }
  TempTree t_;
  std::map<std::string, std::string> entries_;
  std::string path_;
};

TEST_F(IndexTest, EveryEntryIsFoundIncludingTheLast) {
  OpenIndex idx(path_);
  int maxProbes = 0;
  for (const auto& [key, value] : entries_) {
    int probes = 0;
    auto v = searchIndex(core::Logger(), idx.file(), key, &probes);
    ASSERT_TRUE(v.ok()) << key << ": " << v.error().message();
    EXPECT_EQ(*v, value);
    maxProbes = std::max(maxProbes, probes);
  }
  // A binary search over the bytes: about log2(size) probes.
  EXPECT_LE(maxProbes, 2 + static_cast<int>(std::log2(static_cast<double>(idx.file().size))));
}

TEST_F(IndexTest, AbsentKeysAreNotFound) {
  OpenIndex idx(path_);
  for (std::string key : {std::string(40, '0'), std::string(40, 'f'), sha1Of("not indexed"),
                          std::string("zzz"), std::string()}) {
    auto v = searchIndex(core::Logger(), idx.file(), key);
    ASSERT_FALSE(v.ok()) << key;
    EXPECT_EQ(v.error().message(), "not found") << key;
  }
}

TEST(IndexSearchTest, TheFirstLineIsNeverMatched) {
  TempTree t;
  std::string key = sha1Of("x");
  auto p = t.write("idx", key + " org.header:h:jar::1\n" + std::string(40, 'a') + " g:a:jar::1\n" +
                              std::string(40, 'b') + " g:b:jar::1\n");
  OpenIndex idx(p);
  auto v = searchIndex(core::Logger(), idx.file(), key);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "not found");
}

TEST(IndexSearchTest, MalformedProbedLineEndsTheSearch) {
  TempTree t;
  std::string text = "header\n";
  for (int i = 0; i < 20; ++i) {
    std::string key(40, static_cast<char>('a' + i));
    text += key + (i == 10 ? "  g:a:jar::1\n" : " g:a:jar::1\n");  // two blanks on one line
  }
  OpenIndex idx(t.write("idx", text));
  auto v = searchIndex(core::Logger(), idx.file(), std::string(40, 'a' + 10));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "invalid line in the index file");
}

TEST(IndexSearchTest, EmptyAndHeaderOnlyFilesFindNothing) {
  TempTree t;
  for (std::string text : {"", "header\n", "header without line feed"}) {
    OpenIndex idx(t.write("idx", text));
    auto v = searchIndex(core::Logger(), idx.file(), std::string(40, 'a'));
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.error().message(), "not found") << text;
  }
}

TEST(ReadKeyAtTest, ReadsTheFirstLineStartingAfterTheOffset) {
  TempTree t;
  const std::string l1 = "header line\n", l2 = "k2 v:2\n", l3 = "k3\tbad\n", l4 = "  k4 v4 \r\n",
                    l5 = "k5 v5";
  OpenIndex idx(t.write("idx", l1 + l2 + l3 + l4 + l5));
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
    auto kv = readKeyAt(idx.file(), c.offset);
    if (c.err.empty()) {
      ASSERT_TRUE(kv.ok()) << c.offset << ": " << kv.error().message();
      EXPECT_EQ(kv->first, c.key) << c.offset;
      EXPECT_EQ(kv->second, c.value) << c.offset;
    } else {
      ASSERT_FALSE(kv.ok()) << c.offset;
      EXPECT_EQ(kv.error().message(), c.err) << c.offset;
    }
  }
}

TEST(ReadKeyAtTest, LinesLongerThanTheBufferAndOverlongLines) {
  TempTree t;
  std::string longValue(1200, 'v');  // spans several 500-byte reads
  std::string huge(70 * 1024, 'x');
  OpenIndex idx(
      t.write("idx", "h\n" + std::string(900, 'y') + "\nkey " + longValue + "\nk " + huge + "\n"));
  auto kv = readKeyAt(idx.file(), 3);
  ASSERT_TRUE(kv.ok()) << kv.error().message();
  EXPECT_EQ(kv->first, "key");
  EXPECT_EQ(kv->second, longValue);
  auto big = readKeyAt(idx.file(), 2 + 901 + 4);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "invalid line in the index file");
}

TEST(BuildJavaArtifactTest, TakesFieldsOneTwoAndFive) {
  auto a = buildJavaArtifact("abc", "org.example:demo:jar::1.2.3:extra");
  EXPECT_EQ(a, (JavaArtifact{true, "", "org.example", "demo", "1.2.3", "abc"}));
}

// ---- ToDependency -----------------------------------------------------------------------

class ToDependencyTest : public ::testing::Test {
 protected:
  std::string jarWithPom(const std::string& name, const std::string& props) {
    std::string p = t_ / name;
    ZipBuilder()
        .add("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n")
        .add("META-INF/maven/org.example/demo/pom.properties", props)
        .add("org/example/A.class", "cafebabe")
        .write(p);
    return p;
  }
  core::Result<JavaArtifact> identify(const std::string& jar, const std::string& index) {
    return ToDependency(core::Context::Background(), core::Logger(), nullptr, jar, index);
  }
  TempTree t_;
};

TEST_F(ToDependencyTest, IndexHitByDirectoryOrFile) {
  std::string jar = jarWithPom("demo.jar", "groupId=other\nartifactId=other\nversion=9\n");
  std::string sha = *fileSha1(jar);
  testing::writeIndex(t_ / "idx/maven-index.txt", {{std::string(40, '0'), "a:b:jar::1"},
                                                   {sha, "org.example:demo:jar::1.2.3"},
                                                   {std::string(40, 'f'), "y:z:jar::1"}});
  for (std::string index : {t_ / "idx", t_ / "idx/maven-index.txt"}) {
    auto a = identify(jar, index);
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(*a, (JavaArtifact{true, "", "org.example", "demo", "1.2.3", sha})) << index;
  }
}

TEST_F(ToDependencyTest, FallsBackToPomPropertiesWhenTheIndexCannotAnswer) {
  std::string jar = jarWithPom("demo.jar",
                               "#Generated by Maven\nversion=1.2.3\r\n# comment\n"
                               "artifactId=demo\ngroupId=org.example\n");
  std::string sha = *fileSha1(jar);
  const JavaArtifact want{false, "", "org.example", "demo", "1.2.3", ""};
  // Missing index, index without the digest, and an entry with fewer than five fields.
  testing::writeIndex(t_ / "other.txt", {{std::string(40, '1'), "a:b:jar::1"}});
  testing::writeIndex(t_ / "short.txt", {{std::string(40, '0'), "a:b:jar::1"},
                                         {sha, "org.example:demo:1.2.3"},
                                         {std::string(40, 'f'), "a:b:jar::1"}});
  for (std::string index : {t_ / "missing", t_ / "other.txt", t_ / "short.txt"}) {
    auto a = identify(jar, index);
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(*a, want) << index;
  }
}

TEST_F(ToDependencyTest, PomPropertiesLines) {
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
    auto a = identify(jarWithPom("p.jar", c.props), t_ / "missing");
    ASSERT_TRUE(a.ok()) << c.props;
    EXPECT_EQ(*a, c.want) << c.props;
  }
}

TEST_F(ToDependencyTest, FirstPomPropertiesOfTheCentralDirectoryWins) {
  std::string jar = t_ / "shaded.jar";
  ZipBuilder()
      .add("META-INF/maven/com.shaded/inner/pom.properties", "groupId=com.shaded\n")
      .add("META-INF/maven/org.example/outer/pom.properties", "groupId=org.example\n")
      .write(jar);
  auto a = identify(jar, "");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->GroupId, "com.shaded");

  // A "*" of the pattern spans slashes; the two "*" need two levels.
  std::string deep = t_ / "deep.jar";
  ZipBuilder()
      .add("META-INF/maven/pom.properties", "groupId=none\n")
      .add("META-INF/maven/a/b/c/pom.properties", "groupId=deep\n")
      .write(deep);
  a = identify(deep, "");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->GroupId, "deep");
}

TEST_F(ToDependencyTest, FailuresOfBothWays) {
  std::string noPom = t_ / "nopom.jar";
  ZipBuilder().add("a/B.class", "x").write(noPom);
  std::string notZip = t_.write("broken.jar", "this is not a zip archive");
  std::string longLine = jarWithPom("long.jar", "groupId=" + std::string(70 * 1024, 'g') + "\n");
  struct Case {
    std::string jar, err;
  } cases[] = {
      {noPom, "failed to construct artifact from pom properties"},
      {notZip, "unable to open archive " + notZip + ": Not a zip archive"},
      {t_ / "absent.jar", "unable to open archive " + (t_ / "absent.jar")},
      {longLine, "line too long"},
  };
  for (const auto& c : cases) {
    auto a = identify(c.jar, t_ / "missing");
    ASSERT_FALSE(a.ok()) << c.jar;
    EXPECT_NE(a.error().message().find(c.err), std::string::npos) << a.error().message();
  }
}

}  // namespace
}  // namespace jprov::dependency
