// java-provider-client end to end: the example project analysed through a provider the client
// starts itself (with its built-in analysis server) in text and JSON forms, its dependencies
// from the real mvn offline, the failures each with its message and exit status, an interrupted
// run (the fake language server, which can be told to stall), and a running TLS provider that
// checks a bearer token.
#include <jwt.h>
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"

namespace fs = std::filesystem;
using jprov::e2e::Finished;
using jprov::e2e::ProviderProcess;
using jprov::e2e::TempDir;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// Falls back to the current directory when JPROV_BUILD_DIR is unset, so the tests also run by hand
// from the top of a build tree.
std::string ClientPath() {
  const char* b = std::getenv("JPROV_BUILD_DIR");
  return std::string(b ? b : ".") + "/src/java-provider-client";
}

std::string FakeScript() { return std::string(FAKE_JDTLS_HOME) + "/bin/jdtls"; }

fs::path SourceDir() { return JPROV_TEST_SOURCE_DIR; }

// A file that cannot be opened gives an empty string, not an error. ProcessesWith relies on this,
// as a process may exit between the listing of /proc and the read of its cmdline.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Strips spaces, tabs and carriage returns from both ends, but not newlines: the callers pass
// single lines already split by getline. "  x \r" becomes "x".
std::string Trim(std::string s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  // A string of blanks only is already empty here, so i stays 0 and substr(0) is valid.
  size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  return s.substr(i);
}

// Processes whose command line mentions needle.
std::vector<std::string> ProcessesWith(const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Process directories in /proc are named by their number, so a name with any other character,
    // such as "self" or "meminfo", is skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The arguments in cmdline are separated by NUL bytes, not spaces, so a needle is found only
    // when it lies within one argument.
    std::string cmdline = Slurp(e.path() / "cmdline");
    if (cmdline.find(needle) != std::string::npos) out.push_back(cmdline);
  }
  return out;
}

// Polls the condition every 50 ms until it holds or the limit passes. The predicate runs on the
// calling thread, so whatever it shares with another thread needs its own lock.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts, and a limit of zero still tests once.
  return pred();
}

// A copy of the example, Maven settings that serve everything from Debian's repository into a
// local repository of the area's own, and a home and temporary directory for the run.
class Area {
 public:
  // The directories come first because the settings file and the copied project go beside them.
  // "empty" stays without any file and serves as the project with no build tool in the failure
  // test.
  Area() {
    for (const char* d : {"home", "tmp", "repo", "empty"}) fs::create_directories(dir_.Path() / d);
    fs::copy(SourceDir() / "examples/library", Project(), fs::copy_options::recursive);
    // The mirror of "*" sends every repository request to the file URL, so Maven resolves without
    // a network. The stream is a temporary, so the file is flushed and closed at the end of this
    // statement, before any client reads it.
    std::ofstream(Settings()) << "<settings>\n  <localRepository>"
                              << (dir_.Path() / "repo").string()
                              << "</localRepository>\n  <mirrors><mirror><id>debian</id>"
                                 "<mirrorOf>*</mirrorOf><url>file:///usr/share/maven-repo</url>"
                                 "</mirror></mirrors>\n</settings>\n";
  }
  fs::path Path() const { return dir_.Path(); }
  // The copy and not the source tree, so whatever a run writes into the project stays inside the
  // area.
  std::string Project() const { return (dir_.Path() / "library").string(); }
  std::string Settings() const { return (dir_.Path() / "settings.xml").string(); }
  // Unlike the other paths given out here, this one points into the source tree: the rules are
  // used in place.
  std::string Rules() const { return (SourceDir() / "examples/rules.yaml").string(); }
  // What is left in the directory that Env() passes as TMPDIR. The tests expect nothing there once
  // a client has exited, so a test must put its own files elsewhere in the area.
  std::vector<std::string> TempEntries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.Path() / "tmp")) out.push_back(e.path());
    return out;
  }
  // TMPDIR lies under the area's own path, so leftover files and processes can be told from those
  // of other tests by that path.
  std::map<std::string, std::string> Env() const {
    return {{"HOME", (dir_.Path() / "home").string()}, {"TMPDIR", (dir_.Path() / "tmp").string()}};
  }

 private:
  TempDir dir_;
};

// Runs the client to its end and keeps the two output streams apart, since the tests make separate
// demands on each. The variables in env are added through extra_env, so an empty map adds nothing.
Finished RunClient(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env) {
  jprov::core::Command c(ClientPath(), args);
  for (const auto& [k, v] : env) c.extra_env.push_back(k + "=" + v);
  c.timeout = std::chrono::seconds(600);
  auto r = c.Output(jprov::core::Stderr::kCapture);
  return Finished{r.exit_code, r.output, r.err_output};
}

// The area's offline Maven settings; the provider starts its built-in analysis server.
std::vector<std::string> WithSettings(std::vector<std::string> args, const Area& area) {
  // Appended at the end, so the option follows the subcommand the caller has already put in the
  // list. args is a copy, and the caller's own list does not change.
  args.push_back("--setting");
  args.push_back("mavenSettingsFile=" + area.Settings());
  return args;
}

// The same with the fake language server, for runs that need it to misbehave.
std::vector<std::string> WithFakeServer(std::vector<std::string> args, const Area& area) {
  // Both settings end up in the list, each as its own --setting pair.
  args = WithSettings(std::move(args), area);
  args.push_back("--setting");
  args.push_back("lspServerPath=" + FakeScript());
  return args;
}

// The oracle: the places in the example's sources that each rule of examples/rules.yaml
// names, found by a plain text search ({file relative to the project, 1-based line}).
using Places = std::set<std::pair<std::string, int64_t>>;
Places Grep(const std::string& project, const std::string& pattern) {
  // A set, so several matches on one line count once: "new File(a), new File(b)" is a single
  // place. The incident counts expected by the tests are therefore counts of lines.
  Places out;
  std::regex re(pattern);
  for (const auto& e : fs::recursive_directory_iterator(project)) {
    if (e.path().extension() != ".java") continue;
    // The search goes line by line, so a leading ^ in a pattern means the start of a source line,
    // and n starts at 1 to agree with the reported line numbers.
    std::ifstream in(e.path());
    std::string line;
    for (int64_t n = 1; std::getline(in, line); ++n)
      if (std::regex_search(line, re)) out.insert({fs::relative(e.path(), project).string(), n});
  }
  return out;
}

// Uses of the constants of the enums the project declares: "Genre.NOVEL" for "enum Genre".
Places EnumConstantUses(const std::string& project) {
  std::set<std::string> enums;
  std::regex decl(R"(\benum\s+(\w+))");
  for (const auto& e : fs::recursive_directory_iterator(project)) {
    if (e.path().extension() != ".java") continue;
    // The whole text is searched at once, so "enum" and its name may stand on different lines. The
    // text must outlive the iterator, which points into it.
    std::string text = Slurp(e.path());
    for (std::sregex_iterator m(text.begin(), text.end(), decl), end; m != end; ++m)
      enums.insert((*m)[1]);
  }
  // Without this return the group in the pattern would be empty, and any capitalised name after a
  // dot, such as "x.FOO", would count as a use.
  if (enums.empty()) return {};
  std::string names;
  for (const auto& n : enums) names += (names.empty() ? "" : "|") + n;
  // Enums Genre and Shelf would give \b(Genre|Shelf)\.[A-Z][A-Z0-9_]*\b. That finds Genre.NOVEL
  // but neither Genre.valueOf nor Genre.Novel, as the name after the dot must be in capitals to
  // its end.
  return Grep(project, "\\b(" + names + ")\\.[A-Z][A-Z0-9_]*\\b");
}

// Keyed by rule ID, and the keys must stay in step with the rules file, since the tests compare
// both the count and the names. The StringUtils pattern asks for a call with its parenthesis, so
// an import line does not count. rmi-usage is the rule that must find nothing.
std::map<std::string, Places> Expected(const std::string& project) {
  return {
      {"lang3-string-utils", Grep(project, R"(StringUtils\.\w+\()")},
      {"commons-text-imports", Grep(project, R"(^import org\.apache\.commons\.text\.)")},
      {"java-io-file", Grep(project, R"(new File\()")},
      {"deprecated-api", Grep(project, R"(@Deprecated)")},
      {"printer-implementations", Grep(project, R"(implements Printer)")},
      {"enum-constant-uses", EnumConstantUses(project)},
      {"rmi-usage", {}},
  };
}

// Takes the 1-based numbers found in Places. The result is trimmed, so it can be compared with
// snippet code whatever the indentation in the source.
std::string SourceLine(const std::string& project, const std::string& file, int64_t line) {
  std::ifstream in(fs::path(project) / file);
  std::string text;
  for (int64_t n = 1; n <= line; ++n) std::getline(in, text);
  return Trim(text);
}

// True when the text has a snippet line "    > <number>  <code>" (the number right-aligned).
bool Marked(const std::string& out, int64_t line, const std::string& code) {
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l.starts_with("    > ") && Trim(l.substr(6)) == std::to_string(line) + "  " + code)
      return true;
  return false;
}

TEST(ClientE2E, AnalyzeTheExampleAsText) {
  Area area;
  auto run = RunClient(WithSettings({"analyze", area.Project(), "--rules", area.Rules(), "--mode",
                                     "source-only", "--context", "1"},
                                    area),
                       area.Env());
  ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
  auto expected = Expected(area.Project());
  size_t total = 0, matched = 0;
  for (const auto& [rule, places] : expected) {
    // Guards the oracle itself: if the example changed so that a pattern found nothing, the test
    // would stop here instead of quietly expecting "no incidents".
    ASSERT_EQ(rule == "rmi-usage", places.empty()) << rule;
    total += places.size();
    matched += places.empty() ? 0 : 1;
    // Three forms: "id: no incidents", "id: 1 incident" and "id: 3 incidents". The newline at the
    // end keeps "1 incident" from being satisfied by "1 incidents".
    std::string header = rule + ": " +
                         (places.empty() ? std::string("no incidents")
                                         : std::to_string(places.size()) +
                                               (places.size() == 1 ? " incident" : " incidents")) +
                         "\n";
    EXPECT_THAT(run.out, HasSubstr(header)) << rule;
    for (const auto& [file, line] : places) {
      EXPECT_THAT(run.out, HasSubstr("  " + file + ":" + std::to_string(line) + "\n"));
      // The snippet marks the incident's line and shows its code.
      EXPECT_TRUE(Marked(run.out, line, SourceLine(area.Project(), file, line)))
          << file << ":" << line;
    }
  }
  // The 7 is the number of entries in Expected(), the rule without matches included, so a rule
  // added to the example changes it here and in the status line below.
  EXPECT_THAT(run.out, HasSubstr("7 rules, " + std::to_string(matched) + " matched, " +
                                 std::to_string(total) + " incidents\n"));
  // Status lines go to standard error, so the standard output stays the report alone.
  EXPECT_THAT(run.err, HasSubstr("Evaluating 7 rules"));
  // Our provider, its language server and its private directory are gone.
  EXPECT_THAT(area.TempEntries(), IsEmpty());
  // Polled, as a process may take a moment to disappear. The directory check above allows no such
  // delay: it must hold as soon as the client has exited.
  EXPECT_TRUE(Eventually([&] { return ProcessesWith(area.Path().string()).empty(); }));
}

TEST(ClientE2E, AnalyzeTheExampleAsJson) {
  Area area;
  auto run = RunClient(WithSettings({"analyze", area.Project(), "--rules", area.Rules(), "-o",
                                     "json", "-q", "--mode", "source-only"},
                                    area),
                       area.Env());
  ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
  EXPECT_EQ(run.err, "");  // --quiet
  json result = json::parse(run.out);
  EXPECT_EQ(result["project"], area.Project());
  EXPECT_EQ(result["mode"], "source-only");
  auto expected = Expected(area.Project());
  // Catches a rule left out of the report, which the loop below would not notice because it walks
  // only the rules that were reported.
  ASSERT_EQ(result["rules"].size(), expected.size());
  for (const auto& rule : result["rules"]) {
    std::string id = rule["ruleID"];
    // Has to stop the test before expected[id] is used, since operator[] would add an empty entry
    // for an unknown rule.
    ASSERT_TRUE(expected.count(id)) << id;
    EXPECT_FALSE(rule.contains("error")) << rule.dump();
    EXPECT_EQ(rule["matched"], !expected[id].empty()) << id;
    Places got;
    for (const auto& inc : rule["incidents"]) {
      std::string file = inc["file"];
      int64_t line = inc["lineNumber"];
      got.insert({file, line});
      EXPECT_EQ(inc["fileURI"], "file://" + area.Project() + "/" + file);
      EXPECT_EQ(inc["codeLocation"]["startPosition"]["line"], line - 1);
      // Stays false when no snippet entry carries the incident's line number, so a missing snippet
      // fails as well as a wrong text.
      bool shown = false;
      for (const auto& l : inc["snippet"])
        if (l["line"] == line) shown = l["text"] == SourceLine(area.Project(), file, line);
      EXPECT_TRUE(shown) << inc.dump();
    }
    // Comparing whole sets finds both missing and surplus places.
    EXPECT_EQ(got, expected[id]) << id;
  }
}

TEST(ClientE2E, DependenciesOfTheExample) {
  Area area;
  auto list = RunClient(WithSettings({"deps", area.Project()}, area), area.Env());
  ASSERT_EQ(list.exit_code, 0) << list.err << list.out;
  EXPECT_THAT(list.out, HasSubstr(area.Project() + "/pom.xml\n"));
  // The newline directly after the version shows that these are direct dependencies: an indirect
  // one has "(indirect)" there, as the Hamcrest check expects.
  for (const char* dep : {"  org.apache.commons.commons-text 1.10.0\n",
                          "  org.apache.commons.commons-lang3 3.12.0\n", "  junit.junit 4.13.2\n"})
    EXPECT_THAT(list.out, HasSubstr(dep));
  // JUnit brings in Hamcrest (its name and version are those of Debian's packaging).
  EXPECT_THAT(list.out,
              ::testing::ContainsRegex("\n  org\\.hamcrest\\.[^ ]+ [^ ]+ \\(indirect\\)\n"));

  auto tree =
      RunClient(WithSettings({"deps", area.Project(), "--tree", "-o", "json"}, area), area.Env());
  ASSERT_EQ(tree.exit_code, 0) << tree.err << tree.out;
  json deps = json::parse(tree.out);
  ASSERT_EQ(deps["files"].size(), 1u);
  EXPECT_EQ(deps["files"][0]["fileURI"], "file://" + area.Project() + "/pom.xml");
  // Without this flag the loop would pass when JUnit is not listed at all.
  bool junit = false;
  for (const auto& d : deps["files"][0]["dependencies"]) {
    if (d["name"] != "junit.junit") continue;
    junit = true;
    // Must come before the access to element 0: d is const, and indexing a const json array past
    // its end is undefined.
    ASSERT_EQ(d["addedDeps"].size(), 1u) << d.dump();
    EXPECT_THAT(d["addedDeps"][0]["name"].get<std::string>(),
                ::testing::StartsWith("org.hamcrest."));
  }
  EXPECT_TRUE(junit) << tree.out;
}

TEST(ClientE2E, FailuresGiveTheirMessageAndStatus) {
  Area area;
  std::ofstream(area.Path() / "no-condition.yaml") << "- ruleID: x\n  description: nothing\n";
  // Nothing is expected to listen here. The "token in clear" case uses the same port and expects
  // status 2, not the 1 of "nothing listens", which shows that the client refuses before it tries
  // to connect.
  std::string port = std::to_string(jprov::e2e::FreePort());
  std::string cond = "referenced: {pattern: java.io.File, location: type}";
  // In this table status 2 stands for a fault in the arguments or the files they name, and status
  // 1 for a failure in dealing with the provider. The message need only be part of standard error;
  // the label just identifies a failing case.
  struct Case {
    std::string label;
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {"nothing listens",
       {"--address", "127.0.0.1:" + port, "capabilities"},
       1,
       "error: provider not reachable at 127.0.0.1:" + port + ": "},
      {"malformed address",
       {"--address", "nowhere", "capabilities"},
       2,
       "--address \"nowhere\": expected HOST:PORT (such as localhost:9000) or unix:PATH"},
      {"refused Init",
       WithSettings({"analyze", (area.Path() / "empty").string(), "--condition", cond}, area), 1,
       "error: Init refused: unable to get build tool"},
      {"bad rules file",
       {"analyze", area.Project(), "--rules", (area.Path() / "no-condition.yaml").string()},
       2,
       "error: rules file " + (area.Path() / "no-condition.yaml").string() +
           ": line 1: rule \"x\" has no condition"},
      {"missing rules file",
       {"analyze", area.Project(), "--rules", "/nonexistent.yaml"},
       2,
       "error: cannot read the rules file: open /nonexistent.yaml: no such file or directory"},
      {"no rules",
       {"analyze", area.Project()},
       2,
       "error: give --rules FILE or at least one --condition"},
      {"rules and condition",
       {"analyze", area.Project(), "--rules", area.Rules(), "--condition", cond},
       2,
       "excludes"},
      {"missing project",
       {"analyze", "/nonexistent/project", "--condition", cond},
       2,
       "error: project /nonexistent/project: no such file or directory"},
      {"bad mode", {"analyze", area.Project(), "--condition", cond, "--mode", "quick"}, 2, "quick"},
      {"bad setting",
       {"analyze", area.Project(), "--condition", cond, "--setting", "novalue"},
       2,
       "error: --setting \"novalue\": expected KEY=VALUE"},
      {"token in clear",
       {"--address", "127.0.0.1:" + port, "--token", "t", "capabilities"},
       2,
       "a token is only sent over TLS: give --tls-ca FILE (or --tls)"},
      {"capability not offered",
       {"analyze", area.Project(), "--condition", "builtin.filecontent: {pattern: x}"},
       1,
       "error: rule \"condition-1\": the provider does not offer the capability "
       "\"builtin.filecontent\" (it offers: referenced, dependency)"},
      {"unknown subcommand", {"analyse", area.Project()}, 2, "A subcommand is required"},
      {"no subcommand", {}, 2, "subcommand"},
  };
  // All cases share one area, so the single check of its temporary directory at the end covers
  // every run. Standard output must stay empty, so a script reading it never takes an error for a
  // report.
  for (const auto& c : cases) {
    auto run = RunClient(c.args, area.Env());
    EXPECT_EQ(run.exit_code, c.status) << c.label << "\n" << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.message)) << c.label;
    EXPECT_EQ(run.out, "") << c.label;
  }
  // Help is not a failure.
  auto help = RunClient({"analyze", "--help"}, area.Env());
  // Help asked for goes to standard output, unlike the usage errors above.
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out, HasSubstr("--condition"));
  // No run left a provider or a private directory behind.
  EXPECT_THAT(area.TempEntries(), IsEmpty());
}

TEST(ClientE2E, InterruptStopsEverything) {
  Area area;
  // Kept outside the area's tmp directory, which must be empty at the end.
  std::string log = (area.Path() / "provider.log").string();
  // Built by hand and not through RunClient, which returns only after the client has ended: this
  // test needs the process number while the client runs.
  jprov::core::Command c(
      ClientPath(), WithFakeServer({"--provider-log", log, "analyze", area.Project(), "--condition",
                                    "referenced: {pattern: java.io.File, location: type}", "--mode",
                                    "source-only"},
                                   area));
  for (const auto& [k, v] : area.Env()) c.extra_env.push_back(k + "=" + v);
  // The fake language server takes its time with the query, so the run is inside Evaluate.
  c.extra_env.push_back("FAKE_JDTLS_QUERY_DELAY_MS=120000");
  // The pipe is requested before Start, so that the child is started with its standard error
  // connected to it.
  auto err = c.StderrPipe();
  ASSERT_TRUE(err.Ok());
  ASSERT_FALSE(c.Start());
  // Guards text, which the reader thread appends to while this thread polls it. After the join the
  // text is read without the lock.
  std::mutex text_mutex;
  std::string text;
  // Drains the pipe all the time, as a full pipe would block the client, and ends at end of file
  // or on a read error. From here to the join no ASSERT may return early: destroying a thread that
  // is still joinable ends the whole test program.
  std::thread reader([&, s = *err] {
    char buf[1024];
    for (;;) {
      auto n = s->Read(buf, sizeof buf);
      if (!n.Ok() || *n == 0) return;
      std::lock_guard<std::mutex> lock(text_mutex);
      text.append(buf, *n);
    }
  });
  auto shown = [&](const char* what) {
    std::lock_guard<std::mutex> lock(text_mutex);
    return text.find(what) != std::string::npos;
  };
  // Init may take a while on a busy machine.
  bool evaluating = Eventually([&] { return shown("Evaluating"); }, std::chrono::seconds(300));
  // The extra second gives the query time to reach the language server after the status line has
  // appeared. If that line never came, SIGKILL is sent instead, so that the wait below still ends.
  if (evaluating) std::this_thread::sleep_for(std::chrono::seconds(1));
  ::kill(c.Pid(), evaluating ? SIGINT : SIGKILL);
  auto r = c.Wait();
  reader.join();
  // Checked only now, with the child reaped and the reader joined, so a failure can leave the test
  // without trouble.
  ASSERT_TRUE(evaluating) << text;
  // 130 is 128 plus 2, the number of SIGINT, the shell's convention for a program ended by an
  // interrupt.
  EXPECT_EQ(r.exit_code, 130) << text;
  EXPECT_THAT(text, HasSubstr("interrupted"));
  EXPECT_THAT(area.TempEntries(), IsEmpty());
  EXPECT_TRUE(Eventually([&] { return ProcessesWith(area.Path().string() + "/tmp").empty(); }));
  EXPECT_THAT(Slurp(log), HasSubstr("server listening at"));
}

// The client and the provider it starts name one version, the package's.
TEST(ClientE2E, BothProgramsPrintOneVersion) {
  auto client = RunClient({"--version"}, {});
  ASSERT_EQ(client.exit_code, 0) << client.err;
  // The provider is looked up in the directory of the client, so both come from the same build.
  std::string provider_path = fs::path(ClientPath()).parent_path() / "java-provider";
  jprov::core::Command c(provider_path, {"--version"});
  auto provider = c.Output(jprov::core::Stderr::kCapture);
  ASSERT_EQ(provider.exit_code, 0) << provider.err_output;
  // regex_match covers the whole output, so nothing may surround the version line.
  // "java-provider-client 1.2.3" puts 1.2.3 into m[1], and the provider must then print
  // "java-provider 1.2.3". The match points into client.out, which has to stay alive.
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(client.out, m, std::regex("java-provider-client (\\d+\\.\\d+\\.\\d+)\n")))
      << client.out;
  EXPECT_EQ(provider.output, "java-provider " + m[1].str() + "\n");
}

// Builds an HS256 token signed with the secret, carrying an issuer and a subject but no expiry.
// Tokens made from different secrets differ in the signature alone, which the wrong-token case
// uses.
std::string Token(const std::string& secret) {
  jwt_t* j = nullptr;
  jwt_new(&j);
  jwt_set_alg(j, JWT_ALG_HS256, reinterpret_cast<const unsigned char*>(secret.data()),
              static_cast<int>(secret.size()));
  jwt_add_grant(j, "iss", "engine");
  jwt_add_grant(j, "sub", "client-test");
  // The encoded string belongs to the caller and is released separately from the token object. A
  // null result gives an empty token, and free accepts null.
  char* s = jwt_encode_str(j);
  std::string out = s ? s : "";
  free(s);
  jwt_free(j);
  return out;
}

TEST(ClientE2E, RunningTlsProviderWithToken) {
  Area area;
  const std::string secret = "client-e2e-secret";
  auto tls = jprov::e2e::MakeTLSPair(area.Path());
  // Started by the test and not by a client, so it keeps running across all the client runs below.
  // The final process check therefore looks only for the workspace path, not for the whole area.
  ProviderProcess provider({"-port", std::to_string(jprov::e2e::FreePort()), "-certFile", tls.cert,
                            "-keyFile", tls.key, "-secretKey", secret},
                           area.Env());
  ASSERT_TRUE(provider.WaitListening()) << provider.Output();
  std::string good = Token(secret);
  std::vector<std::string> conn = {
      "--address",         "127.0.0.1:" + std::to_string(provider.Port()),
      "--tls-ca",          tls.cert,
      "--tls-server-name", "localhost"};
  // Puts the connection options before the subcommand and works on a copy, so each run starts from
  // the same conn.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = conn;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };

  auto caps = RunClient(with({"--token", good, "capabilities", "-o", "json"}), area.Env());
  ASSERT_EQ(caps.exit_code, 0) << caps.err;
  EXPECT_EQ(json::parse(caps.out)["capabilities"], json({"referenced", "dependency"}));

  // The token may come from the environment instead of the command line.
  auto env = area.Env();
  // Set in a local copy only. The failure cases below call area.Env() again, so the "no token"
  // case really runs without one.
  env["JAVA_PROVIDER_TOKEN"] = good;
  auto analyze = RunClient(
      with(WithSettings({"analyze", area.Project(), "--mode", "source-only", "--condition",
                         "referenced: {pattern: java.io.File, location: constructor_call}",
                         "--setting", "workspace=" + (area.Path() / "ws").string()},
                        area)),
      env);
  ASSERT_EQ(analyze.exit_code, 0) << analyze.err;
  auto places = Grep(area.Project(), R"(new File\()");
  // Must hold before begin() is dereferenced, and the expected text below is written for exactly
  // one incident.
  ASSERT_EQ(places.size(), 1u);
  EXPECT_THAT(analyze.out, HasSubstr("condition-1: 1 incident\n  " + places.begin()->first + ":" +
                                     std::to_string(places.begin()->second) + "\n"));

  // No status field as in the other failure table: each of these fails in dealing with the
  // provider, so each must exit with 1.
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"no token", with({"capabilities"}),
       "error: Capabilities failed: unauthorized (the provider checks a bearer token: give a "
       "valid --token)"},
      {"wrong token", with({"--token", Token("another secret"), "capabilities"}),
       "error: Capabilities failed: token signature is invalid: signature is invalid"},
      {"plain text to a TLS port",
       {"--address", "127.0.0.1:" + std::to_string(provider.Port()), "capabilities"},
       "error: provider not reachable at 127.0.0.1:" + std::to_string(provider.Port())},
  };
  for (const auto& c : cases) {
    auto run = RunClient(c.args, area.Env());
    EXPECT_EQ(run.exit_code, 1) << c.label;
    EXPECT_THAT(run.err, HasSubstr(c.message)) << c.label;
  }
  // Covers both ways of passing the token, the command line for caps and the environment for
  // analyze, and also what the provider itself has printed.
  for (const auto& text : {caps.out, caps.err, analyze.out, analyze.err, provider.Output()})
    EXPECT_EQ(text.find(good), std::string::npos) << "the token was shown";
  // The client stopped its provider client: the language server is gone.
  EXPECT_TRUE(Eventually([&] { return ProcessesWith((area.Path() / "ws").string()).empty(); }));
}

}  // namespace
