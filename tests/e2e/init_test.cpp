// Init through the built binary: a Maven project analysed by the real mvn (offline, against
// Debian's repository) with the fake language server, its failures, the trust store, two
// clients at once, and pipe mode with a JSON-RPC peer of the test's own on a Unix socket.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "jsonrpc2/peer.h"
#include "library.grpc.pb.h"

namespace fs = std::filesystem;
using jprov::e2e::ProviderProcess;
using jprov::e2e::TempDir;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// Init without a language server to start, named or built in.
constexpr const char* kNoLanguageServer =
    "invalid lspServerPath provided, unable to init java provider: no language server "
    "(\"lspServerPath\" is not set and the built-in analysis server is not installed); set "
    "\"lspServerPath\" to the language server's start script";

// Deadline for the calls made through Client, unless a test gives Prepare a shorter one. Without
// it a provider that never answers would hang the test run.
constexpr auto kCallLimit = std::chrono::seconds(120);

std::string FakeScript() { return std::string(FAKE_JDTLS_HOME) + "/bin/jdtls"; }

std::string SourceDir() { return JPROV_TEST_SOURCE_DIR; }

// A file that cannot be opened gives an empty string instead of an error. ProcessesWith depends on
// this, because a process can end between the listing of /proc and the read of its command line.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The command lines (arguments joined by blanks) of the processes that mention needle.
std::vector<std::string> ProcessesWith(const std::string& needle) {
  // A process that has ended but is not yet reaped has an empty command line, so it does not count
  // as running. Tests pass paths inside their own temporary area, which keeps processes of other
  // runs out of the result.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Entries of /proc whose names are not all digits are not processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = Slurp(e.path() / "cmdline");
    if (cmdline.find(needle) == std::string::npos) continue;
    // The kernel ends each argument with a NUL. Turned into blanks, neighbouring arguments can be
    // matched as one string, and even the last one has a blank after it, so a test can look for "
    // -Xmx512m " with both ends marked.
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    out.push_back(cmdline);
  }
  return out;
}

// Polls every 50 ms, for effects that may come a little after the call that caused them.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The last look after the deadline catches a condition that became true during the final sleep.
  return pred();
}

// The deadline is a point in time and starts to run here, so this is called just before the
// request is sent.
void Deadline(grpc::ClientContext& ctx) {
  ctx.set_deadline(std::chrono::system_clock::now() + kCallLimit);
}

// A temporary area with a copy of a Maven fixture, a settings file whose only repository is
// Debian's (as a mirror of everything) with a local repository of its own, a home directory
// and a temporary directory for the provider.
class Area {
 public:
  // The directories must exist before a provider starts, since Env points HOME and TMPDIR at two
  // of them. The temporary stream closes at the end of its statement, so the settings are on disk
  // before Maven reads them. The mirror of "*" sends requests for any remote repository to the
  // file URL, which keeps the runs offline.
  Area() {
    for (const char* d : {"home", "tmp", "repo"}) fs::create_directories(tmp_.Path() / d);
    std::ofstream(Settings()) << "<settings>\n  <localRepository>"
                              << (tmp_.Path() / "repo").string()
                              << "</localRepository>\n  <mirrors>\n    <mirror>\n"
                                 "      <id>debian</id>\n      <mirrorOf>*</mirrorOf>\n"
                                 "      <url>file:///usr/share/maven-repo</url>\n"
                                 "    </mirror>\n  </mirrors>\n</settings>\n";
  }
  fs::path Path() const { return tmp_.Path(); }
  std::string Settings() const { return (tmp_.Path() / "settings.xml").string(); }
  // A copy of tests/fixtures/maven/<fixture> named name.
  std::string Project(const std::string& fixture, const std::string& name) const {
    // Maven and the provider work on the copy, so the fixture in the source tree stays unchanged.
    // Copying onto files that exist throws, so a test has to use a new name for each project.
    fs::path dst = tmp_.Path() / name;
    fs::copy(fs::path(SourceDir()) / "tests/fixtures/maven" / fixture, dst,
             fs::copy_options::recursive);
    return dst.string();
  }
  // The path shows up in the command line of the language server that uses it, which is how tests
  // find the server of one client: ProcessesWith on ".../ws-app" counts the one for "app". Asking
  // for the same name twice is fine.
  std::string Workspace(const std::string& name) const {
    fs::path ws = tmp_.Path() / ("ws-" + name);
    fs::create_directories(ws);
    return ws.string();
  }
  // With TMPDIR inside the area, what the provider leaves in its temporary directory can be listed
  // with TempEntries, and providers started with this same map share that directory.
  std::map<std::string, std::string> Env() const {
    return {{"HOME", (tmp_.Path() / "home").string()}, {"TMPDIR", (tmp_.Path() / "tmp").string()}};
  }
  std::vector<std::string> TempEntries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.Path() / "tmp"))
      out.push_back(e.path().filename());
    // Directory order is unspecified, and some tests compare two listings with each other.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  TempDir tmp_;
};

class Client {
 public:
  explicit Client(std::shared_ptr<grpc::Channel> ch)
      : stub_(provider::ProviderService::NewStub(std::move(ch))) {}

  // Init with these settings; the status of the call and the answer.
  grpc::Status Init(const std::string& location, const std::string& mode, const json& settings,
                    provider::InitResponse* resp, const std::string& pipe = "") {
    provider::Config req;
    req.set_location(location);
    req.set_analysismode(mode);
    req.set_languageserverpipe(pipe);
    // The settings travel as JSON text into the message, so a test can send a value of the wrong
    // type, such as the number 900 for ruleQueryTimeout.
    auto st = google::protobuf::util::JsonStringToMessage(settings.dump(),
                                                          req.mutable_providerspecificconfig());
    EXPECT_TRUE(st.ok()) << st.ToString();
    grpc::ClientContext ctx;
    Deadline(ctx);
    // Two kinds of failure can come back: the status tells that the call was refused, while resp
    // can report an unsuccessful Init under an OK status. Tests check both.
    return stub_->Init(&ctx, req, resp);
  }
  // Folds both kinds of failure into one string: empty means that the call went through and the
  // provider reported no error, and a failed call gives "status: " and its message.
  std::string Prepare(int64_t id, std::chrono::seconds limit = kCallLimit) {
    provider::PrepareRequest req;
    req.set_id(id);
    provider::PrepareResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + limit);
    grpc::Status st = stub_->Prepare(&ctx, req, &resp);
    if (!st.ok()) return "status: " + st.error_message();
    return resp.error();
  }
  // A failed call is recorded as a test failure here, but an error inside the answer is left for
  // the caller to check through successful().
  provider::DependencyResponse Dependencies(int64_t id) {
    provider::ServiceRequest req;
    req.set_id(id);
    provider::DependencyResponse resp;
    grpc::ClientContext ctx;
    Deadline(ctx);
    grpc::Status st = stub_->GetDependencies(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }
  provider::EvaluateResponse Evaluate(int64_t id, const std::string& condition) {
    provider::EvaluateRequest req;
    req.set_id(id);
    // The capability is fixed, so the condition text must have "referenced" as its top key.
    req.set_cap("referenced");
    req.set_conditioninfo(condition);
    provider::EvaluateResponse resp;
    grpc::ClientContext ctx;
    Deadline(ctx);
    grpc::Status st = stub_->Evaluate(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }
  grpc::Status Stop(int64_t id) {
    provider::ServiceRequest req;
    req.set_id(id);
    google::protobuf::Empty resp;
    grpc::ClientContext ctx;
    Deadline(ctx);
    return stub_->Stop(&ctx, req, &resp);
  }

 private:
  std::unique_ptr<provider::ProviderService::Stub> stub_;
};

// The settings of an Init that is expected to work; tests add or replace single keys. It also
// creates the workspace directory.
json NormalSettings(const Area& area, const std::string& name) {
  return {{"lspServerPath", FakeScript()},
          {"workspace", area.Workspace(name)},
          {"mavenSettingsFile", area.Settings()},
          {"bundles", ""}};
}

// Gives "name@version" for the dependencies listed under one build file. pom must be an absolute
// path, as it is compared with the whole file URI. When no entry matches, the result is empty and
// the callers' matchers fail.
std::vector<std::string> DepNames(const provider::DependencyResponse& resp,
                                  const std::string& pom) {
  std::vector<std::string> names;
  for (const auto& f : resp.filedep()) {
    if (f.fileuri() != "file://" + pom) continue;
    for (const auto& d : f.list().deps()) names.push_back(d.name() + "@" + d.version());
  }
  return names;
}

// Each test runs a provider of its own on a fresh port with its own area. Start has to come first,
// because InitProject uses the client it creates.
class InitE2E : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {"-port", std::to_string(jprov::e2e::FreePort())};
    args.insert(args.end(), extra.begin(), extra.end());
    // merge keeps the keys that env already has, so a variable given by the test wins over the
    // area's value for it.
    env.merge(area_.Env());
    provider_ = std::make_unique<ProviderProcess>(args, env);
    ASSERT_TRUE(provider_->WaitListening());
    client_ = std::make_unique<Client>(provider_->Channel());
  }
  // A successful Init of a copy of the single-module fixture; its id.
  int64_t InitProject(const std::string& name, json extra = json::object(),
                      provider::InitResponse* out = nullptr) {
    json settings = NormalSettings(area_, name);
    // Keys in extra replace those of the normal settings, and the others stay.
    settings.update(extra);
    provider::InitResponse resp;
    grpc::Status st = client_->Init(area_.Project("single", name), "source-only", settings, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(resp.successful()) << resp.error() << "\n" << provider_->Output();
    if (out) *out = resp;
    return resp.id();
  }

  // Declared before the provider, so it is destroyed after it: the process is killed before its
  // directories are removed.
  Area area_;
  std::unique_ptr<ProviderProcess> provider_;
  std::unique_ptr<Client> client_;
};

TEST_F(InitE2E, MavenProjectFromInitToStop) {
  Start();
  provider::InitResponse resp;
  int64_t id = InitProject("app", json::object(), &resp);
  std::string project = (area_.Path() / "app").string();
  // The builtin configuration names the project (not resolved in source-only mode).
  EXPECT_EQ(resp.builtinconfig().location(), project);
  EXPECT_EQ(resp.builtinconfig().dependencypath(), "");
  std::string ws = (area_.Path() / "ws-app").string();
  // One match means that the language server runs and was started once for this workspace.
  ASSERT_EQ(ProcessesWith(ws).size(), 1u);

  EXPECT_EQ(client_->Prepare(id), "");
  auto deps = client_->Dependencies(id);
  ASSERT_TRUE(deps.successful()) << deps.error();
  // The names are group and artifact joined by a dot. A superset is enough, as further
  // dependencies may be listed beside these two.
  EXPECT_THAT(
      DepNames(deps, project + "/pom.xml"),
      ::testing::IsSupersetOf({"junit.junit@4.13.2", "org.apache.commons.commons-lang3@3.12.0"}));

  ASSERT_TRUE(client_->Stop(id).ok());
  // The process may take a moment to disappear after Stop has answered, hence the polling.
  EXPECT_TRUE(Eventually([&] { return ProcessesWith(ws).empty(); }));
  // The id is gone with the client.
  EXPECT_THAT(client_->Prepare(id), Not(IsEmpty()));
  // This snapshot is just for the failure messages; WaitOutput looks at the live text, where a
  // line may still arrive.
  std::string out = provider_->Output();
  EXPECT_TRUE(provider_->WaitOutput("msg=\"getting maven build tool\"")) << out;
  EXPECT_TRUE(provider_->WaitOutput("msg=\"JDTLS workspace is ready, proceeding with evaluation\""))
      << out;
}

TEST_F(InitE2E, FailuresAnswerWithTheirText) {
  // No built-in analysis server where the override points, so no server at all.
  Start({}, {{"JAVA_PROVIDER_ANALYZER_HOME", (area_.Path() / "no-analyzer").string()}});
  std::string project = area_.Project("single", "app");
  // The expected texts are compared whole. In the last case the script is ls/bin/jdtls and the
  // error names ls/plugins, so the plugins directory is looked for beside the script's bin
  // directory.
  struct Case {
    std::string name;
    std::string mode;
    json settings;
    std::string err;
  } cases[] = {
      {"no language server",
       "source-only",
       {{"workspace", area_.Workspace("x")}},
       kNoLanguageServer},
      {"rule timeout a number",
       "source-only",
       {{"lspServerPath", FakeScript()}, {"ruleQueryTimeout", 900}},
       "providerSpecificConfig.ruleQueryTimeout must be a string, e.g. '15m'"},
      {"rule timeout without unit",
       "source-only",
       {{"lspServerPath", FakeScript()}, {"ruleQueryTimeout", "15"}},
       "error parsing rule timeout ruleQueryTimeout: time: missing unit in duration \"15\""},
      {"language server without launcher",
       "source-only",
       {{"lspServerPath", (area_.Path() / "ls/bin/jdtls").string()}},
       "failed to find equinox launcher - failed to read plugins directory: open " +
           (area_.Path() / "ls/plugins").string() + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    provider::InitResponse resp;
    grpc::Status st = client_->Init(project, c.mode, c.settings, &resp);
    // Bad settings are reported inside the answer, so the call itself has to succeed.
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error_message();
    EXPECT_FALSE(resp.successful()) << c.name;
    EXPECT_EQ(resp.error(), c.err) << c.name;
  }
  // A mode the host does not know is refused as a call error.
  for (std::string mode : {"Full", "quick"}) {
    provider::InitResponse resp;
    grpc::Status st = client_->Init(project, mode, NormalSettings(area_, "m"), &resp);
    // Here the call's own status carries the error, unlike the cases above, and resp is not looked
    // at.
    EXPECT_FALSE(st.ok()) << mode;
    EXPECT_EQ(st.error_message(), "invalid Analysis Mode");
  }
  // None of these started a language server.
  EXPECT_THAT(ProcessesWith(area_.Path().string() + "/ws-"), IsEmpty());
}

TEST_F(InitE2E, MissingOrEmptyCABundleBuildsNoTrustStore) {
  Start({"-log-level", "9"});
  std::ofstream(area_.Path() / "empty.pem").close();
  std::vector<int64_t> ids;
  for (std::string ca :
       {(area_.Path() / "missing.pem").string(), (area_.Path() / "empty.pem").string()}) {
    // The count of ids so far gives the names p0 and p1, so each Init gets its own project copy
    // and workspace.
    ids.push_back(InitProject("p" + std::to_string(ids.size()), {{"mavenCaFile", ca}}));
    EXPECT_TRUE(provider_->WaitOutput(
        "msg=\"no custom Maven CA bundle provided; skipping truststore build\""))
        << provider_->Output();
  }
  // A trust store would lie in the provider's TMPDIR, so an empty listing shows that neither
  // client built one.
  EXPECT_THAT(area_.TempEntries(), IsEmpty());
  // The language servers run without a trust store.
  for (const auto& p : ProcessesWith(area_.Path().string() + "/ws-p"))
    EXPECT_THAT(p, Not(HasSubstr("javax.net.ssl.trustStore")));
  for (int64_t id : ids) EXPECT_TRUE(client_->Stop(id).ok());
}

TEST_F(InitE2E, TrustStoreServesTheClientAndGoesWithIt) {
  Start();
  auto tls = jprov::e2e::MakeTLSPair(area_.Path());
  // The self-signed certificate serves as the CA bundle. Both settings are given together, so the
  // command line below must carry the options of both.
  int64_t id = InitProject("app", {{"mavenCaFile", tls.cert}, {"mavenInsecure", true}});
  auto entries = area_.TempEntries();
  ASSERT_EQ(entries.size(), 1u);
  // The rest of the directory name differs from run to run, so the real name is read from the
  // listing and used to build the path of the store.
  EXPECT_THAT(entries[0], ::testing::StartsWith("trelvane-truststore-"));
  std::string store = (area_.Path() / "tmp" / entries[0] / "truststore.jks").string();
  ASSERT_TRUE(fs::exists(store));
  auto ls = ProcessesWith((area_.Path() / "ws-app").string());
  ASSERT_EQ(ls.size(), 1u);
  // The options are matched as one string, so their order and adjacency count too. The expected
  // text stops after the password's equals sign, which leaves its value open.
  EXPECT_THAT(ls[0], HasSubstr("-Dmaven.resolver.transport=wagon "
                               "-Dmaven.wagon.http.ssl.insecure=true "
                               "-Djavax.net.ssl.trustStore=" +
                               store + " -Djavax.net.ssl.trustStorePassword="));
  std::string out = provider_->Output();
  EXPECT_TRUE(provider_->WaitOutput("msg=\"building Maven/JDTLS truststore from custom CA bundle\""))
      << out;
  EXPECT_TRUE(provider_->WaitOutput("msg=\"maven insecure setting enabled\"")) << out;
  // Maven runs of the client use it as well.
  auto deps = client_->Dependencies(id);
  EXPECT_TRUE(deps.successful()) << deps.error();

  ASSERT_TRUE(client_->Stop(id).ok());
  // No polling here: the directory must be gone by the time Stop answers, and so must the language
  // server in the next check.
  EXPECT_THAT(area_.TempEntries(), IsEmpty());
  EXPECT_TRUE(ProcessesWith((area_.Path() / "ws-app").string()).empty());
}

TEST_F(InitE2E, TwoClientsAtOnceEachStoppedAlone) {
  Start();
  // Both calls go through one client, whose stub may be used from several threads. The different
  // names keep the project copies and workspaces apart.
  auto first = std::async(std::launch::async, [&] { return InitProject("one"); });
  auto second = std::async(std::launch::async, [&] { return InitProject("two"); });
  int64_t one = first.get(), two = second.get();
  // The ids must differ, since each later call picks its client by id alone.
  ASSERT_NE(one, two);
  std::string ws_one = (area_.Path() / "ws-one").string();
  std::string ws_two = (area_.Path() / "ws-two").string();
  EXPECT_EQ(ProcessesWith(ws_one).size(), 1u);
  EXPECT_EQ(ProcessesWith(ws_two).size(), 1u);
  EXPECT_EQ(client_->Prepare(one), "");
  EXPECT_EQ(client_->Prepare(two), "");

  ASSERT_TRUE(client_->Stop(one).ok());
  EXPECT_TRUE(Eventually([&] { return ProcessesWith(ws_one).empty(); }));
  // The second client still works, on its own project.
  EXPECT_EQ(ProcessesWith(ws_two).size(), 1u);
  auto deps = client_->Dependencies(two);
  ASSERT_TRUE(deps.successful()) << deps.error();
  // A single entry, for its own pom.xml, shows that nothing of the first project got into the
  // second client's answer.
  EXPECT_EQ(deps.filedep_size(), 1);
  EXPECT_EQ(deps.filedep(0).fileuri(), "file://" + (area_.Path() / "two/pom.xml").string());

  ASSERT_TRUE(client_->Stop(two).ok());
  EXPECT_TRUE(Eventually([&] { return ProcessesWith(ws_two).empty(); }));
  // Searching for the whole area also finds servers outside the two workspaces. The provider does
  // not match, because its arguments name no path of the area and its environment is not part of
  // the command line.
  EXPECT_THAT(ProcessesWith(area_.Path().string()), IsEmpty());
}

TEST_F(InitE2E, EvaluateAReferencedConditionAfterInit) {
  Start();
  fs::path project = area_.Path() / "shop";
  // This fixture is not among the Maven ones that Area::Project copies from, so it is copied
  // directly.
  fs::copy(fs::path(SourceDir()) / "tests/fixtures/java-project", project,
           fs::copy_options::recursive);
  provider::InitResponse resp;
  grpc::Status st =
      client_->Init(project.string(), "source-only", NormalSettings(area_, "shop"), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_TRUE(resp.successful()) << resp.error();
  ASSERT_EQ(client_->Prepare(resp.id()), "");

  auto ev = client_->Evaluate(resp.id(),
                              "referenced:\n  pattern: org.apache.commons.lang3.StringUtils\n"
                              "  location: IMPORT\n");
  ASSERT_TRUE(ev.successful()) << ev.error();
  EXPECT_TRUE(ev.response().matched());
  // Each incident becomes "uri:line", for example one that ends in "/Shop.java:8". The matcher
  // below takes the two in any order but allows no third, and the hit under generated/ counts like
  // the other.
  std::vector<std::string> found;
  for (const auto& incident : ev.response().incidentcontexts())
    found.push_back(incident.fileuri() + ":" + std::to_string(incident.linenumber()));
  std::string src = "file://" + (project / "src/main/java/io/trelvane/shop").string();
  EXPECT_THAT(found, ::testing::UnorderedElementsAre(src + "/Shop.java:8",
                                                     src + "/generated/Labels.java:3"));
  EXPECT_TRUE(client_->Stop(resp.id()).ok());
}

// The JDK home is the real path of javac without its last two parts: /usr/lib/jvm/x/bin/javac
// gives /usr/lib/jvm/x. The same value goes in through the environment and is expected back in the
// language server's settings.
TEST_F(InitE2E, GradleProjectIsPreResolvedAndImportedAsGradle) {
  if (!fs::exists("/usr/bin/gradle")) GTEST_SKIP() << "Debian's gradle is not installed";
  // The installed JDK serves as Java 8 too: Debian's Gradle 4.4.1 runs on it.
  std::string jdk = fs::canonical("/usr/bin/javac").parent_path().parent_path().string();
  // The messages that the fake language server receives are read back from this file, one JSON
  // object per line. The variable is given to the provider and reaches the server through it.
  std::string record = (area_.Path() / "fake.jsonl").string();
  Start({}, {{"JAVA8_HOME", jdk},
             {"JAVA_HOME", jdk},
             {"GRADLE_USER_HOME", (area_.Path() / "gradle-home").string()},
             {"FAKE_JDTLS_RECORD", record}});
  fs::path project = area_.Path() / "gapp";
  fs::copy(fs::path(SourceDir()) / "tests/fixtures/gradle/single", project,
           fs::copy_options::recursive);
  fs::copy(fs::path(SourceDir()) / "tests/fixtures/gradle/gradlew", project / "gradlew");
  // Kept from before Init, to be compared with the file afterwards.
  std::string build_file = Slurp(project / "build.gradle");

  provider::InitResponse resp;
  grpc::Status st =
      client_->Init(project.string(), "source-only", NormalSettings(area_, "gapp"), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_TRUE(resp.successful()) << resp.error() << "\n" << provider_->Output();
  EXPECT_TRUE(provider_->WaitOutput("msg=\"getting gradle build tool\"")) << provider_->Output();
  std::string out = provider_->Output();
  EXPECT_THAT(out, Not(HasSubstr("failed to pre-resolve Gradle dependencies")));
  // Pre-resolution ran Gradle and left the project as it was.
  EXPECT_THAT(Slurp(area_.Path() / "gradlew.log"), Not(IsEmpty()));
  EXPECT_EQ(Slurp(project / "build.gradle"), build_file);

  // The language server was told to import a Gradle project.
  json gradle;
  // Parsing without exceptions turns an unreadable line into a discarded value, which is no object
  // and is skipped. If no initialize message is found, gradle stays null and reading a value from
  // it throws, which fails the test.
  std::istringstream lines(Slurp(record));
  for (std::string line; std::getline(lines, line);) {
    json msg = json::parse(line, nullptr, false);
    if (msg.is_object() && msg.value("method", "") == "initialize")
      gradle = msg["params"]["initializationOptions"]["settings"]["java"]["import"]["gradle"];
  }
  // The defaults turn a missing key into a plain mismatch, with the received settings printed.
  EXPECT_EQ(gradle.value("enabled", false), true) << gradle.dump();
  EXPECT_EQ(gradle["java"].value("home", ""), jdk);
  EXPECT_EQ(gradle["user"].value("home", ""), (area_.Path() / "gradle-home").string());

  auto deps = client_->Dependencies(resp.id());
  ASSERT_TRUE(deps.successful()) << deps.error();
  // The version is left open; the name has to match up to the "@".
  EXPECT_THAT(DepNames(deps, (project / "build.gradle").string()),
              ::testing::Contains(::testing::StartsWith("commons-cli.commons-cli@")));
  EXPECT_TRUE(client_->Stop(resp.id()).ok());
}

// A JSON-RPC peer on a Unix socket standing for a language server the engine started: it
// answers every request with a null result and records the methods it received.
class PipePeer {
 public:
  // The socket listens before the constructor returns, so a provider may connect at once: the
  // connection waits in the queue until Serve accepts it.
  explicit PipePeer(std::string path) : path_(std::move(path)) {
    // Close-on-exec keeps the provider processes that the test starts from inheriting the socket.
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_fd_, 4) != 0)
      throw std::runtime_error("cannot listen on " + path_);
    // Started in the body, when the members declared after thread_, which Serve uses, exist as
    // well.
    thread_ = std::thread([this] { Serve(); });
  }
  ~PipePeer() {
    // The flag ends the receive loop and the shutdown wakes a thread still waiting in accept, so
    // the join also returns when nobody ever connected. The descriptor is closed after the join,
    // when Serve can no longer use it.
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  std::vector<std::string> Methods() {
    std::lock_guard<std::mutex> lk(m_);
    return methods_;
  }

 private:
  // Serves one connection, until the other side closes it or the destructor sets stop_.
  void Serve() {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    jprov::testing::RawPeer peer(fd);
    while (!stop_) {
      // The short limit lets the loop look at stop_ several times a second, even when the other
      // side stays silent.
      auto msg = peer.RecvJson(std::chrono::milliseconds(200));
      if (!msg) {
        // No message can mean silence or a closed connection; only the second ends the loop.
        if (peer.WaitEof(std::chrono::milliseconds(1))) return;
        continue;
      }
      {
        // Recorded before the answer is sent, so a caller that has its answer finds the method in
        // the list. The lock is released before the send.
        std::lock_guard<std::mutex> lk(m_);
        methods_.push_back(msg->value("method", ""));
      }
      // A notification such as "exit" has no id and gets no answer, while a request such as
      // "shutdown" gets a null result.
      if (msg->contains("id") && msg->contains("method"))
        peer.SendJson({{"jsonrpc", "2.0"}, {"id", (*msg)["id"]}, {"result", nullptr}});
    }
  }

  std::string path_;
  int listen_fd_ = -1;
  // Atomic because the destructor sets it on the test's thread while Serve reads it on its own.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> methods_;
};

TEST_F(InitE2E, PipeModeNeedsNoLanguageServerAndIsReadyAtOnce) {
  Start();
  std::string sock = (area_.Path() / "ls.sock").string();
  // Must listen before Init, which is given the path of this socket.
  PipePeer peer(sock);
  provider::InitResponse resp;
  grpc::Status st = client_->Init(area_.Project("single", "app"), "source-only",
                                  {{"mavenSettingsFile", area_.Settings()}}, &resp, sock);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_TRUE(resp.successful()) << resp.error();
  // In pipe mode both fields stay empty, whereas with a language server of its own the provider
  // names the project here.
  EXPECT_EQ(resp.builtinconfig().location(), "");
  EXPECT_EQ(resp.builtinconfig().dependencypath(), "");

  auto begin = std::chrono::steady_clock::now();
  // The limit of 5 s replaces the usual 120 s, so a Prepare that waits for a handshake fails
  // quickly.
  EXPECT_EQ(client_->Prepare(resp.id(), std::chrono::seconds(5)), "");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  // No handshake went to the peer.
  EXPECT_THAT(peer.Methods(), IsEmpty());
  // The build tool of the client is in place.
  auto deps = client_->Dependencies(resp.id());
  EXPECT_TRUE(deps.successful()) << deps.error();

  ASSERT_TRUE(client_->Stop(resp.id()).ok());
  // The peer records on its own thread, perhaps after Stop has answered. Once two methods are
  // there, the next check demands this order and thereby shows that no initialize was ever sent.
  EXPECT_TRUE(Eventually([&] { return peer.Methods().size() == 2; }));
  EXPECT_THAT(peer.Methods(), ::testing::ElementsAre("shutdown", "exit"));
}

// A pipe that nobody will ever answer (a regular file, a socket whose server has gone) fails
// the Init with the dialer's error, soon, instead of holding the call and a thread for ever.
TEST_F(InitE2E, DeadPipeFailsInitWithinTheBound) {
  Start();
  std::string file = (area_.Path() / "not-a-socket").string();
  std::ofstream(file) << "x";
  std::string stale = (area_.Path() / "stale.sock").string();
  {
    // bind creates the socket file and close leaves it behind, so the path exists but nothing
    // accepts a connection there.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The copy leaves the last byte alone, which the zeroed struct keeps as the terminator.
    std::strncpy(a.sun_path, stale.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);  // its server is gone; the file stays
  }
  struct Case {
    std::string pipe, err;
  } cases[] = {
      {file, "open " + file + ": socket operation on non-socket"},
      {stale, "open " + stale + ": connection refused"},
  };
  for (const auto& c : cases) {
    provider::InitResponse resp;
    auto begin = std::chrono::steady_clock::now();
    // The position of the case in the array gives app-0 and app-1, as a project name can be copied
    // to just once.
    grpc::Status st = client_->Init(area_.Project("single", "app-" + std::to_string(&c - cases)),
                                    "source-only", json::object(), &resp, c.pipe);
    // Far below the 120 s deadline of the call, so an Init that merely ran into its deadline would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    // A pipe that cannot be opened fails the call itself, while a language server that cannot be
    // started is reported inside an OK answer.
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.error_message(), c.err);
  }
}

// A language server that is dead before its handshake makes Init fail with what it printed,
// instead of a client that answers nothing and a Prepare that waits for the whole deadline.
TEST_F(InitE2E, InitTellsWhenTheLanguageServerIsDead) {
  // The variable is passed on to the fake server, which then ends at its start.
  Start({}, {{"FAKE_JDTLS_CRASH", "start"}});
  provider::InitResponse resp;
  grpc::Status st = client_->Init(area_.Project("single", "app"), "source-only",
                                  NormalSettings(area_, "app"), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_FALSE(resp.successful());
  // The start, the exit status and the end of the text are checked one by one, so what stands
  // between them may vary.
  EXPECT_THAT(resp.error(),
              ::testing::StartsWith("language server is not running: language server did not "
                                    "answer initialize: "));
  EXPECT_THAT(resp.error(), HasSubstr("it ended with exit status 3; its last output:\n"));
  EXPECT_THAT(resp.error(), ::testing::EndsWith("\nfake-jdtls: exiting at start as told"));
  // Checked without polling, so nothing of the server may be left when Init answers.
  EXPECT_THAT(ProcessesWith((area_.Path() / "ws-app").string()), IsEmpty());
}

// The real JVM: a maximum heap below the fixed initial 1 GiB used to stop it from starting;
// a maximum it cannot read still does, and Init then says why.
TEST_F(InitE2E, SmallMaximumHeapStartsAndABadOneIsExplained) {
  Start();
  int64_t id = InitProject("small", {{"jvmMaxMem", "512m"}});
  auto ls = ProcessesWith((area_.Path() / "ws-small").string());
  ASSERT_EQ(ls.size(), 1u);
  // The initial heap has come down to the maximum: both are 512m. The blanks around each option
  // make sure that the whole argument matches.
  EXPECT_THAT(ls[0], HasSubstr(" -Xms512m "));
  EXPECT_THAT(ls[0], HasSubstr(" -Xmx512m "));
  EXPECT_EQ(client_->Prepare(id), "");
  ASSERT_TRUE(client_->Stop(id).ok());

  json settings = NormalSettings(area_, "bad");
  // The expected error shows the word as "-Xmxlots", so it reaches the JVM unchanged and the
  // message is the JVM's own, passed on in the answer.
  settings["jvmMaxMem"] = "lots";
  provider::InitResponse resp;
  grpc::Status st = client_->Init(area_.Project("single", "bad"), "source-only", settings, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_FALSE(resp.successful());
  EXPECT_THAT(resp.error(), HasSubstr("Invalid maximum heap size: -Xmxlots")) << resp.error();
}

// The orderly end on SIGTERM: both clients' language servers stopped, their trust stores
// removed, nothing left running, exit status 0, well within the bound.
TEST_F(InitE2E, SigtermStopsEveryClientAndLeavesNothing) {
  Start();
  auto tls = jprov::e2e::MakeTLSPair(area_.Path());
  auto first = std::async(std::launch::async,
                          [&] { return InitProject("one", {{"mavenCaFile", tls.cert}}); });
  auto second = std::async(std::launch::async,
                           [&] { return InitProject("two", {{"mavenCaFile", tls.cert}}); });
  // Both must be ready before the signal, as the checks expect two trust stores, two servers and
  // "clients=2" in the log.
  first.get();
  second.get();
  ASSERT_EQ(area_.TempEntries().size(), 2u);
  ASSERT_EQ(ProcessesWith(area_.Path().string() + "/ws-").size(), 2u);

  auto begin = std::chrono::steady_clock::now();
  provider_->Signal(SIGTERM);
  // The limit is longer than the 35 s bound below, so a shutdown that is just too slow fails the
  // time check instead of being killed and reported as -1.
  EXPECT_EQ(provider_->WaitExit(std::chrono::seconds(40)), 0) << provider_->Output();
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, std::chrono::seconds(35));
  EXPECT_THAT(ProcessesWith(area_.Path().string()), IsEmpty());
  EXPECT_THAT(area_.TempEntries(), IsEmpty());
  std::string out = provider_->Output();
  EXPECT_THAT(out, HasSubstr("msg=\"shutting down: no new calls; stopping every client\" clients=2"));
  EXPECT_THAT(out, HasSubstr("msg=\"shutdown complete\""));
  // The absence of this text shows that neither language server had to be killed.
  EXPECT_THAT(out, Not(HasSubstr("killing it")));
  std::cout << "shutdown with two clients took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

// A second signal does not wait for a language server that ignores "exit".
TEST_F(InitE2E, SecondSignalEndsAtOnce) {
  Start({}, {{"FAKE_JDTLS_IGNORE_EXIT", "1"}});
  auto tls = jprov::e2e::MakeTLSPair(area_.Path());
  InitProject("app", {{"mavenCaFile", tls.cert}});
  provider_->Signal(SIGTERM);
  // The first signal must be at work before the second is sent; the pause after it lets the
  // shutdown get as far as waiting for the server that will not exit.
  ASSERT_TRUE(provider_->WaitOutput("msg=\"stopping client\"")) << provider_->Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Timed from the second signal, since that is the one that must end the provider without delay.
  auto begin = std::chrono::steady_clock::now();
  provider_->Signal(SIGINT);
  // SIGINT is 2, so 130 is expected. WaitExit gives that number both for an exit with status 130
  // and for a death by the signal.
  EXPECT_EQ(provider_->WaitExit(std::chrono::seconds(10)), 128 + SIGINT) << provider_->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  EXPECT_THAT(provider_->Output(), HasSubstr("msg=\"second signal received, exiting at once\""));
  // The language server dies with the provider; the trust store is gone.
  EXPECT_TRUE(Eventually([&] { return ProcessesWith(area_.Path().string()).empty(); }));
  EXPECT_THAT(area_.TempEntries(), IsEmpty());
}

// A provider killed with SIGKILL cannot clean up: the next one with the same TMPDIR does, and
// leaves a running provider's directories alone.
TEST_F(InitE2E, LeftoversOfAKilledProviderAreRemovedByTheNext) {
  auto tls = jprov::e2e::MakeTLSPair(area_.Path());
  Start();
  InitProject("killed", {{"mavenCaFile", tls.cert}});
  // Read while the process runs; it is needed later for the directory name and for the log line
  // about the removal.
  const int killed_pid = provider_->Pid();
  auto killed_dirs = area_.TempEntries();
  ASSERT_EQ(killed_dirs.size(), 1u);
  EXPECT_THAT(killed_dirs[0],
              ::testing::StartsWith("trelvane-truststore-" + std::to_string(killed_pid) + "-"));
  provider_->Signal(SIGKILL);
  // SIGKILL is 9, which makes 137. The -1 of WaitExit would mean that its own kill had ended the
  // process, after the limit.
  EXPECT_EQ(provider_->WaitExit(std::chrono::seconds(10)), 128 + SIGKILL);
  EXPECT_TRUE(Eventually([&] { return ProcessesWith(area_.Path() / "ws-killed").empty(); }));
  // Makes sure that the leftover is still there, or the removal checked below would prove nothing.
  ASSERT_EQ(area_.TempEntries(), killed_dirs) << "nothing removed it";

  // A live provider with a trust store of its own.
  ProviderProcess live({"-port", std::to_string(jprov::e2e::FreePort())}, area_.Env());
  ASSERT_TRUE(live.WaitListening());
  Client live_client(live.Channel());
  json settings = NormalSettings(area_, "live");
  settings["mavenCaFile"] = tls.cert;
  provider::InitResponse resp;
  ASSERT_TRUE(live_client.Init(area_.Project("single", "live"), "source-only", settings, &resp).ok());
  ASSERT_TRUE(resp.successful()) << resp.error();
  // The old directory may or may not be gone at this moment. Taking its name out leaves the live
  // provider's own directories in either case, and the log line is then waited for.
  auto live_dirs = area_.TempEntries();
  live_dirs.erase(std::remove(live_dirs.begin(), live_dirs.end(), killed_dirs[0]), live_dirs.end());
  EXPECT_TRUE(live.WaitOutput("removed the trust store directory of a provider that has ended"));

  // And one more start: the live provider's directory stays.
  ProviderProcess next({"-port", std::to_string(jprov::e2e::FreePort())}, area_.Env());
  ASSERT_TRUE(next.WaitListening());
  // Equality covers both sides: the killed provider's directory is gone and the live one's is
  // still there after a further start.
  EXPECT_EQ(area_.TempEntries(), live_dirs);
  EXPECT_THAT(next.Output(), Not(HasSubstr("removed the trust store directory")));
  // The process id in the log ties the removal to the killed provider.
  EXPECT_THAT(live.Output(), HasSubstr("pid=" + std::to_string(killed_pid)));
  ASSERT_TRUE(live_client.Stop(resp.id()).ok());
}

}  // namespace
