// Binary mode through the built binary with nothing configured for decompiling: a war made here
// from classes compiled here and a real Debian jar is decompiled by the built-in decompiler that
// the build put beside the binary, then analysed (the real mvn offline, the fake language
// server): Init, GetDependencies, Evaluate, Stop.
#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "e2e/harness.h"
#include "library.grpc.pb.h"

namespace fs = std::filesystem;
using jprov::e2e::ProviderProcess;
using jprov::e2e::TempDir;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

constexpr auto kCallLimit = std::chrono::seconds(300);

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Runs a JDK tool; its output when it fails.
std::string run(const std::string& program, const std::vector<std::string>& args,
                const fs::path& dir) {
  jprov::core::Command c(program, args);
  c.dir = dir.string();
  c.timeout = std::chrono::seconds(120);
  auto r = c.combinedOutput();
  return r.ok() ? "" : program + " failed: " + r.output;
}

// Temporary home, TMPDIR, local repository and a settings file whose only repository is
// Debian's.
class BinaryE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"home", "tmp", "repo", "ws"}) fs::create_directories(root() / d);
    write(settings(), "<settings>\n  <localRepository>" + (root() / "repo").string() +
                          "</localRepository>\n  <mirrors>\n    <mirror>\n"
                          "      <id>debian</id>\n      <mirrorOf>*</mirrorOf>\n"
                          "      <url>file:///usr/share/maven-repo</url>\n"
                          "    </mirror>\n  </mirrors>\n</settings>\n");
  }

  fs::path root() const { return tmp_.path(); }
  fs::path settings() const { return root() / "settings.xml"; }

  // shop.war: WEB-INF/classes with com.example.Shop (using commons-lang3) and a class file the
  // decompiler rejects, WEB-INF/lib with Debian's jsr305 jar and a jar holding another rejected
  // class beside a good one, web.xml and index.html.
  fs::path makeWar() {
    fs::path src = root() / "src";
    write(src / "com/example/Shop.java",
          "package com.example;\n"
          "import org.apache.commons.lang3.StringUtils;\n"
          "public class Shop {\n"
          "  public String title(String s) { return StringUtils.capitalize(s); }\n"
          "}\n");
    write(src / "org/util/Tool.java", "package org.util;\npublic class Tool { int one() { return 1; } }\n");
    fs::path war = root() / "war";
    fs::path classes = war / "WEB-INF/classes";
    fs::create_directories(classes);
    std::string err = run("javac",
                          {"--release", "17", "-cp", "/usr/share/java/commons-lang3.jar", "-d",
                           classes.string(), (src / "com/example/Shop.java").string()},
                          root());
    EXPECT_EQ(err, "");
    // Valid magic, nothing a class reader can use after it.
    const std::string rejected = std::string("\xCA\xFE\xBA\xBE\x00\x00\x00\x3D\xFF\xFF", 10);
    write(classes / "com/example/Broken.class", rejected);

    fs::path lib = war / "WEB-INF/lib";
    fs::create_directories(lib);
    fs::copy_file("/usr/share/java/jsr305.jar", lib / "jsr305.jar");
    fs::path partly = root() / "partly";
    EXPECT_EQ(run("javac", {"--release", "17", "-d", partly.string(),
                            (src / "org/util/Tool.java").string()}, root()), "");
    write(partly / "org/util/Bad.class", rejected);
    EXPECT_EQ(run("jar", {"cf", (lib / "partly.jar").string(), "-C", partly.string(), "."}, root()),
              "");

    write(war / "WEB-INF/web.xml", "<web-app/>\n");
    write(war / "index.html", "<html></html>\n");
    fs::path out = root() / "apps/shop.war";
    fs::create_directories(out.parent_path());
    EXPECT_EQ(run("jar", {"cf", out.string(), "-C", war.string(), "."}, root()), "");
    return out;
  }

  // By default the built-in decompiler is found beside the binary, not through the environment.
  void start(const std::string& builtinOverride = "") {
    std::vector<std::string> args = {"-port", std::to_string(jprov::e2e::FreePort())};
    provider_ = std::make_unique<ProviderProcess>(
        args, std::map<std::string, std::string>{{"HOME", (root() / "home").string()},
                                                 {"TMPDIR", (root() / "tmp").string()},
                                                 {"TRELVANE_BUILTIN_DECOMPILER", builtinOverride}});
    ASSERT_TRUE(provider_->waitListening());
    stub_ = provider::ProviderService::NewStub(provider_->channel());
  }

  json settingsJson() const {
    return {{"lspServerPath", std::string(FAKE_JDTLS_HOME) + "/bin/jdtls"},
            {"workspace", (root() / "ws").string()},
            {"mavenSettingsFile", settings().string()},
            {"bundles", ""}};
  }

  provider::InitResponse init(const std::string& location, const json& settings) {
    provider::Config req;
    req.set_location(location);
    req.set_analysismode("full");
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(settings.dump(),
                                                            req.mutable_providerspecificconfig())
                    .ok());
    provider::InitResponse resp;
    grpc::ClientContext ctx;
    deadline(ctx);
    grpc::Status st = stub_->Init(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }

  void deadline(grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + kCallLimit);
  }

  TempDir tmp_;
  std::unique_ptr<ProviderProcess> provider_;
  std::unique_ptr<provider::ProviderService::Stub> stub_;
};

TEST_F(BinaryE2E, WarIsDecompiledByTheBuiltInDecompilerAndAnalysed) {
  const fs::path war = makeWar();
  start();

  provider::InitResponse init = this->init(war.string(), settingsJson());
  ASSERT_TRUE(init.successful()) << init.error() << "\n" << provider_->output();
  const fs::path project = root() / "apps/java-project";
  EXPECT_EQ(init.builtinconfig().location(), project.string());
  EXPECT_TRUE(provider_->waitOutput("msg=\"using decompiler\"")) << provider_->output();
  EXPECT_THAT(provider_->output(), HasSubstr("kind=built-in"));

  // The classes: one decompiled, one stub that says why; the library jars in the repository
  // with their sources, the partly rejected one included.
  EXPECT_THAT(slurp(project / "src/main/java/com/example/Shop.java"),
              HasSubstr("StringUtils.capitalize"));
  EXPECT_THAT(slurp(project / "src/main/java/com/example/Broken.java"),
              HasSubstr("could not be decompiled"));
  const fs::path embedded = root() / "repo/io/trelvane/embededdep";
  EXPECT_TRUE(fs::exists(embedded / "jsr305/0.0.0-SNAPSHOT/jsr305-0.0.0-SNAPSHOT-sources.jar"));
  EXPECT_TRUE(fs::exists(embedded / "partly/0.0.0-SNAPSHOT/partly-0.0.0-SNAPSHOT-sources.jar"));
  EXPECT_THAT(slurp(project / "pom.xml"), HasSubstr("<artifactId>partly</artifactId>"));

  provider::DependencyResponse deps;
  {
    provider::ServiceRequest dreq;
    dreq.set_id(init.id());
    grpc::ClientContext ctx;
    deadline(ctx);
    ASSERT_TRUE(stub_->GetDependencies(&ctx, dreq, &deps).ok());
  }
  ASSERT_TRUE(deps.successful()) << deps.error();
  std::vector<std::string> names;
  for (const auto& f : deps.filedep())
    for (const auto& d : f.list().deps()) names.push_back(d.name() + "@" + d.version());
  EXPECT_THAT(names, ::testing::IsSupersetOf({"io.trelvane.embededdep.jsr305@0.0.0-SNAPSHOT",
                                              "io.trelvane.embededdep.partly@0.0.0-SNAPSHOT"}));

  provider::EvaluateResponse ev;
  {
    provider::EvaluateRequest ereq;
    ereq.set_id(init.id());
    ereq.set_cap("referenced");
    ereq.set_conditioninfo(
        "referenced:\n  pattern: org.apache.commons.lang3.StringUtils.capitalize\n"
        "  location: METHOD_CALL\n");
    grpc::ClientContext ctx;
    deadline(ctx);
    ASSERT_TRUE(stub_->Evaluate(&ctx, ereq, &ev).ok());
  }
  ASSERT_TRUE(ev.successful()) << ev.error();
  ASSERT_TRUE(ev.response().matched()) << provider_->output();
  std::vector<std::string> files;
  for (const auto& i : ev.response().incidentcontexts()) files.push_back(i.fileuri());
  EXPECT_THAT(files, ::testing::ElementsAre("file://" + (project / "src/main/java/com/example/Shop.java").string()));

  provider::ServiceRequest sreq;
  sreq.set_id(init.id());
  google::protobuf::Empty empty;
  grpc::ClientContext ctx;
  deadline(ctx);
  EXPECT_TRUE(stub_->Stop(&ctx, sreq, &empty).ok());
}

TEST_F(BinaryE2E, InitOfAnArchiveFailsAtOnceWithoutADecompilerToRun) {
  const fs::path jar = root() / "apps/lib.jar";
  fs::create_directories(jar.parent_path());
  fs::copy_file("/usr/share/java/jsr305.jar", jar);
  const std::string missing = (root() / "nowhere/decompiler.jar").string();
  struct Case {
    const char* name;
    std::string builtinOverride;
    json extra;
    std::string want;
  };
  const Case cases[] = {
      {"configured jar missing", "", {{"fernFlowerPath", missing}},
       "no decompiler to run: " + missing + " (\"fernFlowerPath\") does not exist"},
      {"built-in missing", missing, json::object(),
       "no decompiler to run: " + missing + " does not exist"},
  };
  for (const auto& c : cases) {
    start(c.builtinOverride);
    json settings = settingsJson();
    settings.update(c.extra);
    auto began = std::chrono::steady_clock::now();
    provider::InitResponse resp = init(jar.string(), settings);
    EXPECT_FALSE(resp.successful()) << c.name;
    EXPECT_THAT(resp.error(), HasSubstr(c.want)) << c.name;
    // Before any decompiling: only Maven's look-up of the local repository ran.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60)) << c.name;
    EXPECT_FALSE(fs::exists(root() / "apps/java-project")) << c.name;
    provider_.reset();
  }
}

}  // namespace
