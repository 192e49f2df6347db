// java-provider-client: a command-line client of the Java provider. It talks to a running
// provider (--address) or starts one of its own, and runs a whole analysis or a dependency
// listing with it.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <map>
#include <string>

#include "client/channel.h"
#include "client/commands.h"
#include "client/interrupt.h"
#include "client/options.h"

using namespace jprov::client;

// Binds the options to plain records, parses, checks what the parser alone cannot, and returns the
// exit status of the chosen subcommand. The subcommand functions run only after the whole command
// line has been accepted.
int main(int argc, char** argv) {
  CLI::App app{
      "Client of the Java provider: lists its capabilities, analyses a Java project with rules, "
      "lists a project's dependencies. Without --address it starts the java-provider program "
      "installed beside it and stops it at the end.",
      "java-provider-client"};
  // Exactly one subcommand must be given. The dispatch at the end relies on this: when neither of
  // the first two was parsed, it can only be deps.
  app.require_subcommand(1);
  app.set_version_flag("--version", "java-provider-client " JPROV_VERSION,
                       "print the version and exit");
  app.fallthrough();  // the connection options may also follow the subcommand

  // The parser keeps references to these fields and writes to them during parse, so the records
  // must live until then. A field whose option is absent keeps its initial value from options.h,
  // which is thus the real default.
  ConnectOptions conn;
  app.add_option("--address", conn.address,
                 "a running provider: HOST:PORT or unix:PATH (default: start one of our own)");
  app.add_flag("--tls", conn.tls, "use TLS, trusting the system's certificate authorities");
  app.add_option("--tls-ca", conn.tls_ca,
                 "use TLS, trusting the certificate authorities in this PEM file")
      ->check(CLI::ExistingFile);
  app.add_option("--tls-server-name", conn.tls_server_name,
                 "the name the provider's certificate is checked against (default: the host)");
  // The environment variable is read only when the option is not on the command line, so an
  // explicit --token wins. It also lets users keep the token out of the process list.
  app.add_option("--token", conn.token,
                 "bearer token (JWT) for a provider that checks one; needs TLS")
      ->envname("JAVA_PROVIDER_TOKEN");
  app.add_option("--provider-log", conn.provider_log,
                 "write the log of the provider we start to this file (default: discarded)");
  app.add_option("--provider-log-level", conn.provider_log_level,
                 "log level of the provider we start (0 to 6)")
      ->check(CLI::Range(0, 6));
  app.add_option("--connect-timeout", conn.connect_timeout_s,
                 "seconds to wait for the provider's first answer")
      ->check(CLI::PositiveNumber);
  app.add_flag("-q,--quiet", conn.quiet, "no status lines on standard error");

  // The transformer replaces the word by its enum value and rejects other words, so the three
  // --output options accept the same names. A new format needs an entry here as well as in
  // OutputFormat.
  const std::map<std::string, OutputFormat> formats = {
      {"text", OutputFormat::kText}, {"json", OutputFormat::kJson}, {"yaml", OutputFormat::kYaml}};
  // Shared by analyze and deps, whose defaults differ: full for the first, source-only for the
  // second.
  const auto modes = CLI::IsMember({"full", "source-only"});

  OutputFormat caps_output = OutputFormat::kText;
  auto* caps = app.add_subcommand("capabilities", "list the provider's capabilities");
  caps->add_option("-o,--output", caps_output, "text, json or yaml")
      ->transform(CLI::CheckedTransformer(formats));

  AnalyzeOptions analyze;
  auto* an = app.add_subcommand(
      "analyze", "analyse a project: Init, Prepare, Evaluate of each rule, Stop; print incidents");
  an->add_option("project", analyze.project, "the project directory or archive")->required();
  auto* cond = an->add_option("-c,--condition", analyze.conditions,
                              "a condition as YAML, such as "
                              "'referenced: {pattern: java.io.File, location: type}' "
                              "(repeatable)");
  auto* rules = an->add_option("-r,--rules", analyze.rules_file,
                               "YAML file with a list of {ruleID, condition}");
  // Conditions come either from the command line or from a file; giving both is a usage error.
  // Giving neither passes the parser, as no option here is required.
  cond->excludes(rules);
  rules->excludes(cond);
  an->add_option("--mode", analyze.mode, "full or source-only")->check(modes);
  an->add_option("-s,--setting", analyze.settings,
                 "provider setting KEY=VALUE sent with Init, VALUE read as YAML (repeatable)");
  an->add_option("-o,--output", analyze.output, "text, json or yaml")
      ->transform(CLI::CheckedTransformer(formats));
  an->add_option("--context", analyze.context_lines, "lines of code shown around an incident")
      ->check(CLI::Range(0, 10));

  DepsOptions deps;
  auto* dp = app.add_subcommand("deps", "list a project's dependencies");
  dp->add_option("project", deps.project, "the project directory or archive")->required();
  dp->add_flag("--tree", deps.tree, "the dependency tree instead of the flat list");
  dp->add_option("--mode", deps.mode, "full or source-only")->check(modes);
  dp->add_option("-s,--setting", deps.settings,
                 "provider setting KEY=VALUE sent with Init (repeatable)");
  dp->add_option("-o,--output", deps.output, "text, json or yaml")
      ->transform(CLI::CheckedTransformer(formats));

  try {
    app.parse(argc, argv);
    // An empty address means that a provider of our own is started, so there is nothing to check.
    // The errors are thrown as the parser's own type, so they are printed and turned into a status
    // by the same handler as a mistyped option.
    if (!conn.address.empty())
      if (auto err = CheckAddress(conn.address)) throw CLI::ValidationError(err.Message());
    if (auto err = CheckSecurity(conn)) throw CLI::ValidationError(err.Message());
  } catch (const CLI::ParseError& e) {
    // Help and version requests also arrive as exceptions, with code 0, and must count as success.
    // The library's various non-zero codes all become kExitUsage, so scripts can tell a bad
    // command line from a failed call.
    int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }

  // Before any thread starts: signals are then handled by the watcher alone.
  InterruptWatcher watcher;
  // The status is computed before the watcher is destroyed, so signals are still handled during
  // the subcommand's whole run, its clean-up included.
  if (caps->parsed()) return RunCapabilities(conn, caps_output);
  if (an->parsed()) return RunAnalyze(conn, analyze);
  return RunDeps(conn, deps);
}
