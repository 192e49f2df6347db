// The built-in analysis server through the built binary: no "lspServerPath", a Maven project
// resolved by the real mvn against Debian's repository, Prepare, Evaluate of several location
// kinds, a code snippet, Stop with no process left.
#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "library.grpc.pb.h"

namespace fs = std::filesystem;
using jprov::e2e::ProviderProcess;
using jprov::e2e::TempDir;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

namespace {

// Generous: the import runs mvn and attributes the project on a machine that may be busy.
constexpr auto kCallLimit = std::chrono::seconds(600);

// gRPC deadlines are points in time, not durations, so this has to run right before its call. A
// context serves a single call, which is why each caller makes a new one and passes it through
// here first.
void Deadline(grpc::ClientContext& ctx) {
  ctx.set_deadline(std::chrono::system_clock::now() + kCallLimit);
}

// Processes whose command line mentions needle.
int ProcessesWith(const std::string& needle) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Process directories are the entries named with digits alone, so names such as "self" or
    // "meminfo" are passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The arguments in cmdline are separated by NUL bytes, so the file is read whole into a string
    // and searched past the first one. A process that ends between the listing and the open leaves
    // the stream failed and the text empty, which counts as no match for a non-empty needle.
    std::ifstream in(e.path() / "cmdline");
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find(needle) != std::string::npos) n++;
  }
  return n;
}

// Each test gets its own temporary tree, provider process and stubs. A test fills Project() first,
// then calls InitAndPrepare, Evaluate with the id it returned, and StopAndCheck last.
class AnalyzerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // These must exist before the provider starts, since HOME and TMPDIR point into them. The
    // project directory is left out because each test copies its fixture there.
    for (const char* d : {"home", "tmp", "repo", "ws"}) fs::create_directories(tmp_.Path() / d);
    // The temporary stream is closed at the end of the statement, so the settings are complete on
    // disk before the provider starts. A mirror of "*" answers for every repository Maven would
    // ask, which keeps resolution on the local file tree.
    std::ofstream(Settings()) << "<settings>\n  <localRepository>"
                              << (tmp_.Path() / "repo").string()
                              << "</localRepository>\n  <mirrors>\n    <mirror>\n"
                                 "      <id>debian</id>\n      <mirrorOf>*</mirrorOf>\n"
                                 "      <url>file:///usr/share/maven-repo</url>\n"
                                 "    </mirror>\n  </mirrors>\n</settings>\n";
    provider_ = std::make_unique<ProviderProcess>(
        std::vector<std::string>{"-port", std::to_string(jprov::e2e::FreePort())},
        std::map<std::string, std::string>{{"HOME", (tmp_.Path() / "home").string()},
                                           {"TMPDIR", (tmp_.Path() / "tmp").string()}});
    // A fatal failure in SetUp keeps the test body from running, so no test reaches the stubs
    // while they are still null.
    ASSERT_TRUE(provider_->WaitListening());
    stub_ = provider::ProviderService::NewStub(provider_->Channel());
    snips_ = provider::ProviderCodeLocationService::NewStub(provider_->Channel());
  }

  // Init of the project at project() with no "lspServerPath", then Prepare; the client id.
  int64_t InitAndPrepare(const std::string& mode) {
    // This method returns a value, so it can't use the ASSERT macros, which return void. Failures
    // are recorded and the run goes on, hence callers check HasFailure() before they use the id.
    provider::Config cfg;
    cfg.set_location(Project());
    cfg.set_analysismode(mode);
    // The provider-specific settings are a protobuf message filled from JSON text, so they are
    // built as JSON and converted. The absent "lspServerPath" key is what the tests are about.
    json s = {{"workspace", Workspace()}, {"mavenSettingsFile", Settings()}, {"bundles", ""}};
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
    // The provider was given just its port as arguments, so the one match is the server process
    // that carries the workspace path. StopAndCheck later expects the same count to fall to 0.
    EXPECT_EQ(ProcessesWith(Workspace()), 1);
    provider::PrepareRequest req;
    req.set_id(init.id());
    provider::PrepareResponse resp;
    grpc::ClientContext pctx;
    Deadline(pctx);
    EXPECT_TRUE(stub_->Prepare(&pctx, req, &resp).ok());
    EXPECT_EQ(resp.error(), "");
    return init.id();
  }

  // Stop, then no process of the client's server is left.
  void StopAndCheck(int64_t id) {
    provider::ServiceRequest req;
    req.set_id(id);
    google::protobuf::Empty empty;
    grpc::ClientContext ctx;
    Deadline(ctx);
    ASSERT_TRUE(stub_->Stop(&ctx, req, &empty).ok());
    // The server process may outlive the answer to Stop for a moment, so /proc is polled every 100
    // ms for up to 30 seconds. The steady clock keeps the limit right if the system time is
    // changed. After a timeout the final count below reports how many processes remain.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ProcessesWith(Workspace()) > 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(ProcessesWith(Workspace()), 0);
  }

  // These paths are worked out from the temporary directory on each call. The workspace path is
  // also the needle for ProcessesWith, so it has to stay specific to this test.
  std::string Settings() const { return (tmp_.Path() / "settings.xml").string(); }
  std::string Project() const { return (tmp_.Path() / "app").string(); }
  std::string Workspace() const { return (tmp_.Path() / "ws").string(); }

  provider::EvaluateResponse Evaluate(int64_t id, const std::string& pattern,
                                      const std::string& location) {
    // The condition is YAML text put together by hand. Pattern app.* with location class gives a
    // "referenced" map holding pattern: "app.*" and location: class. The pattern sits between
    // double quotes, so it must not contain a double quote or a backslash.
    provider::EvaluateRequest req;
    req.set_id(id);
    req.set_cap("referenced");
    req.set_conditioninfo("referenced:\n  pattern: \"" + pattern + "\"\n  location: " + location +
                          "\n");
    provider::EvaluateResponse resp;
    grpc::ClientContext ctx;
    Deadline(ctx);
    // A transport error and a refusal by the provider are told apart: the first shows in the
    // status, the second in successful(). Either one fails the test but still returns the
    // response, so the remaining cases run.
    grpc::Status st = stub_->Evaluate(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(resp.successful()) << resp.error();
    return resp;
  }

  // "file:line" of each incident, the file relative to the project.
  std::vector<std::string> Lines(const provider::EvaluateResponse& resp) {
    std::vector<std::string> out;
    std::string prefix = "file://" + Project() + "/";
    for (const auto& i : resp.response().incidentcontexts()) {
      std::string uri = i.fileuri();
      if (uri.rfind(prefix, 0) == 0) uri = uri.substr(prefix.size());
      out.push_back(uri + ":" + std::to_string(i.linenumber()));
    }
    return out;
  }

  // Members are destroyed in reverse order: the stubs, then the process object, then the directory
  // object. Keep the directory first, because the provider works inside it.
  TempDir tmp_;
  std::unique_ptr<ProviderProcess> provider_;
  std::unique_ptr<provider::ProviderService::Stub> stub_;
  std::unique_ptr<provider::ProviderCodeLocationService::Stub> snips_;
};

// All cases run against one Init, as the import is the slow part. The recursive copy also creates
// the project directory.
TEST_F(AnalyzerE2E, MavenProjectWithoutLanguageServerPath) {
  fs::copy(fs::path(JPROV_TEST_SOURCE_DIR) / "tests/fixtures/analyzer/maven-app", Project(),
           fs::copy_options::recursive);
  int64_t id = InitAndPrepare("source-only");
  // Without this stop, the cases below would run with an id from a failed Init and bury the real
  // cause.
  ASSERT_FALSE(HasFailure()) << provider_->Output();

  const std::string greeter = "src/main/java/app/Greeter.java";
  const std::string test = "src/test/java/app/GreeterTest.java";
  // The wanted lines are the full result in any order: a missing incident, an extra one or the
  // same line reported twice fails the case.
  struct Case {
    std::string pattern, location;
    std::vector<std::string> want;
  } cases[] = {
      {"org.apache.commons.lang3.StringUtils.*", "method_call", {greeter + ":13", greeter + ":17"}},
      {"java.util.ArrayList", "constructor_call", {greeter + ":9"}},
      {"org.apache.commons.lang3.*", "import", {greeter + ":5"}},
      {"app.*", "class", {greeter + ":8", test + ":7"}},
      // Resolved through the test-scoped dependency on the class path.
      {"org.junit.Assert.assertEquals(*)", "method_call", {test + ":10"}},
      {"java.lang.String", "variable_declaration", {greeter + ":11", greeter + ":12"}},
  };
  for (const auto& c : cases) {
    auto resp = Evaluate(id, c.pattern, c.location);
    EXPECT_THAT(Lines(resp), UnorderedElementsAreArray(c.want)) << c.pattern << " " << c.location;
  }

  // One incident in full: URI, line, code location in UTF-16 columns (after "grüße"), variables.
  auto resp = Evaluate(id, "org.apache.commons.lang3.StringUtils.capitalize", "method_call");
  ASSERT_EQ(resp.response().incidentcontexts_size(), 1);
  const auto& inc = resp.response().incidentcontexts(0);
  std::string uri = "file://" + Project() + "/" + greeter;
  EXPECT_EQ(inc.fileuri(), uri);
  EXPECT_EQ(inc.linenumber(), 17);
  // The incident's line number counts from 1 and the code location from 0, so 17 and 16 are the
  // same line.
  EXPECT_EQ(inc.codelocation().startposition().line(), 16);
  // The two non-ASCII letters before the call take one UTF-16 unit each but two bytes in UTF-8, so
  // byte columns would come out 2 higher. The span 48 - 38 = 10 is the length of "capitalize".
  EXPECT_EQ(inc.codelocation().startposition().character(), 38);
  EXPECT_EQ(inc.codelocation().endposition().character(), 48);
  const auto& vars = inc.variables().fields();
  EXPECT_EQ(vars.at("kind").string_value(), "Method");
  EXPECT_EQ(vars.at("name").string_value(), "org.apache.commons.lang3.StringUtils.capitalize");
  EXPECT_EQ(vars.at("package").string_value(), "app");
  EXPECT_EQ(vars.at("file").string_value(), uri);
  EXPECT_FALSE(inc.isdependencyincident());

  {
    // The incident's own URI and location are sent back unchanged, which shows that what Evaluate
    // hands out is accepted as input for a snippet.
    provider::GetCodeSnipRequest req;
    req.set_uri(inc.fileuri());
    *req.mutable_codelocation() = inc.codelocation();
    provider::GetCodeSnipResponse snip;
    grpc::ClientContext ctx;
    Deadline(ctx);
    ASSERT_TRUE(snips_->GetCodeSnip(&ctx, req, &snip).ok());
    EXPECT_THAT(snip.snip(), HasSubstr("StringUtils.capitalize(name)"));
  }

  StopAndCheck(id);
}

TEST_F(AnalyzerE2E, GradleProjectWithoutLanguageServerPath) {
  fs::copy(fs::path(JPROV_TEST_SOURCE_DIR) / "tests/fixtures/analyzer/gradle-app", Project(),
           fs::copy_options::recursive);
  // The wrapper comes from a separate fixture and has to be copied after the project, because the
  // copy above creates the target directory.
  fs::copy_file(fs::path(JPROV_TEST_SOURCE_DIR) / "tests/fixtures/gradle/gradlew",
                fs::path(Project()) / "gradlew");
  int64_t id = InitAndPrepare("source-only");
  ASSERT_FALSE(HasFailure()) << provider_->Output();
  const std::string cli = "src/main/java/app/Cli.java";
  struct Case {
    std::string pattern, location;
    std::vector<std::string> want;
  } cases[] = {
      // Resolved through the dependency found in the build's file repository.
      {"org.apache.commons.cli.Options.addOption(*)", "method_call", {cli + ":8"}},
      {"org.apache.commons.cli.Options", "constructor_call", {cli + ":7"}},
      {"org.apache.commons.cli.Options", "return_type", {cli + ":6"}},
  };
  for (const auto& c : cases) {
    auto resp = Evaluate(id, c.pattern, c.location);
    EXPECT_THAT(Lines(resp), UnorderedElementsAreArray(c.want)) << c.pattern << " " << c.location;
  }
  StopAndCheck(id);
}

}  // namespace
