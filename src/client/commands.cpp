/*
 * Carries out the client's commands, from parsed options to printed result and exit status. Each
 * opens a Target, which connects to the provider at --address or starts a local one, and makes its
 * calls through the Target's Session. Analysis and dependency listing check their local input
 * first, then ask for the capabilities, initialise the project and hold a ClientScope, so that
 * later returns stop the client; analysis also prepares and evaluates its rules. Results go to
 * standard output, errors to standard error. The locals rely on reverse destruction: the
 * ClientScope must go before the Target whose session it uses.
 */
#include "client/commands.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>

#include "client/channel.h"
#include "client/interrupt.h"
#include "client/local_provider.h"
#include "client/progress_view.h"
#include "client/report.h"
#include "client/rules.h"
#include "client/session.h"

namespace jprov::client {

using core::Error;
using core::Result;
using nlohmann::json;

namespace {

constexpr int64_t kMaxShownLines = 5;

void PrintError(const std::string& text) { std::fprintf(stderr, "error: %s\n", text.c_str()); }

int Usage(const Error& err) {
  PrintError(err.Message());
  return kExitUsage;
}

// The provider of this run: one at --address, or one of our own.
class Target {
 public:
  // address is what the channel connects to, shown is the name handed to the Session. If the
  // channel cannot be made, dropping t also drops the provider just started.
  static Result<std::unique_ptr<Target>> Open(const ConnectOptions& conn, ProgressView& view) {
    std::unique_ptr<Target> t(new Target());
    std::string address = conn.address;
    std::string shown = conn.address;
    if (address.empty()) {
      auto binary = ProviderNextToUs();
      if (!binary.Ok()) return binary.Error();
      view.Status("Starting " + *binary);
      LocalProvider::Options lo;
      lo.binary = *binary;
      lo.log_file = conn.provider_log;
      lo.log_level = conn.provider_log_level;
      auto local = LocalProvider::Start(lo);
      if (!local.Ok()) return Error::Wrap(local.Error(), "cannot start the provider");
      t->local_ = std::move(local).Value();
      address = t->local_->Address();
      shown = "our own provider (" + address + ")";
    }
    auto channel = MakeChannel(address, conn);
    if (!channel.Ok()) return channel.Error();
    t->session_ = std::make_unique<Session>(*channel, shown);
    return t;
  }

  Session& GetSession() { return *session_; }
  // Null when the provider was given with --address; callers use this to tell the two cases apart.
  LocalProvider* Local() { return local_.get(); }

  // The error's text, with the last lines of our provider's log when it has ended.
  std::string Explain(const Error& err) const {
    std::string text = err.Message();
    if (local_ && local_->Ended()) {
      std::string tail = local_->LogTail(15);
      text += "\nthe provider has ended" +
              (tail.empty() ? std::string() : "; its last log lines:\n" + tail);
    }
    return text;
  }

 private:
  // Private, so that a Target comes only from Open and a caller's Target has its session_ set;
  // GetSession relies on that.
  Target() = default;
  // The channel goes before our provider does.
  std::unique_ptr<LocalProvider> local_;
  // Members are destroyed in reverse order of declaration, so this one has to stay below local_.
  std::unique_ptr<Session> session_;
};

// An interrupt can surface as a failed call, so the error is printed either way but the status
// reports the interruption.
int Failed(const Target& target, const Error& err) {
  PrintError(target.Explain(err));
  return Interrupted() ? kExitInterrupted : kExitCallFailed;
}

// An initialised provider client, stopped when it goes.
class ClientScope {
 public:
  ClientScope(Session& s, int64_t id) : session_(s), id_(id) {}
  ~ClientScope() { (void)Stop(); }
  // Only the first call reaches the provider. stopped_ is set before the request, so the
  // destructor does not repeat a Stop that failed. Call it directly where the error matters, since
  // the destructor discards it.
  Error Stop() {
    if (stopped_) return Error();
    stopped_ = true;
    return session_.Stop(id_);
  }

 private:
  Session& session_;
  int64_t id_;
  bool stopped_ = false;
};

// The project as the provider should see it: an absolute path, unless it is a URI (mvn://).
std::string ProjectLocation(const std::string& project) {
  if (project.find("://") != std::string::npos) return project;
  std::error_code ec;
  // The path is made absolute and normalised as text, without resolving links: "app/../lib/" in
  // /work becomes "/work/lib/", and the loop below drops the last slash but keeps a lone "/". If
  // there is no absolute form, project is returned as typed.
  auto abs = std::filesystem::absolute(project, ec).lexically_normal().string();
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  return ec ? project : abs;
}

// A local project that is missing is a usage error, found before anything starts. With
// --address the path is the provider's to judge.
Error CheckProject(const ConnectOptions& conn, const std::string& location) {
  if (!conn.address.empty() || location.find("://") != std::string::npos) return Error();
  std::error_code ec;
  if (!std::filesystem::exists(location, ec))
    return Error::New("project " + location + ": no such file or directory");
  return Error();
}

bool Terminal() { return ::isatty(STDERR_FILENO) == 1; }

// Reports the first rule that cannot be served, not all of them. The set serves the lookup; the
// message lists the capabilities in the provider's order.
Error CheckCapabilities(const std::vector<Rule>& rules, const std::vector<std::string>& offered) {
  std::set<std::string> caps(offered.begin(), offered.end());
  for (const auto& r : rules) {
    if (caps.count(r.capability)) continue;
    std::string list;
    for (const auto& c : offered) list += (list.empty() ? "" : ", ") + c;
    return Error::New("rule \"" + r.rule_id + "\": the provider does not offer the capability \"" +
                      r.capability + "\" (it offers: " + (list.empty() ? "none" : list) + ")");
  }
  return Error();
}

// text is ready-made by the caller and used for kText only; other formats render value. A failed
// rendering writes nothing to standard output.
int Print(const json& value, OutputFormat format, const std::string& text) {
  if (format == OutputFormat::kText) {
    std::cout << text << std::flush;
    return kExitOk;
  }
  auto out = Render(value, format);
  if (!out.Ok()) {
    PrintError(out.Error().Message());
    return kExitCallFailed;
  }
  std::cout << *out << std::flush;
  return kExitOk;
}

}  // namespace

int RunCapabilities(const ConnectOptions& conn, OutputFormat output) {
  ProgressView view(stderr, Terminal(), conn.quiet);
  auto target = Target::Open(conn, view);
  if (!target.Ok()) {
    PrintError(target.Error().Message());
    return Interrupted() ? kExitInterrupted : kExitCallFailed;
  }
  auto caps = (*target)->GetSession().Capabilities(std::chrono::seconds(conn.connect_timeout_s));
  if (!caps.Ok()) return Failed(**target, caps.Error());
  std::string text;
  for (const auto& c : *caps) text += c + "\n";
  return Print(json{{"capabilities", *caps}}, output, text);
}

int RunAnalyze(const ConnectOptions& conn, const AnalyzeOptions& opts) {
  // Everything the command line names is checked before a provider starts.
  std::vector<Rule> rules;
  if (!opts.rules_file.empty()) {
    auto loaded = LoadRulesFile(opts.rules_file);
    if (!loaded.Ok()) return Usage(loaded.Error());
    rules = std::move(loaded).Value();
  }
  // These rules follow those of the file and are numbered from 1, so the first --condition becomes
  // "condition-1".
  for (size_t i = 0; i < opts.conditions.size(); ++i) {
    auto rule = RuleFromCondition(opts.conditions[i], "condition-" + std::to_string(i + 1));
    if (!rule.Ok()) return Usage(rule.Error());
    rules.push_back(std::move(rule).Value());
  }
  if (rules.empty()) return Usage(Error::New("give --rules FILE or at least one --condition"));
  auto settings = ParseSettings(opts.settings);
  if (!settings.Ok()) return Usage(settings.Error());
  std::string location = ProjectLocation(opts.project);
  if (Error err = CheckProject(conn, location)) return Usage(err);

  ProgressView view(stderr, Terminal(), conn.quiet);
  auto opened = Target::Open(conn, view);
  if (!opened.Ok()) {
    PrintError(opened.Error().Message());
    return Interrupted() ? kExitInterrupted : kExitCallFailed;
  }
  Target& target = **opened;
  Session& session = target.GetSession();
  // The first call on the new channel, which is why it takes the connect timeout.
  auto caps = session.Capabilities(std::chrono::seconds(conn.connect_timeout_s));
  if (!caps.Ok()) return Failed(target, caps.Error());
  // Tested before Init, so a rule that cannot be served costs no project initialisation.
  if (Error err = CheckCapabilities(rules, *caps)) return Failed(target, err);

  // Our own provider keeps the language server's workspace in its private directory.
  if (target.Local() && !settings->contains("workspace"))
    (*settings)["workspace"] = target.Local()->Dir() + "/workspace";

  view.Status("Initialising " + location + " (" + opts.mode + ")");
  auto init = session.Init(location, opts.mode, *settings);
  if (!init.Ok()) return Failed(target, init.Error());
  // From here on, every return stops the client.
  ClientScope client(session, init->id);
  // The provider may name another location than the one sent; incidents are then converted against
  // that one.
  std::string shown_root = init->location.empty() ? location : init->location;

  view.Status("Preparing");
  // All conditions go to Prepare at once, in rule order; the loop below sends the same pairs to
  // Evaluate one by one.
  std::vector<std::pair<std::string, std::string>> conditions;
  for (const auto& r : rules) conditions.emplace_back(r.capability, r.condition);
  Error prepared = session.Prepare(init->id, conditions,
                                   [&](const ::provider::ProgressEvent& ev) { view.Event(ev); });
  // Ends the progress display on success and failure alike, before an error is printed.
  view.Finish();
  if (prepared) return Failed(target, prepared);

  view.Status("Evaluating " + std::to_string(rules.size()) +
              (rules.size() == 1 ? " rule" : " rules"));
  json result = {{"project", location}, {"mode", opts.mode}, {"rules", json::array()}};
  bool any_failed = false;
  for (const auto& rule : rules) {
    // The rules answered so far are not printed: the interrupt test after Stop returns first.
    if (Interrupted()) break;
    json entry = {{"ruleID", rule.rule_id}, {"capability", rule.capability}};
    if (!rule.description.empty()) entry["description"] = rule.description;
    auto answer = session.Evaluate(init->id, rule.capability, rule.condition);
    // A failing rule does not end the run. Its entry gets "error" in place of "matched" and
    // "incidents", and the exit status turns to kExitCallFailed once the report is out.
    if (!answer.Ok()) {
      any_failed = true;
      entry["error"] = target.Explain(answer.Error());
      result["rules"].push_back(std::move(entry));
      continue;
    }
    json incidents = json::array();
    for (const auto& inc : answer->incidentcontexts()) {
      json item = IncidentToJson(inc, shown_root);
      if (inc.has_codelocation()) {
        auto snip = session.CodeSnip(inc.fileuri(), inc.codelocation());
        if (snip.Ok()) {
          json lines = json::array();
          // Positions count lines from 0, the report from 1. A start of 9 and an end of 79 give 10
          // and 80, and the limit then cuts last to 10 + 5 - 1 = 14.
          int64_t first = static_cast<int64_t>(inc.codelocation().startposition().line()) + 1;
          int64_t last = static_cast<int64_t>(inc.codelocation().endposition().line()) + 1;
          // A declaration may span a whole class: its first lines stand for it.
          last = std::min(last, first + kMaxShownLines - 1);
          for (auto& l : SnippetLines(*snip, first, last, opts.context_lines))
            lines.push_back({{"line", l.number}, {"text", l.text}});
          item["snippet"] = std::move(lines);
        } else {
          // A missing snippet is noted on the incident only; the rule still counts as answered.
          item["snippetError"] = snip.Error().Message();
        }
      }
      incidents.push_back(std::move(item));
    }
    // Orders by file, then line. Missing values sort first, as "" and 0, and the stable sort keeps
    // the provider's order for incidents on the same line.
    std::stable_sort(incidents.begin(), incidents.end(), [](const json& a, const json& b) {
      auto fa = a.value("file", ""), fb = b.value("file", "");
      if (fa != fb) return fa < fb;
      return a.value("lineNumber", int64_t{0}) < b.value("lineNumber", int64_t{0});
    });
    entry["matched"] = answer->matched();
    entry["incidents"] = std::move(incidents);
    result["rules"].push_back(std::move(entry));
  }
  // Stopped explicitly so that a failure is seen. It affects the exit status, but the report is
  // still printed. After an interrupt the error is dropped, as the interruption is what gets
  // reported.
  if (Error err = client.Stop(); err && !Interrupted()) {
    PrintError(target.Explain(err));
    any_failed = true;
  }
  if (Interrupted()) {
    PrintError("interrupted");
    return kExitInterrupted;
  }
  // A failure to print takes precedence over the status of the rules.
  if (int status = Print(result, opts.output, AnalysisText(result)); status != kExitOk)
    return status;
  return any_failed ? kExitCallFailed : kExitOk;
}

int RunDeps(const ConnectOptions& conn, const DepsOptions& opts) {
  auto settings = ParseSettings(opts.settings);
  if (!settings.Ok()) return Usage(settings.Error());
  std::string location = ProjectLocation(opts.project);
  if (Error err = CheckProject(conn, location)) return Usage(err);

  ProgressView view(stderr, Terminal(), conn.quiet);
  auto opened = Target::Open(conn, view);
  if (!opened.Ok()) {
    PrintError(opened.Error().Message());
    return Interrupted() ? kExitInterrupted : kExitCallFailed;
  }
  Target& target = **opened;
  Session& session = target.GetSession();
  // The list itself is not used here; the call makes sure that the provider answers before Init is
  // sent.
  auto caps = session.Capabilities(std::chrono::seconds(conn.connect_timeout_s));
  if (!caps.Ok()) return Failed(target, caps.Error());
  if (target.Local() && !settings->contains("workspace"))
    (*settings)["workspace"] = target.Local()->Dir() + "/workspace";

  view.Status("Initialising " + location + " (" + opts.mode + ")");
  auto init = session.Init(location, opts.mode, *settings);
  if (!init.Ok()) return Failed(target, init.Error());
  ClientScope client(session, init->id);

  view.Status(opts.tree ? "Listing the dependency tree" : "Listing the dependencies");
  json deps;
  if (opts.tree) {
    auto tree = session.DependencyTree(init->id);
    if (!tree.Ok()) return Failed(target, tree.Error());
    deps = DependencyTreeToJson(*tree);
  } else {
    auto list = session.Dependencies(init->id);
    if (!list.Ok()) return Failed(target, list.Error());
    deps = DependenciesToJson(*list);
  }
  // Unlike in RunAnalyze, a failed stop ends the command without printing the listing.
  if (Error err = client.Stop()) return Failed(target, err);
  // The text form is made from the JSON, so the flat list and the tree share this one path.
  return Print(deps, opts.output, DependenciesText(deps));
}

}  // namespace jprov::client
