// The built-in analysis server in full mode through the built binary: calls made inside
// dependency archives become incidents in their source files, found in the sources archive
// beside the jar, in the sources the built-in decompiler made, or, for a war, in the decompiled
// bundled jars. No "lspServerPath"; the real mvn offline against Debian's repository.
#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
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
using ::testing::UnorderedElementsAre;

namespace {

constexpr auto kCallLimit = std::chrono::seconds(600);

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string RunProgram(const std::string& program, const std::vector<std::string>& args,
                const fs::path& dir) {
  jprov::core::Command c(program, args);
  c.dir = dir.string();
  c.timeout = std::chrono::seconds(120);
  auto r = c.CombinedOutput();
  return r.Ok() ? "" : program + " failed: " + r.output;
}

// The class every archive here holds: its call of the named method is on line 6.
std::string CallerSource(const std::string& pkg) {
  return "package " + pkg +
         ";\n"
         "\n"
         "public class Caller {\n"
         "  public void spin(int n) {\n"
         "    for (int k = 0; k < n; k++) {\n"
         "      Thread.onSpinWait();\n"
         "    }\n"
         "  }\n"
         "}\n";
}

class AnalyzerDepsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"home", "tmp", "repo", "ws", "bin"}) fs::create_directories(Root() / d);
    Write(Settings(), "<settings>\n  <localRepository>" + Repo().string() +
                          "</localRepository>\n  <mirrors>\n    <mirror>\n"
                          "      <id>debian</id>\n      <mirrorOf>*</mirrorOf>\n"
                          "      <url>file:///usr/share/maven-repo</url>\n"
                          "    </mirror>\n  </mirrors>\n</settings>\n");
  }

  fs::path Root() const { return tmp_.Path(); }
  fs::path Repo() const { return Root() / "repo"; }
  fs::path Settings() const { return Root() / "settings.xml"; }

  // A jar of one Caller class in package pkg, compiled with its line table, carrying the
  // pom.properties Maven writes when coordinates are given; its sources jar too when asked.
  void MakeJar(const std::string& pkg, const fs::path& jar, bool with_sources,
               const std::string& group = "", const std::string& artifact = "") {
    fs::path src = Root() / "src" / pkg;
    std::string rel = pkg;
    std::replace(rel.begin(), rel.end(), '.', '/');
    Write(src / rel / "Caller.java", CallerSource(pkg));
    fs::path classes = Root() / "classes" / pkg;
    EXPECT_EQ(RunProgram("javac", {"--release", "17", "-g", "-d", classes.string(),
                            (src / rel / "Caller.java").string()}, Root()), "");
    if (!group.empty()) {
      Write(classes / "META-INF/maven" / group / artifact / "pom.properties",
            "groupId=" + group + "\nartifactId=" + artifact + "\nversion=1.0\n");
    }
    fs::create_directories(jar.parent_path());
    EXPECT_EQ(RunProgram("jar", {"cf", jar.string(), "-C", classes.string(), "."}, Root()), "");
    if (with_sources) {
      std::string stem = jar.stem().string();
      EXPECT_EQ(RunProgram("jar", {"cf", (jar.parent_path() / (stem + "-sources.jar")).string(), "-C",
                            src.string(), "."}, Root()), "");
    }
  }

  // Installs a jar into the local repository as group:artifact:1.0.
  void Install(const std::string& group, const std::string& artifact, bool with_sources) {
    std::string g = group;
    std::replace(g.begin(), g.end(), '.', '/');
    fs::path dir = Repo() / g / artifact / "1.0";
    MakeJar(group + "." + artifact, dir / (artifact + "-1.0.jar"), with_sources, group, artifact);
    Write(dir / (artifact + "-1.0.pom"),
          "<project xmlns=\"http://maven.apache.org/POM/4.0.0\">\n  <modelVersion>4.0.0</modelVersion>\n"
          "  <groupId>" + group + "</groupId>\n  <artifactId>" + artifact +
          "</artifactId>\n  <version>1.0</version>\n</project>\n");
  }

  // mvn on the provider's PATH: Debian's, except for the go-offline plug-in Debian lacks, whose
  // warning about missing sources archives it prints.
  void MvnWrapper(const std::string& missing_sources) {
    fs::path w = Root() / "bin/mvn";
    Write(w, "#!/bin/sh\ncase \"$*\" in\n  *go-offline*)\n"
             "    echo '[WARNING] The following artifacts could not be resolved: " +
                 missing_sources +
                 ": Could not find artifact'\n    echo '[INFO] BUILD SUCCESS'\n    exit 0;;\nesac\n"
                 "exec /usr/bin/mvn \"$@\"\n");
    ::chmod(w.c_str(), 0755);
  }

  void Start() {
    const char* path = std::getenv("PATH");
    provider_ = std::make_unique<ProviderProcess>(
        std::vector<std::string>{"-port", std::to_string(jprov::e2e::FreePort())},
        std::map<std::string, std::string>{
            {"HOME", (Root() / "home").string()},
            {"TMPDIR", (Root() / "tmp").string()},
            {"PATH", (Root() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}});
    ASSERT_TRUE(provider_->WaitListening());
    stub_ = provider::ProviderService::NewStub(provider_->Channel());
  }

  void Deadline(grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + kCallLimit);
  }

  // Init in full mode with the built-in server, then Prepare; the client id.
  int64_t InitAndPrepare(const fs::path& location, const json& more = json::object()) {
    provider::Config cfg;
    cfg.set_location(location.string());
    cfg.set_analysismode("full");
    json s = {{"workspace", (Root() / "ws").string()},
              {"mavenSettingsFile", Settings().string()},
              {"bundles", ""}};
    s.update(more);
    EXPECT_TRUE(
        google::protobuf::util::JsonStringToMessage(s.dump(), cfg.mutable_providerspecificconfig())
            .ok());
    provider::InitResponse init;
    grpc::ClientContext ctx;
    Deadline(ctx);
    EXPECT_TRUE(stub_->Init(&ctx, cfg, &init).ok());
    EXPECT_TRUE(init.successful()) << init.error() << "\n" << provider_->Output();
    EXPECT_TRUE(provider_->WaitOutput("starting the built-in analysis server"))
        << provider_->Output();
    provider::PrepareRequest req;
    req.set_id(init.id());
    provider::PrepareResponse resp;
    grpc::ClientContext pctx;
    Deadline(pctx);
    EXPECT_TRUE(stub_->Prepare(&pctx, req, &resp).ok());
    EXPECT_EQ(resp.error(), "");
    return init.id();
  }

  // A project of one class that calls Caller.spin of the given dependency (org.acme:artifact:1.0).
  fs::path Project(const std::string& name, const std::string& artifact) {
    fs::path app = Root() / name;
    Write(app / "pom.xml",
          "<project xmlns=\"http://maven.apache.org/POM/4.0.0\">\n  "
          "<modelVersion>4.0.0</modelVersion>\n"
          "  <groupId>io.trelvane.fixture</groupId>\n  <artifactId>" +
              name +
              "</artifactId>\n"
              "  <version>1.0</version>\n  <dependencies>\n    "
              "<dependency><groupId>org.acme</groupId>"
              "<artifactId>" +
              artifact +
              "</artifactId><version>1.0</version></dependency>\n"
              "  </dependencies>\n</project>\n");
    Write(app / "src/main/java/app/Main.java",
          "package app;\n\npublic class Main {\n  public static void main(String[] a) {\n"
          "    new org.acme." +
              artifact + ".Caller().spin(1);\n  }\n}\n");
    return app;
  }

  provider::EvaluateResponse Evaluate(int64_t id, const std::string& pattern) {
    provider::EvaluateRequest req;
    req.set_id(id);
    req.set_cap("referenced");
    req.set_conditioninfo("referenced:\n  pattern: \"" + pattern + "\"\n  location: method_call\n");
    provider::EvaluateResponse resp;
    grpc::ClientContext ctx;
    Deadline(ctx);
    grpc::Status st = stub_->Evaluate(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(resp.successful()) << resp.error();
    return resp;
  }

  void Stop(int64_t id) {
    provider::ServiceRequest req;
    req.set_id(id);
    google::protobuf::Empty empty;
    grpc::ClientContext ctx;
    Deadline(ctx);
    EXPECT_TRUE(stub_->Stop(&ctx, req, &empty).ok());
  }

  // "path:line" of each incident, paths relative to the temporary directory.
  std::vector<std::string> Where(const provider::EvaluateResponse& resp) {
    std::vector<std::string> out;
    std::string prefix = "file://" + Root().string() + "/";
    for (const auto& i : resp.response().incidentcontexts()) {
      std::string uri = i.fileuri();
      if (uri.rfind(prefix, 0) == 0) uri = uri.substr(prefix.size());
      out.push_back(uri + ":" + std::to_string(i.linenumber()));
    }
    return out;
  }

  TempDir tmp_;
  std::unique_ptr<ProviderProcess> provider_;
  std::unique_ptr<provider::ProviderService::Stub> stub_;
};

TEST_F(AnalyzerDepsE2E, CallsInsideMavenDependenciesLeadToTheirSourcesOrDecompiledSources) {
  Install("org.acme", "withsrc", true);
  Install("org.acme", "nosrc", false);
  MvnWrapper("org.acme:nosrc:jar:sources:1.0 (absent)");
  fs::path app = Root() / "app";
  Write(app / "pom.xml",
        "<project xmlns=\"http://maven.apache.org/POM/4.0.0\">\n  <modelVersion>4.0.0</modelVersion>\n"
        "  <groupId>io.trelvane.fixture</groupId>\n  <artifactId>deps-app</artifactId>\n"
        "  <version>1.0</version>\n  <dependencies>\n"
        "    <dependency><groupId>org.acme</groupId><artifactId>withsrc</artifactId><version>1.0</version></dependency>\n"
        "    <dependency><groupId>org.acme</groupId><artifactId>nosrc</artifactId><version>1.0</version></dependency>\n"
        "  </dependencies>\n</project>\n");
  Write(app / "src/main/java/app/Main.java",
        "package app;\n\npublic class Main {\n  public static void main(String[] a) {\n"
        "    new org.acme.withsrc.Caller().spin(1);\n  }\n}\n");
  Start();
  int64_t id = InitAndPrepare(app);
  ASSERT_FALSE(HasFailure()) << provider_->Output();
  // The resolver had the jar without sources decompiled beside it.
  const fs::path decompiled_jar = Repo() / "org/acme/nosrc/1.0/nosrc-1.0-sources.jar";
  ASSERT_TRUE(fs::exists(decompiled_jar)) << provider_->Output();

  auto resp = Evaluate(id, "java.lang.Thread.onSpinWait()");
  // From the sources archive: the real file at the line of the call. From the decompiled one:
  // the decompiled file, whose lines are the decompiler's.
  const std::string withsrc = "repo/org/acme/withsrc/1.0/org/acme/withsrc/Caller.java";
  const std::string nosrc = "repo/org/acme/nosrc/1.0/org/acme/nosrc/Caller.java";
  auto got = Where(resp);
  ASSERT_EQ(got.size(), 2u) << provider_->Output();
  EXPECT_THAT(got, ::testing::Contains(withsrc + ":6"));
  EXPECT_THAT(got, ::testing::Contains(::testing::StartsWith(nosrc + ":")));
  EXPECT_EQ(Slurp(Root() / withsrc), CallerSource("org.acme.withsrc"));
  EXPECT_THAT(Slurp(Root() / nosrc), HasSubstr("Thread.onSpinWait()"));
  for (const auto& inc : resp.response().incidentcontexts()) {
    EXPECT_TRUE(inc.isdependencyincident());
    const auto& vars = inc.variables().fields();
    EXPECT_THAT(vars.at("package").string_value(), ::testing::StartsWith("org.acme."));
    EXPECT_EQ(vars.at("name").string_value(), "java.lang.Thread.onSpinWait");
  }

  // The project's own sources answer as before.
  auto own = Evaluate(id, "org.acme.withsrc.Caller.spin(int)");
  EXPECT_THAT(Where(own), UnorderedElementsAre("app/src/main/java/app/Main.java:5"));
  // A file added after the import is seen by the next query.
  Write(app / "src/main/java/app/more/Later.java",
        "package app.more;\n\nclass Later {\n  void go() {\n    new org.acme.withsrc.Caller().spin(2);\n"
        "  }\n}\n");
  auto later = Evaluate(id, "org.acme.withsrc.Caller.spin(int)");
  EXPECT_THAT(Where(later), UnorderedElementsAre("app/src/main/java/app/Main.java:5",
                                                 "app/src/main/java/app/more/Later.java:5"));
  Stop(id);
}

TEST_F(AnalyzerDepsE2E, BinaryWarWithTheBuiltInServerFindsCallsInClassesAndBundledJars) {
  // shop.war: WEB-INF/classes/com/example/Shop.class calls the method too; WEB-INF/lib holds a
  // jar no repository knows, which becomes a decompiled dependency.
  fs::path src = Root() / "src/shop";
  Write(src / "com/example/Shop.java",
        "package com.example;\n\npublic class Shop {\n  public void idle() {\n"
        "    Thread.onSpinWait();\n  }\n}\n");
  fs::path war = Root() / "war";
  EXPECT_EQ(RunProgram("javac", {"--release", "17", "-g", "-d", (war / "WEB-INF/classes").string(),
                          (src / "com/example/Shop.java").string()}, Root()), "");
  MakeJar("org.bundled", war / "WEB-INF/lib/bundled.jar", false);
  Write(war / "WEB-INF/web.xml", "<web-app/>\n");
  fs::path out = Root() / "apps/shop.war";
  fs::create_directories(out.parent_path());
  ASSERT_EQ(RunProgram("jar", {"cf", out.string(), "-C", war.string(), "."}, Root()), "");
  Start();
  int64_t id = InitAndPrepare(out);
  ASSERT_FALSE(HasFailure()) << provider_->Output();

  auto resp = Evaluate(id, "java.lang.Thread.onSpinWait()");
  auto got = Where(resp);
  ASSERT_EQ(got.size(), 2u) << provider_->Output();
  EXPECT_THAT(got, ::testing::Contains(
                       ::testing::StartsWith("apps/java-project/src/main/java/com/example/Shop.java:")));
  const std::string bundled =
      "repo/io/trelvane/embededdep/bundled/0.0.0-SNAPSHOT/org/bundled/Caller.java";
  EXPECT_THAT(got, ::testing::Contains(::testing::StartsWith(bundled + ":")));
  EXPECT_THAT(Slurp(Root() / bundled), HasSubstr("Thread.onSpinWait()"));
  EXPECT_THAT(Slurp(Root() / "apps/java-project/src/main/java/com/example/Shop.java"),
              HasSubstr("Thread.onSpinWait()"));
  Stop(id);
}

// Debian's Maven lacks the go-offline plug-in, so the resolver cannot tell which dependencies
// lack sources and decompiles none: a dependency's class is decompiled when an incident first
// needs its file, never left naming a file that does not exist. When no decompiler can make it,
// the condition fails saying so instead of answering with such files.
TEST_F(AnalyzerDepsE2E, DependenciesWithoutSourcesAreDecompiledWhenAnIncidentNeedsThem) {
  Install("org.acme", "plain", false);
  Install("org.acme", "stuck", false);
  fs::path plain = Project("app-plain", "plain"), stuck = Project("app-stuck", "stuck");
  Start();
  int64_t id = InitAndPrepare(plain);
  ASSERT_FALSE(HasFailure()) << provider_->Output();
  const fs::path sources = Repo() / "org/acme/plain/1.0/plain-1.0-sources.jar";
  EXPECT_FALSE(fs::exists(sources)) << "the resolver decompiled it after all";

  auto resp = Evaluate(id, "java.lang.Thread.onSpinWait()");
  ASSERT_EQ(resp.response().incidentcontexts_size(), 1) << provider_->Output();
  const auto& inc = resp.response().incidentcontexts(0);
  EXPECT_TRUE(inc.isdependencyincident());
  const std::string file = "repo/org/acme/plain/1.0/org/acme/plain/Caller.java";
  EXPECT_THAT(Where(resp)[0], ::testing::StartsWith(file + ":"));
  EXPECT_THAT(Slurp(Root() / file), HasSubstr("Thread.onSpinWait()"));
  EXPECT_EQ(inc.variables().fields().at("package").string_value(), "org.acme.plain");
  EXPECT_TRUE(fs::exists(sources));
  // The class archive itself is never unpacked into the repository.
  EXPECT_FALSE(fs::exists(Repo() / "org/acme/plain/1.0/org/acme/plain/Caller.class"));
  // Once made, the sources serve the next query without the decompiler.
  auto again = Evaluate(id, "java.lang.Thread.onSpinWait()");
  EXPECT_EQ(Where(again), Where(resp));
  Stop(id);

  // A decompiler that does not exist: the condition fails naming the archive.
  int64_t other =
      InitAndPrepare(stuck, {{"fernFlowerPath", (Root() / "no-decompiler.jar").string()}});
  ASSERT_FALSE(HasFailure()) << provider_->Output();
  provider::EvaluateRequest req;
  req.set_id(other);
  req.set_cap("referenced");
  req.set_conditioninfo(
      "referenced:\n  pattern: java.lang.Thread.onSpinWait()\n  location: method_call\n");
  provider::EvaluateResponse failed;
  grpc::ClientContext ctx;
  Deadline(ctx);
  ASSERT_TRUE(stub_->Evaluate(&ctx, req, &failed).ok());
  EXPECT_FALSE(failed.successful());
  EXPECT_THAT(failed.error(),
              HasSubstr("decompiling " + (Repo() / "org/acme/stuck/1.0/stuck-1.0.jar").string()));
  EXPECT_EQ(failed.response().incidentcontexts_size(), 0);
  Stop(other);
}

}  // namespace
