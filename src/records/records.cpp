#include "records/records.h"

#include <cmath>
#include <limits>
#include <utility>

#include "records/base64.h"
#include "records/yaml_node.h"

namespace jprov::provider {

namespace {

using nlohmann::json;

void requireObject(const json& j) {
  if (!j.is_object()) {
    throw json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(),
                                   &j);
  }
}

// The member key when present and not null.
const json* member(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

template <class T>
void get(const json& j, const char* key, T& out) {
  if (const json* m = member(j, key)) m->get_to(out);
}

// A whole number within T; fractions and out-of-range values are refused rather than cast.
template <class T>
T readInteger(const json& j) {
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
  } else if (j.is_number_integer()) {
    auto v = j.get<int64_t>();
    if (v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max()) {
      return static_cast<T>(v);
    }
  } else if (j.is_number_float()) {
    double d = j.get<double>();
    // 2^63 is the first double past int64; compare against it rather than the rounded max.
    if (std::isfinite(d) && std::trunc(d) == d &&
        d >= static_cast<double>(std::numeric_limits<T>::min()) &&
        d < -static_cast<double>(std::numeric_limits<T>::min())) {
      return static_cast<T>(d);
    }
  } else {
    throw json::type_error::create(302, std::string("type must be number, but is ") + j.type_name(),
                                   &j);
  }
  throw json::out_of_range::create(406, "number " + j.dump() + " does not fit", &j);
}

template <class T>
void getInteger(const json& j, const char* key, std::optional<T>& out) {
  if (const json* m = member(j, key)) out = readInteger<T>(*m);
}

bool isEmpty(const Dep& d) {
  return d.Name.empty() && d.Version.empty() && d.Classifier.empty() && d.Type.empty() &&
         !d.Indirect && d.ResolvedIdentifier.empty() && !d.HasExtras() && d.Labels.empty() &&
         d.FileURIPrefix.empty();
}

void putIfNotEmpty(json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

core::Result<engine::ChainTemplate> chainTemplateFromYAML(const YAML::Node& n) {
  engine::ChainTemplate t;
  if (auto err = yamlnode::RequireMap(n, "ChainTemplate")) return err;
  if (auto err = yamlnode::ReadStringList(n, "filepaths", t.Filepaths)) return err;
  if (auto err = yamlnode::ReadAnyMap(n, "extras", t.Extras)) return err;
  if (auto err = yamlnode::ReadStringList(n, "excludedPaths", t.ExcludedPaths)) return err;
  return t;
}

}  // namespace

std::map<std::string, std::string> Proxy::ToEnvVars() const {
  std::map<std::string, std::string> env;
  if (!HTTPProxy.empty()) env["http_proxy"] = HTTPProxy;
  if (!HTTPSProxy.empty()) env["https_proxy"] = HTTPSProxy;
  if (!NoProxy.empty()) env["no_proxy"] = NoProxy;
  return env;
}

core::Error WalkDagPreOrder(const std::vector<DepDAGItem>& items,
                            const std::function<core::Error(const DepDAGItem&)>& fn) {
  std::vector<std::pair<const std::vector<DepDAGItem>*, size_t>> stack{{&items, 0}};
  while (!stack.empty()) {
    auto& [list, next] = stack.back();
    if (next == list->size()) {
      stack.pop_back();
      continue;
    }
    const DepDAGItem& item = (*list)[next++];
    if (core::Error err = fn(item)) return err;
    if (!item.AddedDeps.empty()) stack.emplace_back(&item.AddedDeps, 0);
  }
  return core::Error();
}

std::vector<Dep> ConvertDagItemsToList(const std::vector<DepDAGItem>& items) {
  std::vector<Dep> out;
  (void)WalkDagPreOrder(items, [&](const DepDAGItem& item) {
    out.push_back(item.Dep);
    return core::Error();
  });
  return out;
}

core::Result<ProviderContext> ProviderContextFromYAML(std::string_view text) {
  auto root = yamlnode::Load(text);
  if (!root.ok()) return root.error();
  const YAML::Node& n = *root;
  ProviderContext c;
  if (auto err = yamlnode::RequireMap(n, "ProviderContext")) return err;
  if (auto err = yamlnode::ReadAnyMap(n, "tags", c.Tags)) return err;
  YAML::Node templates = yamlnode::Member(n, "template");
  if (templates.IsDefined() && !templates.IsNull()) {
    if (!templates.IsMap()) {
      return core::Error::New("line " + std::to_string(yamlnode::LineOf(templates)) +
                              ": cannot unmarshal template into map[string]ChainTemplate");
    }
    for (const auto& kv : templates) {
      if (!kv.first.IsScalar()) {
        return core::Error::New("line " + std::to_string(yamlnode::LineOf(kv.first)) +
                                ": invalid template name");
      }
      auto t = chainTemplateFromYAML(kv.second);
      if (!t.ok()) return t.error();
      c.Template.emplace(kv.first.Scalar(), std::move(t).value());
    }
  }
  if (auto err = yamlnode::ReadString(n, "ruleID", c.RuleID)) return err;
  if (auto err = yamlnode::ReadString(n, "depLabelSelector", c.DepLabelSelector)) return err;
  return c;
}

AnyMap Dep::AllExtras() const {
  AnyMap all = Extras;
  if (Maven) {
    all["groupId"] = Maven->GroupID;
    all["artifactId"] = Maven->ArtifactID;
    all["pomPath"] = Maven->PomPath;
  }
  if (BaseDep) {
    all["baseDep"] =
        json{{"name", BaseDep->Name}, {"version", BaseDep->Version}, {"extras", BaseDep->AllExtras()}};
  }
  return all;
}

std::optional<Value> Dep::FindExtra(std::string_view key) const {
  if (Maven) {
    if (key == "groupId") return Maven->GroupID;
    if (key == "artifactId") return Maven->ArtifactID;
    if (key == "pomPath") return Maven->PomPath;
  }
  if (BaseDep && key == "baseDep") return AllExtras().at("baseDep");
  auto it = Extras.find(std::string(key));
  if (it == Extras.end()) return std::nullopt;
  return it->second;
}

void to_json(json& j, const Dep& d) {
  j = json::object();
  putIfNotEmpty(j, "name", d.Name);
  putIfNotEmpty(j, "version", d.Version);
  putIfNotEmpty(j, "classifier", d.Classifier);
  putIfNotEmpty(j, "type", d.Type);
  if (d.Indirect) j["indirect"] = true;
  putIfNotEmpty(j, "resolvedIdentifier", d.ResolvedIdentifier);
  if (d.HasExtras()) j["extras"] = d.AllExtras();
  if (!d.Labels.empty()) j["labels"] = d.Labels;
  putIfNotEmpty(j, "prefix", d.FileURIPrefix);
}

void from_json(const json& j, Dep& d) {
  d = Dep{};
  if (j.is_null()) return;
  requireObject(j);
  get(j, "name", d.Name);
  get(j, "version", d.Version);
  get(j, "classifier", d.Classifier);
  get(j, "type", d.Type);
  get(j, "indirect", d.Indirect);
  get(j, "resolvedIdentifier", d.ResolvedIdentifier);
  get(j, "extras", d.Extras);
  get(j, "labels", d.Labels);
  get(j, "prefix", d.FileURIPrefix);
}

void to_json(json& j, const DepDAGItem& d) {
  j = json::object();
  if (!isEmpty(d.Dep)) j["dep"] = d.Dep;
  if (!d.AddedDeps.empty()) j["addedDep"] = d.AddedDeps;
}

void from_json(const json& j, DepDAGItem& d) {
  d = DepDAGItem{};
  if (j.is_null()) return;
  requireObject(j);
  get(j, "dep", d.Dep);
  get(j, "addedDep", d.AddedDeps);
}

void to_json(json& j, const Proxy& p) {
  j = json::object();
  putIfNotEmpty(j, "httpproxy", p.HTTPProxy);
  putIfNotEmpty(j, "httpsproxy", p.HTTPSProxy);
  putIfNotEmpty(j, "noproxy", p.NoProxy);
}

void from_json(const json& j, Proxy& p) {
  p = Proxy{};
  if (j.is_null()) return;
  requireObject(j);
  get(j, "httpproxy", p.HTTPProxy);
  get(j, "httpsproxy", p.HTTPSProxy);
  get(j, "noproxy", p.NoProxy);
}

void to_json(json& j, const InitConfig& c) {
  j = json::object();
  putIfNotEmpty(j, "location", c.Location);
  putIfNotEmpty(j, "dependencyPath", c.DependencyPath);
  j["analysisMode"] = c.AnalysisMode;
  if (c.ProviderSpecificConfig && !c.ProviderSpecificConfig->empty()) {
    j["providerSpecificConfig"] = *c.ProviderSpecificConfig;
  }
  if (c.Proxy) j["proxyConfig"] = *c.Proxy;
  j["pipeName"] = c.PipeName;
  j["initialized"] = c.Initialized;
  if (c.LogLevel) j["logLevel"] = *c.LogLevel;
}

void from_json(const json& j, InitConfig& c) {
  c = InitConfig{};
  if (j.is_null()) return;
  requireObject(j);
  get(j, "location", c.Location);
  get(j, "dependencyPath", c.DependencyPath);
  get(j, "analysisMode", c.AnalysisMode);
  if (const json* m = member(j, "providerSpecificConfig"))
    c.ProviderSpecificConfig = m->get<AnyMap>();
  if (const json* m = member(j, "proxyConfig")) c.Proxy = m->get<Proxy>();
  get(j, "pipeName", c.PipeName);
  get(j, "initialized", c.Initialized);
  getInteger(j, "logLevel", c.LogLevel);
}

void to_json(json& j, const Config& c) {
  j = json::object();
  putIfNotEmpty(j, "name", c.Name);
  putIfNotEmpty(j, "binaryPath", c.BinaryPath);
  putIfNotEmpty(j, "address", c.Address);
  if (c.UseSocket) j["useSocket"] = true;
  putIfNotEmpty(j, "certPath", c.CertPath);
  putIfNotEmpty(j, "jwtToken", c.JWTToken);
  if (c.Proxy) j["proxyConfig"] = *c.Proxy;
  if (!c.InitConfig.empty()) j["initConfig"] = c.InitConfig;
  if (c.LogLevel) j["logLevel"] = *c.LogLevel;
}

void from_json(const json& j, Config& c) {
  c = Config{};
  if (j.is_null()) return;
  requireObject(j);
  get(j, "name", c.Name);
  get(j, "binaryPath", c.BinaryPath);
  get(j, "address", c.Address);
  get(j, "useSocket", c.UseSocket);
  get(j, "certPath", c.CertPath);
  get(j, "jwtToken", c.JWTToken);
  if (const json* m = member(j, "proxyConfig")) c.Proxy = m->get<Proxy>();
  get(j, "initConfig", c.InitConfig);
  getInteger(j, "logLevel", c.LogLevel);
}

void to_json(json& j, const ExternalLinks& l) { j = json{{"url", l.URL}, {"title", l.Title}}; }

void from_json(const json& j, ExternalLinks& l) {
  l = ExternalLinks{};
  if (j.is_null()) return;
  requireObject(j);
  get(j, "url", l.URL);
  get(j, "title", l.Title);
}

void to_json(json& j, const IncidentContext& c) {
  j = json::object();
  j["fileURI"] = c.FileURI;
  if (c.Effort) j["effort"] = *c.Effort;
  if (c.LineNumber) j["lineNumber"] = *c.LineNumber;
  if (!c.Variables.empty()) j["variables"] = c.Variables;
  if (!c.Links.empty()) j["externalLink"] = c.Links;
  if (c.CodeLocation) j["location"] = *c.CodeLocation;
  j["IsDependencyIncident"] = c.IsDependencyIncident;
}

void from_json(const json& j, IncidentContext& c) {
  c = IncidentContext{};
  if (j.is_null()) return;
  requireObject(j);
  get(j, "fileURI", c.FileURI);
  getInteger(j, "effort", c.Effort);
  getInteger(j, "lineNumber", c.LineNumber);
  get(j, "variables", c.Variables);
  get(j, "externalLink", c.Links);
  if (const json* m = member(j, "location")) c.CodeLocation = m->get<engine::Location>();
  get(j, "IsDependencyIncident", c.IsDependencyIncident);
}

void to_json(json& j, const ProviderEvaluateResponse& r) {
  j = json::object();
  j["matched"] = r.Matched;
  j["incidents"] = r.Incidents;
  j["templateContext"] = r.TemplateContext.empty() ? json::object() : json(r.TemplateContext);
}

void from_json(const json& j, ProviderEvaluateResponse& r) {
  r = ProviderEvaluateResponse{};
  if (j.is_null()) return;
  requireObject(j);
  get(j, "matched", r.Matched);
  get(j, "incidents", r.Incidents);
  get(j, "templateContext", r.TemplateContext);
}

void to_json(json& j, const ConditionsByCap& c) {
  json conditions = json::array();
  for (const auto& cond : c.Conditions) conditions.push_back(Base64Encode(cond));
  j = json{{"cap", c.Cap}, {"conditions", std::move(conditions)}};
}

void from_json(const json& j, ConditionsByCap& c) {
  c = ConditionsByCap{};
  if (j.is_null()) return;
  requireObject(j);
  get(j, "cap", c.Cap);
  std::vector<std::string> encoded;
  get(j, "conditions", encoded);
  for (const auto& e : encoded) {
    auto raw = Base64Decode(e);
    if (!raw.ok()) throw json::other_error::create(501, "conditions: " + raw.error().message(), &j);
    c.Conditions.push_back(std::move(raw).value());
  }
}

void to_json(json& j, const ProviderContext& c) {
  j = json::object();
  j["tags"] = c.Tags.empty() ? json::object() : json(c.Tags);
  j["template"] = c.Template.empty() ? json::object() : json(c.Template);
  j["ruleID"] = c.RuleID;
  putIfNotEmpty(j, "depLabelSelector", c.DepLabelSelector);
}

void from_json(const json& j, ProviderContext& c) {
  c = ProviderContext{};
  if (j.is_null()) return;
  requireObject(j);
  get(j, "tags", c.Tags);
  get(j, "template", c.Template);
  get(j, "ruleID", c.RuleID);
  get(j, "depLabelSelector", c.DepLabelSelector);
}

}  // namespace jprov::provider
