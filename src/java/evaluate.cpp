// Evaluation of "referenced" conditions: the rule-entry query to the language server, the path
// scope searched beside it, and the conversion of the answer into incidents.
#include <memory>
#include <thread>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/chan.h"
#include "core/duration.h"
#include "dependency/labels/labeler.h"
#include "records/scope.h"
#include "java/evaluate.h"
#include "java/incidents.h"
#include "java/provider.h"
#include "java/service_client.h"
#include "jsonrpc2/errors.h"
#include "jsonrpc2/json.h"
#include "jsonrpc2/stream.h"
#include "search/file_search.h"
#include "search/path_normalize.h"

namespace jprov::java {

using core::Error;
using nlohmann::json;
namespace protocol = lsp::protocol;

namespace {

constexpr const char* kRuleEntryCommand = "io.trelvane.brisal.ruleEntry";
constexpr const char* kClosedText =
    "connection to the language server is closed, language server is not running";

struct FileSearchResult {
  std::unordered_set<std::string> file_map;  // normalised paths
  Error err;
};

// A language server that has gone away: a write on the closed pipe, or the connection's reader
// having met the end of the server's output (the server died, so no answer can come).
bool ConnectionGone(const Error& err) {
  return jsonrpc2::IsRPCClosed(err) || core::Is(err, jsonrpc2::ErrClientClosing()) ||
         core::Is(err, jsonrpc2::ErrEOF()) || core::Is(err, jsonrpc2::ErrUnexpectedEOF());
}

// Used for log lines only. "annotated" is left out when both its pattern and its elements are
// empty, the same test that decides on "annotationQuery" in GetAllSymbols.
json ConditionJson(const JavaCondition& c) {
  json ref = {{"pattern", c.referenced.pattern},
              {"location", c.referenced.location},
              {"filepaths", c.referenced.filepaths}};
  if (!c.referenced.annotated.pattern.empty() || !c.referenced.annotated.elements.empty())
    ref["annotated"] = c.referenced.annotated;
  return json{{"referenced", ref}};
}

}  // namespace

core::Clock::duration RuleQueryLimit(core::Clock::duration configured, std::string_view pattern) {
  // A zero or negative setting counts as not set. Only the end of the pattern is looked at after
  // that: "a.b.C*" gets 600 s, "a.*.C" gets 300 s.
  if (configured > core::Clock::duration::zero()) return configured;
  if (pattern.ends_with("*") || pattern.ends_with("*)")) return std::chrono::seconds(600);
  return std::chrono::seconds(300);
}

std::vector<std::string> ConditionFilepaths(const std::vector<std::string>& filepaths) {
  std::vector<std::string> pieces;
  // front() on an empty vector is undefined, so an empty list returns before it.
  if (filepaths.empty()) return pieces;
  std::string_view first = filepaths.front();
  for (size_t from = 0;;) {
    size_t at = first.find(' ', from);
    // With no further blank, substr takes the rest as the last piece. "a  b" (two blanks) gives
    // "a", "", "b", and an empty first entry gives one empty piece.
    pieces.emplace_back(first.substr(from, at == std::string_view::npos ? at : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  return pieces;
}

core::Result<provider::ProviderEvaluateResponse> JavaServiceClient::Evaluate(
    const core::Context& ctx, const std::string& cap, const std::string& condition_info) {
  return EvaluateCondition(ctx, cap, condition_info, false);
}

core::Result<provider::ProviderEvaluateResponse> JavaServiceClient::EvaluateDeferred(
    const core::Context& ctx, const std::string& cap, const std::string& condition_info) {
  return EvaluateCondition(ctx, cap, condition_info, true);
}

// Parses the same text twice, once for the query and once for the rule context, fetches the
// symbols, then either converts them now or hands back a source that builds incidents later. In
// both modes an answer without incidents leaves matched unset.
core::Result<provider::ProviderEvaluateResponse> JavaServiceClient::EvaluateCondition(
    const core::Context& ctx, const std::string& cap, const std::string& condition_info,
    bool deferred) {
  auto cond = ParseJavaCondition(condition_info);
  if (!cond.Ok()) return Error::Wrap(cond.Error(), "unable to get query info");
  // Split before anything else reads the list, so the file search and the log lines see the
  // separate pieces.
  cond->referenced.filepaths = ConditionFilepaths(cond->referenced.filepaths);
  auto cond_ctx = provider::ProviderContextFromYAML(condition_info);
  if (!cond_ctx.Ok()) return Error::Wrap(cond_ctx.Error(), "unable to get condition context info");
  if (cond->referenced.pattern.empty()) return Error::New("provided query pattern empty");

  std::vector<protocol::WorkspaceSymbol> symbols;
  if (Error err = GetAllSymbols(ctx, *cond, *cond_ctx, &symbols)) {
    // The symbols may be partly filled when the query fails; whatever arrived goes into the log,
    // and "[]" stands in when there is nothing or it cannot be marshalled.
    std::string received = "[]";
    if (!symbols.empty()) {
      auto m = jsonrpc2::Marshal(symbols);
      if (m.Ok()) received = m->Str();
    }
    log.Error(err, "unable to get symbols", "symbols", core::LogValue::Json(received), "cap", cap,
              "conditionInfo", core::LogValue::FromJson(ConditionJson(*cond)));
    return err;
  }
  log.Info("Symbols retrieved", "symbols", symbols.size(), "cap", cap, "conditionInfo",
           core::LogValue::FromJson(ConditionJson(*cond)));

  // One converter for the whole answer, so its caches serve all symbols. In deferred mode it moves
  // into the pending source along with them, and neither may be used here afterwards.
  IncidentConverter conv(build_tool.get(), log, ctx);
  const int location_type = GetLocationTypeFromString(cond->referenced.location);
  provider::ProviderEvaluateResponse resp;
  if (deferred) {
    auto pending = DeferSymbols(std::move(symbols), std::move(conv), location_type);
    if (!pending.Ok()) return pending.Error();
    if ((*pending)->Size() > 0) {
      resp.matched = true;
      resp.pending = std::move(pending).Value();
    }
    return resp;
  }
  auto incidents = ConvertSymbols(std::move(symbols), conv, location_type);
  if (!incidents.Ok()) return incidents.Error();

  if (!incidents->empty()) {
    resp.matched = true;
    resp.incidents = std::move(incidents).Value();
  }
  return resp;
}

// Sends the rule query and, when the condition has a scope or file paths, searches the project's
// files at the same time; the answer is then cut down to symbols whose file was found. A failed
// file search does not fail the query, but a failed query returns at once and stops the search.
Error JavaServiceClient::GetAllSymbols(const core::Context& ctx, const JavaCondition& cond,
                                       const provider::ProviderContext& cond_ctx,
                                       std::vector<protocol::WorkspaceSymbol>* symbols) {
  const ReferenceCondition& ref = cond.referenced;
  json args = {
      {"query", ref.pattern},
      {"project", "java"},
      {"location", std::to_string(GetLocationTypeFromString(ref.location))},
      {"analysisMode", config.analysis_mode},
      {"includeOpenSourceLibraries", true},
      {"mavenLocalRepo", build_tool ? build_tool->GetLocalRepoPath() : std::string()},
  };
  if (!mvn_index_path.empty()) args["mavenIndexPath"] = mvn_index_path;

  // Open source libraries are left out only when the check succeeds and says no. A selector that
  // cannot be checked is logged and keeps the wider search.
  auto can_restrict = dependency::labels::CanRestrictSelector(cond_ctx.dep_label_selector);
  if (!can_restrict.Ok()) {
    log.Error(can_restrict.Error(),
              "could not construct dep label selector from condition context, search scope will "
              "not be limited",
              "label selector", cond_ctx.dep_label_selector);
  } else if (!*can_restrict) {
    args["includeOpenSourceLibraries"] = false;
  }
  if (!ref.annotated.pattern.empty() || !ref.annotated.elements.empty())
    args["annotationQuery"] = ref.annotated;

  core::Logger qlog = log.With("ruleID", cond_ctx.rule_id);
  provider::ScopedFilepaths scope = provider::GetScopedFilepaths(cond_ctx);
  if (!included_paths.empty()) {
    qlog.V(8).Info("setting LSP search scope by provider-level filepaths", "paths",
                   core::LogValue::FromJson(included_paths));
    args["includedPaths"] = included_paths;
  }

  // The scope's files are searched while the language server works on the query. The task
  // owns copies of what it reads; it always delivers exactly one result and is joined on the
  // way out, so it never outlives this call.
  std::shared_ptr<core::Chan<FileSearchResult>> search_result;
  std::jthread search_task;
  // Provider-level included paths alone start no search, since the language server already
  // receives them in the arguments. Once a search runs for another reason, they constrain it too.
  if (!scope.included.empty() || !scope.excluded.empty() || !ref.filepaths.empty()) {
    search_result = std::make_shared<core::Chan<FileSearchResult>>(1);
    search::FileSearcher searcher;
    // The project is what the scope narrows: the language server's data directory
    // (workspace) holds none of its files, so a scope of exclusions or patterns walked there
    // would drop every symbol.
    searcher.root_path = config.location.empty() ? workspace : config.location;
    searcher.provider_scope_constraints.include_paths_or_patterns = included_paths;
    searcher.rule_scoped_constraints.include_paths_or_patterns = scope.included;
    searcher.rule_scoped_constraints.exclude_paths_or_patterns = scope.excluded;
    searcher.stop_on_walk_error = true;
    searcher.logger = qlog;
    search::SearchCriteria criteria;
    criteria.condition_filepaths = ref.filepaths;
    // std::jthread passes its own stop token to a callable that accepts one as its first argument;
    // its destructor requests a stop and then joins.
    search_task = std::jthread(
        [searcher = std::move(searcher), criteria = std::move(criteria), out = search_result,
         qlog](std::stop_token stop) {
          FileSearchResult r;
          // A query that ends early (cancelled, timed out) stops the walk through the jthread.
          search::SearchResult found = searcher.Search(criteria, nullptr, stop);
          if (found.err) {
            qlog.Error(found.err, "failed to search for files");
            r.err = found.err;
          } else {
            // Paths are normalised here and symbol URIs by the same function below, so both forms
            // can be compared by a plain set lookup.
            r.file_map.reserve(found.files.size());
            for (const auto& f : found.files)
              r.file_map.insert(search::NormalizePathForComparison(f));
          }
          (void)out->TrySend(std::move(r));  // capacity 1, one result: never blocks
          out->Close();
        });
  }

  protocol::ExecuteCommandParams params;
  params.command = kRuleEntryCommand;
  params.arguments.push_back(std::move(args));

  core::Clock::duration limit = RuleQueryLimit(rule_query_timeout, ref.pattern);
  // Counted before the connection test and uncounted by the guard, so each way out of the
  // function, early returns included, balances the Add. Locals are destroyed in reverse order: the
  // query context is cancelled first, then the count drops, then the search thread is joined.
  active_rpc_calls.Add(1);
  struct CountDown {
    core::WaitGroup& wg;
    ~CountDown() { wg.Done(); }
  } counted{active_rpc_calls};
  // The limit covers the language server's call only; the wait for the file search below uses the
  // caller's ctx.
  auto [queryCtx, cancel] = core::WithTimeout(ctx, limit);
  struct Release {
    core::CancelFunc& cancel;
    ~Release() { cancel(); }
  } released{cancel};

  if (!rpc) {
    qlog.Error(Error::New("no connection to the language server"), kClosedText);
    return Error::New(kClosedText);
  }
  auto call = rpc->Call(queryCtx, "workspace/executeCommand", jsonrpc2::Marshal(params));
  // Await decodes the answer straight into the caller's vector. The error tests run from the most
  // specific down: a lost connection gets the fixed text, with its cause only in the log, then a
  // timeout, then the rest.
  if (Error err = jsonrpc2::Await(*call, queryCtx, symbols)) {
    if (ConnectionGone(err)) {
      qlog.Error(err, kClosedText);
      return Error::New(kClosedText);
    }
    // The context is asked as well as the error, so a call that ended with some other error after
    // the deadline passed is still reported as a timeout.
    if (core::Is(err, core::DeadlineExceeded()) ||
        core::Is(queryCtx.Err(), core::DeadlineExceeded())) {
      std::string limit_text = core::FormatDuration(limit);
      qlog.Error(err, "Trelvane rule entry timed out waiting for workspace/executeCommand",
                 "timeout", limit_text, "ruleID", cond_ctx.rule_id);
      return Error::Wrap(
          err, "trelvane rule entry timed out after " + limit_text + " ruleID=" + cond_ctx.rule_id);
    }
    qlog.Error(err, "unable to ask for Trelvane rule entry");
    return Error::Wrap(err, "unable to ask for Trelvane rule entry");
  }
  // The answer's text is decoded: let it go before the symbols are narrowed and converted (a
  // large answer's text is as large as its symbols).
  call.reset();

  // No search was started, so there is nothing to narrow by.
  if (!search_result) return Error();
  // The task sends its result before it closes the channel, so an empty answer here means that ctx
  // ended first.
  std::optional<FileSearchResult> found = search_result->Recv(ctx);
  if (!found) return Error::Wrap(ctx.Err(), "failed to search for files");
  if (found->err) return Error();  // logged by the task; the answer stays unnarrowed

  // Narrowed in place, in order: a second list would hold every symbol twice.
  size_t kept = 0;
  // A location that is neither of the two forms leaves uri null, and that symbol is dropped.
  for (auto& s : *symbols) {
    const std::string* uri = nullptr;
    if (const auto* loc = std::get_if<protocol::Location>(&s.location)) {
      uri = &loc->uri;
    } else if (const auto* only =
                   std::get_if<protocol::PLocationMsgWorkspaceSymbol>(&s.location)) {
      uri = &only->uri;
    }
    if (uri && found->file_map.count(search::NormalizePathForComparison(*uri))) {
      // Until the first drop, s and the target slot are the same object, and moving it onto itself
      // could empty it. With A, B, C and only B outside the set, A stays, C moves to slot 1, and
      // the resize to 2 cuts off the moved-from rest.
      if (&s != &(*symbols)[kept]) (*symbols)[kept] = std::move(s);
      ++kept;
    }
  }
  symbols->resize(kept);
  return Error();
}

core::Result<provider::IncidentContext> JavaServiceClient::ConvertToIncidentContext(
    const protocol::WorkspaceSymbol& symbol) {
  // A new converter per call: nothing is cached from one call to the next, so a changed file is
  // read again. GetUri below does the same.
  IncidentConverter conv(build_tool.get(), log);
  return conv.Convert(symbol);
}

core::Result<JavaServiceClient::UriInfo> JavaServiceClient::GetUri(const std::string& location_uri) {
  IncidentConverter conv(build_tool.get(), log);
  auto r = conv.GetUri(location_uri);
  if (!r.Ok()) return r.Error();
  return UriInfo{r->package, r->uri};
}

}  // namespace jprov::java
