// The in-memory records shared by the whole provider (the wire messages of the same names
// live in ::provider and are converted in convert.h only). Plain values; no thread rules.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "engine/chain_template.h"
#include "engine/location.h"

namespace jprov::jsonrpc2 {
class Connection;
}

namespace jprov::provider {

// A JSON-RPC peer handed to a provider (a connection opened on a language-server pipe).
using RPCClient = jsonrpc2::Connection;

// A loosely typed value ("any value") and a string-keyed map of them.
using Value = nlohmann::json;
using AnyMap = std::map<std::string, Value>;

using AnalysisMode = std::string;
inline constexpr const char* FullAnalysisMode = "full";
inline constexpr const char* SourceOnlyAnalysisMode = "source-only";

struct Proxy {
  std::string HTTPProxy;   // "httpproxy"
  std::string HTTPSProxy;  // "httpsproxy"
  std::string NoProxy;     // "noproxy"
  bool CGI = false;
  // "http_proxy", "https_proxy", "no_proxy" for the non-empty values.
  std::map<std::string, std::string> ToEnvVars() const;
};

struct InitConfig {
  std::string Location;                           // "location", omit
  std::string DependencyPath;                     // "dependencyPath", omit
  std::string AnalysisMode;                       // "analysisMode"
  std::optional<AnyMap> ProviderSpecificConfig;   // "providerSpecificConfig", omit
  std::optional<::jprov::provider::Proxy> Proxy;  // "proxyConfig", omit
  std::shared_ptr<RPCClient> RPC;                 // not serialised
  std::string PipeName;                           // "pipeName"
  bool Initialized = false;                       // "initialized"
  std::optional<int> LogLevel;                    // "logLevel", omit
};

struct Config {
  std::string Name;                                       // "name", omit
  std::string BinaryPath;                                 // "binaryPath", omit
  std::string Address;                                    // "address", omit
  bool UseSocket = false;                                 // "useSocket", omit
  std::string CertPath;                                   // "certPath", omit
  std::string JWTToken;                                   // "jwtToken", omit
  std::optional<::jprov::provider::Proxy> Proxy;          // "proxyConfig", omit
  std::vector<::jprov::provider::InitConfig> InitConfig;  // "initConfig", omit
  int ContextLines = 0;
  std::optional<int> LogLevel;  // "logLevel", omit
};

struct Capability {
  std::string Name;
  Value Input;   // OpenAPI 3 schema (or empty)
  Value Output;  // OpenAPI 3 schema (or empty)
};

struct ExternalLinks {
  std::string URL;    // "url"
  std::string Title;  // "title"
};

struct IncidentContext {
  std::string FileURI;                           // "fileURI"
  std::optional<int64_t> Effort;                 // "effort", omit
  std::optional<int64_t> LineNumber;             // "lineNumber", omit
  AnyMap Variables;                              // "variables", omit
  std::vector<ExternalLinks> Links;              // "externalLink", omit
  std::optional<engine::Location> CodeLocation;  // "location", omit
  bool IsDependencyIncident = false;
};

struct ProviderEvaluateResponse {
  bool Matched = false;                    // "matched"
  std::vector<IncidentContext> Incidents;  // "incidents"
  AnyMap TemplateContext;                  // "templateContext"
};

// The rule context that accompanies a condition; its path scope is the template stored
// under engine::PathScopeTemplate.
struct ProviderContext {
  AnyMap Tags;                                            // "tags"
  std::map<std::string, engine::ChainTemplate> Template;  // "template"
  std::string RuleID;                                     // "ruleID"
  std::string DepLabelSelector;                           // "depLabelSelector", omit
};
using engine::PathScopeTemplate;

// Reads the rule context from a condition's YAML (or JSON) text; other keys are ignored.
core::Result<ProviderContext> ProviderContextFromYAML(std::string_view text);

struct FileChange {
  std::string Path;
  std::string Content;
  bool Saved = false;
};

struct ConditionsByCap {
  std::string Cap;                      // "cap"
  std::vector<std::string> Conditions;  // "conditions" (bytes)
};

struct Dep;

// The extras every dependency of a Maven listing carries, typed. One value is shared by all the
// dependencies of a listing that name the same artifact.
struct MavenExtras {
  std::string GroupID;     // "groupId"
  std::string ArtifactID;  // "artifactId"
  std::string PomPath;     // "pomPath"
};

// A dependency; every key is left out of JSON/YAML when its value is empty. The extras are the
// generic map together with the typed ones (Maven, BaseDep): listings build thousands of
// dependencies, and a map of JSON values for each was most of their cost. Readers of the
// extras use AllExtras/FindExtra, which see both; a typed key wins over the same key in Extras.
struct Dep {
  std::string Name;                 // "name"
  std::string Version;              // "version"
  std::string Classifier;           // "classifier"
  std::string Type;                 // "type"
  bool Indirect = false;            // "indirect"
  std::string ResolvedIdentifier;   // "resolvedIdentifier"
  AnyMap Extras;                    // "extras": the keys not held typed
  std::shared_ptr<const MavenExtras> Maven;  // extras "groupId", "artifactId", "pomPath"
  // extras "baseDep": {"name", "version", "extras"} of this direct dependency, shared by all
  // the transitive dependencies below it.
  std::shared_ptr<const Dep> BaseDep;
  std::vector<std::string> Labels;  // "labels"
  std::string FileURIPrefix;        // "prefix"

  const std::vector<std::string>& GetLabels() const { return Labels; }
  bool HasExtras() const { return !Extras.empty() || Maven || BaseDep; }
  // Every extra as one map, as it goes into JSON and onto the wire.
  AnyMap AllExtras() const;
  // One extra by key, typed ones included; nullopt when absent.
  std::optional<Value> FindExtra(std::string_view key) const;
};

struct DepDAGItem {
  ::jprov::provider::Dep Dep;         // "dep", omit
  std::vector<DepDAGItem> AddedDeps;  // "addedDep", omit
};

// Answers about dependencies: file URI of a build file or archive -> its dependencies.
using DepsByFile = std::map<std::string, std::vector<Dep>>;
using DAGByFile = std::map<std::string, std::vector<DepDAGItem>>;

// Visits every item of the trees in pre-order (a parent before its added dependencies) with an
// explicit stack, so a deep tree cannot exhaust the call stack; stops at fn's first error.
core::Error WalkDagPreOrder(const std::vector<DepDAGItem>& items,
                            const std::function<core::Error(const DepDAGItem&)>& fn);
// Depth first, in order: each item's Dep, then the flattening of its AddedDeps.
std::vector<Dep> ConvertDagItemsToList(const std::vector<DepDAGItem>& items);

// JSON mapping (YAML uses the same keys: EmitYAML of the JSON value). from_json throws
// nlohmann::json::exception on a value of the wrong kind; callers catch it at the call.
void to_json(nlohmann::json& j, const Dep& d);
void from_json(const nlohmann::json& j, Dep& d);
void to_json(nlohmann::json& j, const DepDAGItem& d);
void from_json(const nlohmann::json& j, DepDAGItem& d);
void to_json(nlohmann::json& j, const Proxy& p);
void from_json(const nlohmann::json& j, Proxy& p);
void to_json(nlohmann::json& j, const InitConfig& c);
void from_json(const nlohmann::json& j, InitConfig& c);
void to_json(nlohmann::json& j, const Config& c);
void from_json(const nlohmann::json& j, Config& c);
void to_json(nlohmann::json& j, const ExternalLinks& l);
void from_json(const nlohmann::json& j, ExternalLinks& l);
void to_json(nlohmann::json& j, const IncidentContext& c);
void from_json(const nlohmann::json& j, IncidentContext& c);
void to_json(nlohmann::json& j, const ProviderEvaluateResponse& r);
void from_json(const nlohmann::json& j, ProviderEvaluateResponse& r);
void to_json(nlohmann::json& j, const ConditionsByCap& c);  // conditions as Base64 text
void from_json(const nlohmann::json& j, ConditionsByCap& c);
void to_json(nlohmann::json& j, const ProviderContext& c);
void from_json(const nlohmann::json& j, ProviderContext& c);

}  // namespace jprov::provider
