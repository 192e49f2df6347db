// Binary mode through the built binary with nothing configured for decompiling: a war made here
// from classes compiled here and a real Debian jar is decompiled by the built-in decompiler that
// the build put beside the binary, then analysed (the real mvn offline, the fake language
// server): Init, GetDependencies, Evaluate, Stop.
#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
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
using ::testing::Not;

namespace {

// The limit applies to each call separately, because Deadline adds it to the current time for
// every context.
constexpr auto kCallLimit = std::chrono::seconds(300);

// A missing file gives an empty string instead of an error, so a HasSubstr check on it fails with
// a readable message and the test goes on.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parent directories are made on the way, so tests can plant files deep in trees that don't exist
// yet. An existing file is replaced, and the stream is closed before the function returns.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Runs a JDK tool; its output when it fails.
std::string RunProgram(const std::string& program, const std::vector<std::string>& args,
                const fs::path& dir) {
  // An empty result means success. A failure always has text, since it starts with the program's
  // name, so callers can simply compare the result with "".
  jprov::core::Command c(program, args);
  c.dir = dir.string();
  c.timeout = std::chrono::seconds(120);
  auto r = c.CombinedOutput();
  return r.Ok() ? "" : program + " failed: " + r.output;
}

// Temporary home, TMPDIR, local repository and a settings file whose only repository is
// Debian's.
class BinaryE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The provider isn't started here: tests first build archives or plant leftovers and then call
    // Start or Launch themselves.
    for (const char* d : {"home", "tmp", "repo", "ws"}) fs::create_directories(Root() / d);
    Write(Settings(), "<settings>\n  <localRepository>" + (Root() / "repo").string() +
                          "</localRepository>\n  <mirrors>\n    <mirror>\n"
                          "      <id>debian</id>\n      <mirrorOf>*</mirrorOf>\n"
                          "      <url>file:///usr/share/maven-repo</url>\n"
                          "    </mirror>\n  </mirrors>\n</settings>\n");
  }

  fs::path Root() const { return tmp_.Path(); }
  fs::path Settings() const { return Root() / "settings.xml"; }

  // shop.war: WEB-INF/classes with com.example.Shop (using commons-lang3) and a class file the
  // decompiler rejects, WEB-INF/lib with Debian's jsr305 jar and a jar holding another rejected
  // class beside a good one, web.xml and index.html.
  fs::path MakeWar(const std::string& name = "shop.war", bool with_broken_jar = false) {
    fs::path src = Root() / "src";
    Write(src / "com/example/Shop.java",
          "package com.example;\n"
          "import org.apache.commons.lang3.StringUtils;\n"
          "public class Shop {\n"
          "  public String title(String s) { return StringUtils.capitalize(s); }\n"
          "}\n");
    Write(src / "org/util/Tool.java", "package org.util;\npublic class Tool { int one() { return 1; } }\n");
    fs::path war = Root() / "war";
    // A fresh tree keeps entries of an earlier call, such as broken.jar, out of this archive.
    fs::remove_all(war);
    fs::path classes = war / "WEB-INF/classes";
    fs::create_directories(classes);
    std::string err = RunProgram("javac",
                          {"--release", "17", "-cp", "/usr/share/java/commons-lang3.jar", "-d",
                           classes.string(), (src / "com/example/Shop.java").string()},
                          Root());
    EXPECT_EQ(err, "");
    // Valid magic, nothing a class reader can use after it.
    const std::string rejected = std::string("\xCA\xFE\xBA\xBE\x00\x00\x00\x3D\xFF\xFF", 10);
    // The explicit length of 10 above is needed because the bytes contain NULs: without it the
    // string would end after the four magic bytes. The next four give version 61, the one for
    // release 17, so the version is not what gets the class rejected.
    Write(classes / "com/example/Broken.class", rejected);

    fs::path lib = war / "WEB-INF/lib";
    fs::create_directories(lib);
    fs::copy_file("/usr/share/java/jsr305.jar", lib / "jsr305.jar",
                  fs::copy_options::overwrite_existing);
    fs::path partly = Root() / "partly";
    EXPECT_EQ(RunProgram("javac", {"--release", "17", "-d", partly.string(),
                            (src / "org/util/Tool.java").string()}, Root()), "");
    Write(partly / "org/util/Bad.class", rejected);
    // With -C the tool changes into the directory first, so entry names start at "org/" as a class
    // path needs, and not at the temporary path.
    EXPECT_EQ(RunProgram("jar", {"cf", (lib / "partly.jar").string(), "-C", partly.string(), "."}, Root()),
              "");

    // Not a zip at all: no decompiler can read it.
    if (with_broken_jar) Write(lib / "broken.jar", "this is no jar\n");
    Write(war / "WEB-INF/web.xml", "<web-app/>\n");
    Write(war / "index.html", "<html></html>\n");
    // The place of the archive matters: the tests look for the generated project in "java-project"
    // in this same directory. Archives that need separate projects must go into separate
    // directories.
    fs::path out = Root() / "apps" / name;
    fs::create_directories(out.parent_path());
    EXPECT_EQ(RunProgram("jar", {"cf", out.string(), "-C", war.string(), "."}, Root()), "");
    return out;
  }

  // By default the built-in decompiler is found beside the binary, not through the environment.
  void Start(const std::string& builtin_override = "",
             std::map<std::string, std::string> extra_env = {}) {
    // The override and the environment take effect at launch, so a test that varies them has to
    // start a new provider for each case.
    provider_ = Launch(builtin_override, std::move(extra_env));
    ASSERT_TRUE(provider_->WaitListening());
    stub_ = provider::ProviderService::NewStub(provider_->Channel());
  }

  // Launch neither waits nor makes a stub, which lets a test bring up two providers side by side.
  // The caller owns the process and has to wait for it to listen before using its channel.
  std::unique_ptr<ProviderProcess> Launch(const std::string& builtin_override = "",
                                          std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {"-port", std::to_string(jprov::e2e::FreePort())};
    // emplace leaves a key alone that is already there, so a value the caller passed wins over
    // these defaults.
    env.emplace("HOME", (Root() / "home").string());
    env.emplace("TMPDIR", (Root() / "tmp").string());
    env.emplace("TRELVANE_BUILTIN_DECOMPILER", builtin_override);
    return std::make_unique<ProviderProcess>(args, env);
  }

  // This is the common base of settings. A test changes single keys with update(), and the keys it
  // doesn't name keep these values.
  json SettingsJson() const {
    return {{"lspServerPath", std::string(FAKE_JDTLS_HOME) + "/bin/jdtls"},
            {"workspace", (Root() / "ws").string()},
            {"mavenSettingsFile", Settings().string()},
            {"bundles", ""}};
  }

  provider::InitResponse Init(const std::string& location, const json& settings) {
    return InitWith(*stub_, location, settings);
  }

  // The stub is a parameter so that two providers can be driven from two threads. The method
  // changes no member of the fixture, and that has to stay so for the concurrent test.
  provider::InitResponse InitWith(provider::ProviderService::Stub& stub,
                                  const std::string& location, const json& settings) {
    provider::Config req;
    req.set_location(location);
    req.set_analysismode("full");
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(settings.dump(),
                                                            req.mutable_providerspecificconfig())
                    .ok());
    provider::InitResponse resp;
    grpc::ClientContext ctx;
    Deadline(ctx);
    // A provider that refuses the project still answers with an OK status and puts the reason into
    // the response. The check here is therefore about transport alone, and tests of failing Inits
    // can use this method too.
    grpc::Status st = stub.Init(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }

  void Deadline(grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + kCallLimit);
  }

  // Declared first, the directory object is destroyed last, after the stub and the process that
  // uses its files.
  TempDir tmp_;
  std::unique_ptr<ProviderProcess> provider_;
  std::unique_ptr<provider::ProviderService::Stub> stub_;
};

TEST_F(BinaryE2E, WarIsDecompiledByTheBuiltInDecompilerAndAnalysed) {
  const fs::path war = MakeWar();
  Start();

  provider::InitResponse init = this->Init(war.string(), SettingsJson());
  ASSERT_TRUE(init.successful()) << init.error() << "\n" << provider_->Output();
  // The project is generated beside the war, and Init reports that directory instead of the
  // archive as the location to analyse.
  const fs::path project = Root() / "apps/java-project";
  EXPECT_EQ(init.builtinconfig().location(), project.string());
  EXPECT_TRUE(provider_->WaitOutput("msg=\"using decompiler\"")) << provider_->Output();
  EXPECT_THAT(provider_->Output(), HasSubstr("kind=built-in"));

  // The classes: one decompiled, one stub that says why; the library jars in the repository
  // with their sources, the partly rejected one included.
  EXPECT_THAT(Slurp(project / "src/main/java/com/example/Shop.java"),
              HasSubstr("StringUtils.capitalize"));
  // A rejected class doesn't fail Init: it leaves a source file that carries the reason, so the
  // class remains visible in the project.
  EXPECT_THAT(Slurp(project / "src/main/java/com/example/Broken.java"),
              HasSubstr("could not be decompiled"));
  const fs::path embedded = Root() / "repo/io/trelvane/embededdep";
  EXPECT_TRUE(fs::exists(embedded / "jsr305/0.0.0-SNAPSHOT/jsr305-0.0.0-SNAPSHOT-sources.jar"));
  EXPECT_TRUE(fs::exists(embedded / "partly/0.0.0-SNAPSHOT/partly-0.0.0-SNAPSHOT-sources.jar"));
  EXPECT_THAT(Slurp(project / "pom.xml"), HasSubstr("<artifactId>partly</artifactId>"));

  provider::DependencyResponse deps;
  {
    provider::ServiceRequest dreq;
    dreq.set_id(init.id());
    grpc::ClientContext ctx;
    Deadline(ctx);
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
    Deadline(ctx);
    ASSERT_TRUE(stub_->Evaluate(&ctx, ereq, &ev).ok());
  }
  ASSERT_TRUE(ev.successful()) << ev.error();
  ASSERT_TRUE(ev.response().matched()) << provider_->Output();
  std::vector<std::string> files;
  for (const auto& i : ev.response().incidentcontexts()) files.push_back(i.fileuri());
  EXPECT_THAT(files, ::testing::ElementsAre("file://" + (project / "src/main/java/com/example/Shop.java").string()));

  provider::ServiceRequest sreq;
  sreq.set_id(init.id());
  google::protobuf::Empty empty;
  grpc::ClientContext ctx;
  Deadline(ctx);
  EXPECT_TRUE(stub_->Stop(&ctx, sreq, &empty).ok());
}

TEST_F(BinaryE2E, InitOfAnArchiveFailsAtOnceWithoutADecompilerToRun) {
  const fs::path jar = Root() / "apps/lib.jar";
  fs::create_directories(jar.parent_path());
  fs::copy_file("/usr/share/java/jsr305.jar", jar);
  // Not even the parent directory is ever created, so the path is sure to be missing.
  const std::string missing = (Root() / "nowhere/decompiler.jar").string();
  struct Case {
    const char* name;
    std::string builtin_override;
    json extra;
    std::string want;
  };
  // The same missing path arrives in two ways: through the settings, where the message also names
  // the setting at fault, and through the environment variable for the built-in jar, where the
  // message has the path alone.
  const Case cases[] = {
      {"configured jar missing", "", {{"fernFlowerPath", missing}},
       "no decompiler to run: " + missing + " (\"fernFlowerPath\") does not exist"},
      {"built-in missing", missing, json::object(),
       "no decompiler to run: " + missing + " does not exist"},
  };
  for (const auto& c : cases) {
    Start(c.builtin_override);
    json settings = SettingsJson();
    // update() overwrites or adds the keys of the case; an empty object leaves the base settings
    // as they are.
    settings.update(c.extra);
    auto began = std::chrono::steady_clock::now();
    provider::InitResponse resp = Init(jar.string(), settings);
    EXPECT_FALSE(resp.successful()) << c.name;
    EXPECT_THAT(resp.error(), HasSubstr(c.want)) << c.name;
    // Before any decompiling: only Maven's look-up of the local repository ran.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60)) << c.name;
    // A failed Init must leave no half-made project behind. The next case also depends on this, as
    // it uses the same archive directory.
    EXPECT_FALSE(fs::exists(Root() / "apps/java-project")) << c.name;
    provider_.reset();
  }
}

// The id of a process that has ended.
int EndedPid() {
  // The child ends at once and is reaped by waitpid, so its id no longer names a process, not even
  // a zombie. It uses _exit so that the copy of the test program runs no exit handlers and flushes
  // no buffers a second time.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Files and directories at any depth are matched by their own name, not by their path. The
// error_code forms keep a missing or vanishing directory from throwing: the walk ends and what was
// found so far is returned.
std::vector<std::string> EntriesStartingWith(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind(prefix, 0) == 0) out.push_back(it->path().string());
  return out;
}

TEST_F(BinaryE2E, MissingPrerequisitesFailInitAtOnceWithTheirMessages) {
  const fs::path war = MakeWar();
  // A PATH with java and nothing else.
  const fs::path java_only = Root() / "java-only";
  fs::create_directories(java_only);
  // canonical follows the chain of links, so the new link points straight at the real program.
  fs::create_symlink(fs::canonical("/usr/bin/java"), java_only / "java");
  // A Gradle project without its wrapper.
  Write(Root() / "gradle-app/build.gradle", "apply plugin: 'java'\n");
  Write(Root() / "gradle-app/src/main/java/App.java", "class App {}\n");
  const std::string missing = (Root() / "nowhere/decompiler.jar").string();
  struct Case {
    std::string name;
    std::string location;
    std::string builtin_override;
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  };
  // Each case takes away one prerequisite and leaves the others in place. The wanted texts come in
  // pairs: the first says what is missing, the second what the user can do about it.
  const Case cases[] = {
      {"no decompiler",
       war.string(),
       missing,
       {},
       {"no decompiler to run: " + missing + " does not exist",
        "set \"fernFlowerPath\" to a decompiler jar"}},
      {"no mvn",
       war.string(),
       "",
       {{"PATH", java_only.string()}},
       {"mvn: not found on PATH, needed for archives", "install Maven"}},
      {"no gradlew",
       (Root() / "gradle-app").string(),
       "",
       {},
       {"a gradle wrapper is not present in the project: " +
            (Root() / "gradle-app/gradlew").string(),
        "add the project's Gradle wrapper"}},
  };
  for (const auto& c : cases) {
    // The trace adds the case's name to each failure in this round, including those raised inside
    // Start and Init.
    SCOPED_TRACE(c.name);
    Start(c.builtin_override, c.env);
    provider::InitResponse resp = Init(c.location, SettingsJson());
    EXPECT_FALSE(resp.successful());
    for (const auto& w : c.want) EXPECT_THAT(resp.error(), HasSubstr(w));
    // Before any long work: no build tool was looked for, nothing was made.
    EXPECT_TRUE(provider_->WaitOutput("msg=\"unable to init java provider\""));
    // These absences mean something because the failure line was awaited first: by then Init is
    // over, and a line logged before it would already be in the output.
    EXPECT_THAT(provider_->Output(), Not(HasSubstr("getting maven binary build tool")));
    EXPECT_THAT(provider_->Output(), Not(HasSubstr("getting gradle build tool")));
    EXPECT_FALSE(fs::exists(Root() / "apps/java-project"));
    // The provider is ended before the next round starts another over the same home, workspace and
    // repository.
    provider_.reset();
  }
}

// Two providers prepare archives holding the same library at once, over one local repository;
// scratch that killed providers left is removed, a running one's is not, and nothing of their
// own stays behind.
TEST_F(BinaryE2E, TwoProvidersOnOneRepositoryAtOnce) {
  const fs::path first = MakeWar("first.war");
  // A second directory is needed because each provider generates "java-project" beside its
  // archive. The repository and TMPDIR stay common to both, which is where they could collide.
  fs::create_directories(Root() / "apps2");
  const fs::path second = Root() / "apps2/second.war";
  fs::copy_file(first, second);

  // The leftovers carry a process id in their names. One belongs to a process that has ended, the
  // other to this test, which is alive throughout, so the two must be treated differently.
  const std::string dead = std::to_string(EndedPid());
  const std::string self = std::to_string(::getpid());
  const fs::path stale_explode = Root() / "tmp" / ("explode-" + dead + "-old-x1");
  Write(stale_explode / "WEB-INF/web.xml", "<web-app/>\n");
  // The planted scratch sits in the directory of an artifact that isn't part of the war, so it has
  // to be found by looking through the repository and not just where the providers work.
  const fs::path version_dir = Root() / "repo/org/acme/lib/1.0";
  const fs::path stale_scratch = version_dir / ("decompile-" + dead + "-x2");
  const fs::path live_scratch = version_dir / ("decompile-" + self + "-x3");
  Write(stale_scratch / "lib-1.0.jar", "partial");
  Write(live_scratch / "lib-1.0.jar", "partial");

  // Both are launched before either is awaited, so that their startup clean-ups can overlap too.
  // The leftovers had to be planted before this point.
  auto a = Launch();
  auto b = Launch();
  ASSERT_TRUE(a->WaitListening());
  ASSERT_TRUE(b->WaitListening());
  // Cleaned before serving: the line comes before "server listening".
  EXPECT_THAT(a->Output() + b->Output(),
              HasSubstr("removed the explosion directory of a provider that has ended"));
  // Either provider may have got there first, which is why the two logs are searched together
  // above.
  EXPECT_FALSE(fs::exists(stale_explode));

  auto stub_a = provider::ProviderService::NewStub(a->Channel());
  auto stub_b = provider::ProviderService::NewStub(b->Channel());
  // Each response is written by one thread and read after both joins, so no lock is needed.
  provider::InitResponse ra, rb;
  std::thread ta([&] { ra = InitWith(*stub_a, first.string(), SettingsJson()); });
  std::thread tb([&] { rb = InitWith(*stub_b, second.string(), SettingsJson()); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra.successful()) << ra.error() << "\n" << a->Output();
  ASSERT_TRUE(rb.successful()) << rb.error() << "\n" << b->Output();
  // Each project must be complete, which shows that neither provider's work was lost to the other.
  for (const auto& war : {first, second}) {
    EXPECT_THAT(Slurp(war.parent_path() / "java-project/src/main/java/com/example/Shop.java"),
                HasSubstr("StringUtils.capitalize"));
  }
  const fs::path jsr = Root() / "repo/io/trelvane/embededdep/jsr305/0.0.0-SNAPSHOT";
  EXPECT_TRUE(fs::exists(jsr / "jsr305-0.0.0-SNAPSHOT-sources.jar"));
  EXPECT_TRUE(fs::exists(jsr / "jsr305-0.0.0-SNAPSHOT.jar"));

  // This scratch is checked after the Inits and not at startup as the explosion directory was, so
  // the test leaves open when in between it is removed.
  EXPECT_FALSE(fs::exists(stale_scratch));
  EXPECT_TRUE(fs::exists(live_scratch));
  // The list must hold the planted live directory and nothing else, so it also catches scratch
  // that these two providers made and left. Both are still running here, so they tidied up after
  // their work and not at exit.
  EXPECT_THAT(EntriesStartingWith(Root() / "repo", "decompile-"),
              ::testing::ElementsAre(live_scratch.string()));
  EXPECT_THAT(EntriesStartingWith(Root() / "tmp", "explode-"), ::testing::IsEmpty());
}

TEST_F(BinaryE2E, WarPreparationReportsItsStepsInOrder) {
  const fs::path war = MakeWar("shop.war", true);
  Start();

  struct Seen {
    std::string step, message, provider;
    int current, total;
  };
  // The mutex guards events, which the drain thread appends to while the main thread polls it.
  std::mutex mu;
  std::vector<Seen> events;
  grpc::ClientContext stream_ctx;
  // The stream is opened before Init so that the early steps can be seen. It has no deadline and
  // stays open until it is cancelled below.
  auto reader = stub_->StreamPrepareProgress(&stream_ctx, provider::PrepareProgressRequest());
  std::thread drain([&] {
    provider::ProgressEvent ev;
    // Read blocks without holding the lock, which is taken just for the append, so polling never
    // waits for the next event. Read returns false once the stream has ended, and that finishes
    // the thread.
    while (reader->Read(&ev)) {
      std::lock_guard<std::mutex> lk(mu);
      events.push_back(
          {ev.step(), ev.message(), ev.providername(), ev.filesprocessed(), ev.totalfiles()});
    }
  });

  provider::InitResponse resp = Init(war.string(), SettingsJson());
  ASSERT_TRUE(resp.successful()) << resp.error() << "\n" << provider_->Output();
  // The language server reports its workspace ready after Init has answered.
  auto seen_ready = [&] {
    // Ready means that the newest event is the import step with its count at 1.
    std::lock_guard<std::mutex> lk(mu);
    return !events.empty() && events.back().step == "import" && events.back().current == 1;
  };
  // The wait lasts at most 200 * 100 ms = 20 seconds. Running out isn't reported here but shows in
  // the checks of the import step below.
  for (int i = 0; i < 200 && !seen_ready(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Cancelling has to come before the join: the drain thread sits in Read, and nothing else here
  // would end the stream.
  stream_ctx.TryCancel();
  drain.join();

  std::lock_guard<std::mutex> lk(mu);
  ASSERT_FALSE(events.empty());
  // The order of the steps, each counted once where it first appears.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::pair<int, int>>> counts;
  for (const auto& e : events) {
    EXPECT_EQ(e.provider, "java");
    EXPECT_FALSE(e.message.empty()) << e.step;
    if (std::find(order.begin(), order.end(), e.step) == order.end()) order.push_back(e.step);
    counts[e.step].push_back({e.current, e.total});
  }
  EXPECT_THAT(order, ::testing::ElementsAre("explode", "decompile", "identify", "dependencies",
                                            "language-server", "import"));
  // Identification and decompiling interleave, but both end complete, before the dependencies.
  for (const char* step : {"decompile", "identify"}) {
    auto last = counts[step].back();
    // The total has to be above zero, since a step that ended at (0, 0) would pass the equality
    // check without having counted anything.
    EXPECT_GT(last.second, 0) << step;
    EXPECT_EQ(last.first, last.second) << step;
  }
  EXPECT_EQ(counts["identify"].back().second, 3);  // jsr305, partly and broken
  // The import ends once; a server quick enough to be ready before Init's last step leaves
  // out the start.
  EXPECT_EQ(counts["import"].back(), std::make_pair(1, 1));
  // At most two events fit: an optional start and the end at (1, 1).
  EXPECT_LE(counts["import"].size(), 2u);
  // These steps have no count of their own, so they report exactly a start (0, 1) and an end (1,
  // 1).
  for (const char* step : {"dependencies", "language-server"}) {
    EXPECT_THAT(counts[step], ::testing::ElementsAre(std::make_pair(0, 1), std::make_pair(1, 1)))
        << step;
  }
  size_t last_counted = 0, first_deps = events.size();
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].step == "decompile" || events[i].step == "identify") last_counted = i;
    if (events[i].step == "dependencies" && first_deps == events.size()) first_deps = i;
  }
  EXPECT_LT(last_counted, first_deps);
  EXPECT_EQ(events.back().step, "import");

  // The jar no decompiler can read is a binary dependency, and its failure says why.
  const fs::path broken = Root() / "repo/io/trelvane/embededdep/broken/0.0.0-SNAPSHOT";
  EXPECT_TRUE(fs::exists(broken / "broken-0.0.0-SNAPSHOT.jar"));
  EXPECT_FALSE(fs::exists(broken / "broken-0.0.0-SNAPSHOT-sources.jar"));
  EXPECT_THAT(provider_->Output(),
              ::testing::ContainsRegex("failed to decompile file [^ ]*broken.jar: exit status "
                                       "[0-9]+ - decompiler output: "));
  // It stays in the generated pom like any other library, so the project still declares it.
  EXPECT_THAT(Slurp(Root() / "apps/java-project/pom.xml"),
              HasSubstr("<artifactId>broken</artifactId>"));
}

}  // namespace
