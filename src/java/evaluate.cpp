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

struct fileSearchResult {
  std::unordered_set<std::string> fileMap;  // normalised paths
  Error err;
};

// A language server that has gone away: a write on the closed pipe, or the connection's reader
// having met the end of the server's output (the server died, so no answer can come).
bool connectionGone(const Error& err) {
  return jsonrpc2::IsRPCClosed(err) || core::is(err, jsonrpc2::ErrClientClosing()) ||
         core::is(err, jsonrpc2::ErrEOF()) || core::is(err, jsonrpc2::ErrUnexpectedEOF());
}

json conditionJSON(const javaCondition& c) {
  json ref = {{"pattern", c.Referenced.Pattern},
              {"location", c.Referenced.Location},
              {"filepaths", c.Referenced.Filepaths}};
  if (!c.Referenced.Annotated.Pattern.empty() || !c.Referenced.Annotated.Elements.empty())
    ref["annotated"] = c.Referenced.Annotated;
  return json{{"referenced", ref}};
}

}  // namespace

core::Clock::duration ruleQueryLimit(core::Clock::duration configured, std::string_view pattern) {
  if (configured > core::Clock::duration::zero()) return configured;
  if (pattern.ends_with("*") || pattern.ends_with("*)")) return std::chrono::seconds(600);
  return std::chrono::seconds(300);
}

std::vector<std::string> conditionFilepaths(const std::vector<std::string>& filepaths) {
  std::vector<std::string> pieces;
  if (filepaths.empty()) return pieces;
  std::string_view first = filepaths.front();
  for (size_t from = 0;;) {
    size_t at = first.find(' ', from);
    pieces.emplace_back(first.substr(from, at == std::string_view::npos ? at : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  return pieces;
}

core::Result<provider::ProviderEvaluateResponse> javaServiceClient::Evaluate(
    const core::Context& ctx, const std::string& cap, const std::string& conditionInfo) {
  auto cond = ParseJavaCondition(conditionInfo);
  if (!cond.ok()) return Error::Wrap(cond.error(), "unable to get query info");
  cond->Referenced.Filepaths = conditionFilepaths(cond->Referenced.Filepaths);
  auto condCtx = provider::ProviderContextFromYAML(conditionInfo);
  if (!condCtx.ok()) return Error::Wrap(condCtx.error(), "unable to get condition context info");
  if (cond->Referenced.Pattern.empty()) return Error::New("provided query pattern empty");

  std::vector<protocol::WorkspaceSymbol> symbols;
  if (Error err = GetAllSymbols(ctx, *cond, *condCtx, &symbols)) {
    std::string received = "[]";
    if (!symbols.empty()) {
      auto m = jsonrpc2::Marshal(symbols);
      if (m.ok()) received = m->str();
    }
    log.error(err, "unable to get symbols", "symbols", core::LogValue::Json(received), "cap", cap,
              "conditionInfo", core::LogValue::FromJson(conditionJSON(*cond)));
    return err;
  }
  log.info("Symbols retrieved", "symbols", symbols.size(), "cap", cap, "conditionInfo",
           core::LogValue::FromJson(conditionJSON(*cond)));

  incidentConverter conv(buildTool.get(), log);
  auto incidents = ConvertSymbols(std::move(symbols), conv,
                                 GetLocationTypeFromString(cond->Referenced.Location));
  if (!incidents.ok()) return incidents.error();

  provider::ProviderEvaluateResponse resp;
  if (!incidents->empty()) {
    resp.Matched = true;
    resp.Incidents = std::move(incidents).value();
  }
  return resp;
}

Error javaServiceClient::GetAllSymbols(const core::Context& ctx, const javaCondition& cond,
                                       const provider::ProviderContext& condCtx,
                                       std::vector<protocol::WorkspaceSymbol>* symbols) {
  const referenceCondition& ref = cond.Referenced;
  json args = {
      {"query", ref.Pattern},
      {"project", "java"},
      {"location", std::to_string(GetLocationTypeFromString(ref.Location))},
      {"analysisMode", config.AnalysisMode},
      {"includeOpenSourceLibraries", true},
      {"mavenLocalRepo", buildTool ? buildTool->GetLocalRepoPath() : std::string()},
  };
  if (!mvnIndexPath.empty()) args["mavenIndexPath"] = mvnIndexPath;

  auto canRestrict = dependency::labels::CanRestrictSelector(condCtx.DepLabelSelector);
  if (!canRestrict.ok()) {
    log.error(canRestrict.error(),
              "could not construct dep label selector from condition context, search scope will "
              "not be limited",
              "label selector", condCtx.DepLabelSelector);
  } else if (!*canRestrict) {
    args["includeOpenSourceLibraries"] = false;
  }
  if (!ref.Annotated.Pattern.empty() || !ref.Annotated.Elements.empty())
    args["annotationQuery"] = ref.Annotated;

  core::Logger qlog = log.with("ruleID", condCtx.RuleID);
  provider::ScopedFilepaths scope = provider::GetScopedFilepaths(condCtx);
  if (!includedPaths.empty()) {
    qlog.v(8).info("setting LSP search scope by provider-level filepaths", "paths",
                   core::LogValue::FromJson(includedPaths));
    args["includedPaths"] = includedPaths;
  }

  // The scope's files are searched while the language server works on the query. The task
  // owns copies of what it reads; it always delivers exactly one result and is joined on the
  // way out, so it never outlives this call.
  std::shared_ptr<core::Chan<fileSearchResult>> searchResult;
  std::jthread searchTask;
  if (!scope.included.empty() || !scope.excluded.empty() || !ref.Filepaths.empty()) {
    searchResult = std::make_shared<core::Chan<fileSearchResult>>(1);
    search::FileSearcher searcher;
    // The project is what the scope narrows: the language server's data directory
    // (workspace) holds none of its files, so a scope of exclusions or patterns walked there
    // would drop every symbol.
    searcher.rootPath = config.Location.empty() ? workspace : config.Location;
    searcher.providerScopeConstraints.IncludePathsOrPatterns = includedPaths;
    searcher.ruleScopedConstraints.IncludePathsOrPatterns = scope.included;
    searcher.ruleScopedConstraints.ExcludePathsOrPatterns = scope.excluded;
    searcher.stopOnWalkError = true;
    searcher.logger = qlog;
    search::SearchCriteria criteria;
    criteria.ConditionFilepaths = ref.Filepaths;
    searchTask = std::jthread(
        [searcher = std::move(searcher), criteria = std::move(criteria), out = searchResult,
         qlog](std::stop_token stop) {
          fileSearchResult r;
          // A query that ends early (cancelled, timed out) stops the walk through the jthread.
          search::SearchResult found = searcher.Search(criteria, nullptr, stop);
          if (found.err) {
            qlog.error(found.err, "failed to search for files");
            r.err = found.err;
          } else {
            r.fileMap.reserve(found.files.size());
            for (const auto& f : found.files)
              r.fileMap.insert(search::NormalizePathForComparison(f));
          }
          (void)out->trySend(std::move(r));  // capacity 1, one result: never blocks
          out->close();
        });
  }

  protocol::ExecuteCommandParams params;
  params.command = kRuleEntryCommand;
  params.arguments.push_back(std::move(args));

  core::Clock::duration limit = ruleQueryLimit(ruleQueryTimeout, ref.Pattern);
  activeRPCCalls.add(1);
  struct countDown {
    core::WaitGroup& wg;
    ~countDown() { wg.done(); }
  } counted{activeRPCCalls};
  auto [queryCtx, cancel] = core::WithTimeout(ctx, limit);
  struct release {
    core::CancelFunc& cancel;
    ~release() { cancel(); }
  } released{cancel};

  if (!rpc) {
    qlog.error(Error::New("no connection to the language server"), kClosedText);
    return Error::New(kClosedText);
  }
  auto call = rpc->Call(queryCtx, "workspace/executeCommand", jsonrpc2::Marshal(params));
  if (Error err = jsonrpc2::Await(*call, queryCtx, symbols)) {
    if (connectionGone(err)) {
      qlog.error(err, kClosedText);
      return Error::New(kClosedText);
    }
    if (core::is(err, core::DeadlineExceeded()) ||
        core::is(queryCtx.err(), core::DeadlineExceeded())) {
      std::string limitText = core::FormatDuration(limit);
      qlog.error(err, "Trelvane rule entry timed out waiting for workspace/executeCommand",
                 "timeout", limitText, "ruleID", condCtx.RuleID);
      return Error::Wrap(
          err, "trelvane rule entry timed out after " + limitText + " ruleID=" + condCtx.RuleID);
    }
    qlog.error(err, "unable to ask for Trelvane rule entry");
    return Error::Wrap(err, "unable to ask for Trelvane rule entry");
  }

  if (!searchResult) return Error();
  std::optional<fileSearchResult> found = searchResult->recv(ctx);
  if (!found) return Error::Wrap(ctx.err(), "failed to search for files");
  if (found->err) return Error();  // logged by the task; the answer stays unnarrowed

  std::vector<protocol::WorkspaceSymbol> kept;
  kept.reserve(symbols->size());
  for (auto& s : *symbols) {
    const std::string* uri = nullptr;
    if (const auto* loc = std::get_if<protocol::Location>(&s.location)) {
      uri = &loc->uri;
    } else if (const auto* only =
                   std::get_if<protocol::PLocationMsg_workspace_symbol>(&s.location)) {
      uri = &only->uri;
    }
    if (uri && found->fileMap.count(search::NormalizePathForComparison(*uri)))
      kept.push_back(std::move(s));
  }
  *symbols = std::move(kept);
  return Error();
}

core::Result<provider::IncidentContext> javaServiceClient::convertToIncidentContext(
    const protocol::WorkspaceSymbol& symbol) {
  incidentConverter conv(buildTool.get(), log);
  return conv.convert(symbol);
}

core::Result<javaServiceClient::uriInfo> javaServiceClient::getURI(const std::string& locationURI) {
  incidentConverter conv(buildTool.get(), log);
  auto r = conv.getURI(locationURI);
  if (!r.ok()) return r.error();
  return uriInfo{r->package, r->uri};
}

}  // namespace jprov::java
