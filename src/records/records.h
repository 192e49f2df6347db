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
inline constexpr const char* kFullAnalysisMode = "full";
inline constexpr const char* kSourceOnlyAnalysisMode = "source-only";

struct Proxy {
  std::string http_proxy;   // "httpproxy"
  std::string https_proxy;  // "httpsproxy"
  std::string no_proxy;     // "noproxy"
  bool cgi = false;
  // "http_proxy", "https_proxy", "no_proxy" for the non-empty values.
  std::map<std::string, std::string> ToEnvVars() const;
};

struct InitConfig {
  std::string location;                           // "location", omit
  std::string dependency_path;                     // "dependencyPath", omit
  std::string analysis_mode;                       // "analysisMode"
  std::optional<AnyMap> provider_specific_config;   // "providerSpecificConfig", omit
  std::optional<::jprov::provider::Proxy> proxy;  // "proxyConfig", omit
  std::shared_ptr<RPCClient> rpc;                 // not serialised
  std::string pipe_name;                           // "pipeName"
  bool initialized = false;                       // "initialized"
  std::optional<int> log_level;                    // "logLevel", omit
};

struct Config {
  std::string name;                                       // "name", omit
  std::string binary_path;                                 // "binaryPath", omit
  std::string address;                                    // "address", omit
  bool use_socket = false;                                 // "useSocket", omit
  std::string cert_path;                                   // "certPath", omit
  std::string jwt_token;                                   // "jwtToken", omit
  std::optional<::jprov::provider::Proxy> proxy;          // "proxyConfig", omit
  std::vector<::jprov::provider::InitConfig> init_config;  // "initConfig", omit
  int context_lines = 0;
  std::optional<int> log_level;  // "logLevel", omit
};

struct Capability {
  std::string name;
  Value input;   // OpenAPI 3 schema (or empty)
  Value output;  // OpenAPI 3 schema (or empty)
};

struct ExternalLinks {
  std::string url;    // "url"
  std::string title;  // "title"
};

struct IncidentContext {
  std::string file_uri;                           // "fileURI"
  std::optional<int64_t> effort;                 // "effort", omit
  std::optional<int64_t> line_number;             // "lineNumber", omit
  AnyMap variables;                              // "variables", omit
  std::vector<ExternalLinks> links;              // "externalLink", omit
  std::optional<engine::Location> code_location;  // "location", omit
  bool is_dependency_incident = false;
};

// An incident as views into what its source holds, for writing it out without building it: no
// effort, no links, string variables only, their keys ascending.
struct IncidentView {
  std::string_view file_uri;
  std::optional<int64_t> line_number;
  std::vector<std::pair<std::string_view, std::string_view>> variables;
  std::optional<engine::Location> code_location;
  bool is_dependency_incident = false;
};

// The incident a view shows.
IncidentContext IncidentFromView(const IncidentView& v);

// Incidents built one at a time as an answer is written out, so that a large answer never holds
// every incident record at once. Take(i) builds incident i (i < Size()) and releases what it
// was built from; View(i) shows it without building it, valid until Release(i) releases it
// (false: no view, Take it). Each i is taken, or viewed and then taken or released, once;
// different i may be handled on different threads at once.
class IncidentSource {
 public:
  virtual ~IncidentSource() = default;
  virtual size_t Size() const = 0;
  virtual IncidentContext Take(size_t i) = 0;
  virtual bool View(size_t /*i*/, IncidentView& /*out*/) { return false; }
  virtual void Release(size_t /*i*/) {}
};

struct ProviderEvaluateResponse {
  bool matched = false;                    // "matched"
  std::vector<IncidentContext> incidents;  // "incidents"
  AnyMap template_context;                  // "templateContext"
  // Set only by ServiceClient::EvaluateDeferred: the incidents, in order, still to be built
  // (incidents is then empty). Not part of JSON.
  std::shared_ptr<IncidentSource> pending;
};

// The rule context that accompanies a condition; its path scope is the template stored
// under engine::PathScopeTemplate.
struct ProviderContext {
  AnyMap tags;                                            // "tags"
  std::map<std::string, engine::ChainTemplate> templates;  // "template"
  std::string rule_id;                                     // "ruleID"
  std::string dep_label_selector;                           // "depLabelSelector", omit
};
using engine::kPathScopeTemplate;

// Reads the rule context from a condition's YAML (or JSON) text; other keys are ignored.
core::Result<ProviderContext> ProviderContextFromYAML(std::string_view text);

struct FileChange {
  std::string path;
  std::string content;
  bool saved = false;
};

struct ConditionsByCap {
  std::string cap;                      // "cap"
  std::vector<std::string> conditions;  // "conditions" (bytes)
};

struct Dep;

// The extras every dependency of a Maven listing carries, typed. One value is shared by all the
// dependencies of a listing that name the same artifact.
struct MavenExtras {
  std::string group_id;     // "groupId"
  std::string artifact_id;  // "artifactId"
  std::string pom_path;     // "pomPath"
};

// What a dependency holds besides its name, version, place in the tree and direct dependency:
// mostly empty, or alike in every dependency of a listing that names the same artifact. It is
// held behind one shared pointer, so a listing of thousands of dependencies stays small and one
// value serves all that name the same artifact; Dep's setters copy it first when it is shared.
struct DepDetails {
  std::string classifier;                    // "classifier"
  std::string type;                          // "type"
  std::string resolved_identifier;           // "resolvedIdentifier"
  AnyMap extras;                             // "extras": the keys not held typed
  std::shared_ptr<const MavenExtras> maven;  // extras "groupId", "artifactId", "pomPath"
  std::vector<std::string> labels;           // "labels"
  std::string file_uri_prefix;               // "prefix"
};

// A dependency; every key is left out of JSON/YAML when its value is empty. The extras are the
// generic map together with the typed ones (Maven, BaseDep): listings build thousands of
// dependencies, and a map of JSON values for each was most of their cost. Readers of the
// extras use AllExtras/FindExtra, which see both; a typed key wins over the same key in Extras.
struct Dep {
  std::string name;       // "name"
  std::string version;    // "version"
  bool indirect = false;  // "indirect"
  // extras "baseDep": {"name", "version", "extras"} of this direct dependency, shared by all
  // the transitive dependencies below it.
  std::shared_ptr<const Dep> base_dep;

  const std::string& Classifier() const { return Details().classifier; }
  const std::string& Type() const { return Details().type; }
  const std::string& ResolvedIdentifier() const { return Details().resolved_identifier; }
  const AnyMap& Extras() const { return Details().extras; }  // the generic map only
  const MavenExtras* Maven() const { return Details().maven.get(); }
  const std::vector<std::string>& GetLabels() const { return Details().labels; }
  const std::string& FileUriPrefix() const { return Details().file_uri_prefix; }
  bool HasExtras() const { return !Extras().empty() || Maven() || base_dep; }
  // Every extra as one map, as it goes into JSON and onto the wire.
  AnyMap AllExtras() const;
  // One extra by key, typed ones included; nullopt when absent.
  std::optional<Value> FindExtra(std::string_view key) const;

  void SetClassifier(std::string v) { MutableDetails().classifier = std::move(v); }
  void SetType(std::string v) { MutableDetails().type = std::move(v); }
  void SetResolvedIdentifier(std::string v) { MutableDetails().resolved_identifier = std::move(v); }
  void SetFileUriPrefix(std::string v) { MutableDetails().file_uri_prefix = std::move(v); }
  void SetLabels(std::vector<std::string> v) { MutableDetails().labels = std::move(v); }
  void SetMaven(std::shared_ptr<const MavenExtras> v) { MutableDetails().maven = std::move(v); }
  AnyMap& MutableExtras() { return MutableDetails().extras; }
  // Shares details with every other dependency given the same value; a later setter on this
  // dependency copies them first.
  void ShareDetails(std::shared_ptr<DepDetails> d) { details_ = std::move(d); }
  const DepDetails& Details() const;

 private:
  DepDetails& MutableDetails();
  // Never changed while another dependency holds it (see MutableDetails); null when empty.
  std::shared_ptr<DepDetails> details_;
};

struct DepDAGItem {
  ::jprov::provider::Dep dep;         // "dep", omit
  std::vector<DepDAGItem> added_deps;  // "addedDep", omit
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
