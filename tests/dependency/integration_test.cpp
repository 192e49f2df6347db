// The pool with the real java and the decompiler double (procyon behind the decompiler's
// command line): what lands in the project and in the repository is real decompiled source.
#include <gtest/gtest.h>

#include "core/process.h"
#include "dep_test_util.h"
#include "dependency/decompiler.h"
#include "dependency/zip_archive.h"

namespace jprov::dependency {
namespace {

using testing::Exists;
using testing::ListFiles;
using testing::ReadFile;
using testing::TempTree;

// Entry name -> content of a zip archive.
std::map<std::string, std::string> ZipContents(const std::string& path) {
  // A failed open gives an empty map, so a caller's count() check fails as an ordinary
  // expectation.
  std::map<std::string, std::string> out;
  auto zr = ZipReader::Open(path);
  if (!zr) return out;
  for (int64_t i = 0; i < (*zr)->size(); ++i) {
    // operator[] creates the key before any data arrives, so an entry with no content still
    // appears, and two entries of one name share a string.
    std::string& content = out[(*zr)->Name(i)];
    (void)(*zr)->Read(i, [&](const char* d, size_t n) {
      // Appending keeps the content whole if Read hands it over in several pieces.
      content.append(d, n);
      return core::Error();
    });
  }
  return out;
}

// Each test works in its own temporary tree: the fixture is copied in, and the project, repository
// and index are all placed beneath it.
class RealDecompilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so no test starts java without
    // the double.
    if (testing::DecompilerDouble().empty()) GTEST_SKIP() << "the decompiler double is not built";
  }
  std::shared_ptr<Decompiler> Pool() {
    DecompilerOpts o;
    o.decompile_tool = testing::DecompilerDouble();
    o.m2_repo = t_ / "m2";
    o.maven_index_path = t_ / "maven-index.txt";
    return *GetDecompiler(std::move(o));  // java from JAVA_HOME or PATH
  }
  std::string CopyFixture(const std::string& name, const std::string& rel) {
    std::string p = t_ / rel;
    // copy_file does not create missing directories, so the parent must exist first. A second copy
    // to the same path would throw, as no overwrite option is given.
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::filesystem::copy_file(testing::Fixture(name), p);
    return p;
  }
  TempTree t_;
  // Declared after t_ because its initializer reads t_.Path(), and members are initialized in
  // declaration order.
  testing::ScopedEnv tmp_{"TMPDIR", t_.Path()};
};

TEST_F(RealDecompilerTest, WarBecomesAProjectWithSources) {
  std::string war = CopyFixture("app.war", "apps/shop.war");
  std::string project = t_ / "apps/java-project";
  auto r = Pool()->DecompileIntoProject(core::Context::Background(), war, project);
  ASSERT_FALSE(r.err) << r.err.Message();
  // ASSERT rather than EXPECT, since the next two lines index the vector; they also fix its order.
  ASSERT_EQ(r.artifacts.size(), 2u);
  EXPECT_EQ(r.artifacts[0].artifact_id, "util");
  EXPECT_EQ(r.artifacts[1].artifact_id, "demo");

  std::string page = ReadFile(project + "/src/main/java/com/example/web/HelloPage.java");
  EXPECT_NE(page.find("package com.example.web;"), std::string::npos) << page;
  EXPECT_NE(page.find("public class HelloPage"), std::string::npos) << page;
  EXPECT_NE(page.find("static class Cache"), std::string::npos) << page;  // inner class inside
  EXPECT_FALSE(Exists(project + "/src/main/java/com/example/web/HelloPage$Cache.java"));

  auto demo = ZipContents(t_ / "m2/org/example/demo/1.2.3/demo-1.2.3-sources.jar");
  ASSERT_TRUE(demo.count("org/example/demo/Greeter.java")) << demo.size();
  EXPECT_NE(demo["org/example/demo/Greeter.java"].find("\"Hello, \""), std::string::npos);
  EXPECT_NE(demo["META-INF/maven/org.example/demo/pom.properties"].find("groupId=org.example"),
            std::string::npos);  // resources travel with the sources
  auto util = ZipContents(
      t_ / "m2/io/trelvane/embededdep/util/0.0.0-SNAPSHOT/util-0.0.0-SNAPSHOT-sources.jar");
  ASSERT_TRUE(util.count("com/acme/util/Strings.java"));
  EXPECT_NE(util["com/acme/util/Strings.java"].find("reverse"), std::string::npos);
  // The binary jar must arrive byte for byte; only the sources jar is produced.
  EXPECT_EQ(ReadFile(t_ / "m2/io/trelvane/embededdep/util/0.0.0-SNAPSHOT/util-0.0.0-SNAPSHOT.jar"),
            ReadFile(testing::Fixture("util.jar")));
}

TEST_F(RealDecompilerTest, EarModuleAndLibraryShareTheProject) {
  std::string ear = CopyFixture("app.ear", "apps/shop.ear");
  std::string project = t_ / "apps/java-project";
  auto r = Pool()->DecompileIntoProject(core::Context::Background(), ear, project);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.artifacts.size(), 3u);
  // An exact list, so a leftover class file or an unpacked inner archive in the project would fail
  // here too.
  EXPECT_EQ(ListFiles(project),
            (std::vector<std::string>{
                "META-INF/application.xml", "pom.xml",
                "src/main/java/com/example/web/HelloPage.java", "src/main/webapp/WEB-INF/web.xml",
                "src/main/webapp/css/site.css", "src/main/webapp/index.html"}));
  EXPECT_EQ(ListFiles(t_.Path() + "/m2").size(), 4u);  // two libraries: jar + sources jar each
}

// The double's own contract: a non-zero status when it cannot decompile.
TEST_F(RealDecompilerTest, DoubleFailsOnBadInput) {
  std::string bad = t_.Write("bad.jar", "not a jar");
  std::filesystem::create_directories(t_ / "out");
  core::Command cmd(JavaLauncher(),
                    {"-jar", testing::DecompilerDouble(), "-mpm=30", bad, t_ / "out"});
  auto res = cmd.CombinedOutput();
  EXPECT_EQ(res.exit_code, 1) << res.output;
  // The java launcher itself exits with 1 when it cannot open a jar, so only this message proves
  // that the double ran and rejected its input.
  EXPECT_NE(res.output.find("failed to decompile " + bad), std::string::npos) << res.output;
}

}  // namespace
}  // namespace jprov::dependency
