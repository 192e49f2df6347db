/*
 * Maps the shared records to and from JSON, reads a rule context from YAML, and handles dependency
 * trees and the details that dependencies share. The from_json functions follow one pattern: reset
 * the record, accept null as the default record, refuse anything else that is not an object, then
 * read the members that are present. Wrong kinds surface there as nlohmann exceptions, while the
 * YAML reader returns core::Error. The to_json functions leave out many empty values, and reading
 * back relies on the reset to restore them. A new field usually needs a line in both directions.
 */
#include "records/records.h"

#include <cmath>
#include <limits>
#include <utility>

#include "records/base64.h"
#include "records/yaml_node.h"

namespace jprov::provider {

namespace {

using nlohmann::json;

// Needed because find on a non-object just reports nothing found, so an array or a string would
// otherwise be read as an empty record.
void RequireObject(const json& j) {
  if (!j.is_object()) {
    throw json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(),
                                   &j);
  }
}

// The member key when present and not null.
const json* Member(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// Leaves out untouched when the member is absent or null, so the caller must have set the default
// first. A value of the wrong kind throws from get_to.
template <class T>
void Get(const json& j, const char* key, T& out) {
  if (const json* m = Member(j, key)) m->get_to(out);
}

// A whole number within T; fractions and out-of-range values are refused rather than cast.
template <class T>
T ReadInteger(const json& j) {
  // Tested first because is_number_integer is also true for unsigned values, and one above the
  // int64 range would turn negative there. A value too large for T falls through to the throw at
  // the end.
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
  } else if (j.is_number_integer()) {
    auto v = j.get<int64_t>();
    if (v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max()) {
      return static_cast<T>(v);
    }
  } else if (j.is_number_float()) {
    // A float counts when it is whole: 3.0 gives 3, while 2.5 falls through to the throw. For a
    // 32-bit int the upper bound is 2147483648.0, exclusive, so 2147483647.0 still passes.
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
  // Reached by numbers of all three representations that failed their range or wholeness test;
  // values that are not numbers have already thrown above.
  throw json::out_of_range::create(406, "number " + j.dump() + " does not fit", &j);
}

// Sets out only when the member is there, so an absent value stays distinct from 0.
template <class T>
void GetInteger(const json& j, const char* key, std::optional<T>& out) {
  if (const json* m = Member(j, key)) out = ReadInteger<T>(*m);
}

// Tests the same fields that to_json writes for a Dep. A field added there must be added here too,
// or a tree item whose dependency holds only that field would lose its "dep" key.
bool IsEmpty(const Dep& d) {
  return d.name.empty() && d.version.empty() && d.Classifier().empty() && d.Type().empty() &&
         !d.indirect && d.ResolvedIdentifier().empty() && !d.HasExtras() && d.GetLabels().empty() &&
         d.FileUriPrefix().empty();
}

// The key is left out altogether, which Get later reads back as the empty string.
void PutIfNotEmpty(json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Gives up at the first member that cannot be read; the partly filled template is dropped.
core::Result<engine::ChainTemplate> ChainTemplateFromYaml(const YAML::Node& n) {
  engine::ChainTemplate t;
  if (auto err = yamlnode::RequireMap(n, "ChainTemplate")) return err;
  if (auto err = yamlnode::ReadStringList(n, "filepaths", t.filepaths)) return err;
  if (auto err = yamlnode::ReadAnyMap(n, "extras", t.extras)) return err;
  if (auto err = yamlnode::ReadStringList(n, "excludedPaths", t.excluded_paths)) return err;
  return t;
}

}  // namespace

std::map<std::string, std::string> Proxy::ToEnvVars() const {
  std::map<std::string, std::string> env;
  if (!http_proxy.empty()) env["http_proxy"] = http_proxy;
  if (!https_proxy.empty()) env["https_proxy"] = https_proxy;
  if (!no_proxy.empty()) env["no_proxy"] = no_proxy;
  return env;
}

// Each stack entry is a list and the index of its next item, so the stack is as high as the
// current depth, not the size of the tree. For A with children B and C, followed by D, the order
// is A, B, C, D. fn must not change the tree, since the stack holds pointers into it.
core::Error WalkDagPreOrder(const std::vector<DepDAGItem>& items,
                            const std::function<core::Error(const DepDAGItem&)>& fn) {
  std::vector<std::pair<const std::vector<DepDAGItem>*, size_t>> stack{{&items, 0}};
  while (!stack.empty()) {
    auto& [list, next] = stack.back();
    // This list is done. The parent's index was advanced before its children were pushed, so the
    // walk resumes at the next sibling.
    if (next == list->size()) {
      stack.pop_back();
      continue;
    }
    // The index is advanced here because the push below may reallocate the stack and leave next
    // dangling. item stays valid, as it refers to the tree and not to the stack.
    const DepDAGItem& item = (*list)[next++];
    if (core::Error err = fn(item)) return err;
    if (!item.added_deps.empty()) stack.emplace_back(&item.added_deps, 0);
  }
  return core::Error();
}

// The copied dependencies share their details with the tree, so flattening does not duplicate
// labels or extras. The walk's result is dropped because this callback returns no error.
std::vector<Dep> ConvertDagItemsToList(const std::vector<DepDAGItem>& items) {
  std::vector<Dep> out;
  (void)WalkDagPreOrder(items, [&](const DepDAGItem& item) {
    out.push_back(item.dep);
    return core::Error();
  });
  return out;
}

// Reads the same keys as from_json for ProviderContext; a key added to one belongs in the other as
// well.
core::Result<ProviderContext> ProviderContextFromYAML(std::string_view text) {
  auto root = yamlnode::Load(text);
  if (!root.Ok()) return root.Error();
  const YAML::Node& n = *root;
  ProviderContext c;
  if (auto err = yamlnode::RequireMap(n, "ProviderContext")) return err;
  if (auto err = yamlnode::ReadAnyMap(n, "tags", c.tags)) return err;
  YAML::Node templates = yamlnode::Member(n, "template");
  // A missing template key and an explicit null both mean no templates; any other value that is
  // not a map is an error that names its line.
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
      auto t = ChainTemplateFromYaml(kv.second);
      if (!t.Ok()) return t.Error();
      // emplace keeps the first entry when a template name occurs twice.
      c.templates.emplace(kv.first.Scalar(), std::move(t).Value());
    }
  }
  if (auto err = yamlnode::ReadString(n, "ruleID", c.rule_id)) return err;
  if (auto err = yamlnode::ReadString(n, "depLabelSelector", c.dep_label_selector)) return err;
  return c;
}

// Falls back to one shared empty value, so the getters need no null check. The reference is good
// only until a setter or ShareDetails replaces the details.
const DepDetails& Dep::Details() const {
  static const DepDetails kNone;
  return details_ ? *details_ : kNone;
}

DepDetails& Dep::MutableDetails() {
  // Copy on write: details shared with other dependencies are never changed in place.
  if (!details_) {
    details_ = std::make_shared<DepDetails>();
  } else if (details_.use_count() > 1) {
    details_ = std::make_shared<DepDetails>(*details_);
  }
  // From here this dependency is the sole owner. Do not keep the reference across a copy of the
  // Dep: the copy shares the same details, and a write through the old reference would change
  // both.
  return *details_;
}

// Starts from the generic map and then assigns the typed values, so a typed key replaces a generic
// one of the same name.
AnyMap Dep::AllExtras() const {
  AnyMap all = Extras();
  if (const MavenExtras* maven = Maven()) {
    all["groupId"] = maven->group_id;
    all["artifactId"] = maven->artifact_id;
    all["pomPath"] = maven->pom_path;
  }
  if (base_dep) {
    // Recurses through the base dependency's own extras and ends at one without a base_dep. Name,
    // version and extras are written here even when empty.
    all["baseDep"] =
        json{{"name", base_dep->name}, {"version", base_dep->version}, {"extras", base_dep->AllExtras()}};
  }
  return all;
}

// Looks in the same order of precedence as AllExtras but avoids building the whole map for most
// keys. With Maven extras present, an empty group id is found as an empty string, not reported as
// absent.
std::optional<Value> Dep::FindExtra(std::string_view key) const {
  if (const MavenExtras* maven = Maven()) {
    if (key == "groupId") return maven->group_id;
    if (key == "artifactId") return maven->artifact_id;
    if (key == "pomPath") return maven->pom_path;
  }
  // Only this key needs the full map. The value is copied into the result before the temporary map
  // is destroyed.
  if (base_dep && key == "baseDep") return AllExtras().at("baseDep");
  const AnyMap& extras = Extras();
  auto it = extras.find(std::string(key));
  if (it == extras.end()) return std::nullopt;
  return it->second;
}

void to_json(json& j, const Dep& d) {
  j = json::object();
  PutIfNotEmpty(j, "name", d.name);
  PutIfNotEmpty(j, "version", d.version);
  PutIfNotEmpty(j, "classifier", d.Classifier());
  PutIfNotEmpty(j, "type", d.Type());
  if (d.indirect) j["indirect"] = true;
  PutIfNotEmpty(j, "resolvedIdentifier", d.ResolvedIdentifier());
  // Typed and generic extras are merged into one object, so the output does not show which were
  // held typed.
  if (d.HasExtras()) j["extras"] = d.AllExtras();
  if (!d.GetLabels().empty()) j["labels"] = d.GetLabels();
  PutIfNotEmpty(j, "prefix", d.FileUriPrefix());
}

void from_json(const json& j, Dep& d) {
  d = Dep{};
  if (j.is_null()) return;
  RequireObject(j);
  Get(j, "name", d.name);
  Get(j, "version", d.version);
  Get(j, "indirect", d.indirect);
  DepDetails details;
  Get(j, "classifier", details.classifier);
  Get(j, "type", details.type);
  Get(j, "resolvedIdentifier", details.resolved_identifier);
  // All extras land in the generic map, including "groupId" and "baseDep"; Maven() and base_dep
  // stay null. FindExtra and AllExtras still return them.
  Get(j, "extras", details.extras);
  Get(j, "labels", details.labels);
  Get(j, "prefix", details.file_uri_prefix);
  // Details are allocated only when one of them is set, so a dependency with just a name and a
  // version costs no extra object. Each detail read above must be tested here, or it is lost when
  // it is the only one.
  if (!details.classifier.empty() || !details.type.empty() ||
      !details.resolved_identifier.empty() || !details.extras.empty() || !details.labels.empty() ||
      !details.file_uri_prefix.empty()) {
    d.ShareDetails(std::make_shared<DepDetails>(std::move(details)));
  }
}

// Children are converted by this same function, called again through the vector. An item with
// neither a dependency nor children becomes {}.
void to_json(json& j, const DepDAGItem& d) {
  j = json::object();
  if (!IsEmpty(d.dep)) j["dep"] = d.dep;
  if (!d.added_deps.empty()) j["addedDep"] = d.added_deps;
}

void from_json(const json& j, DepDAGItem& d) {
  d = DepDAGItem{};
  if (j.is_null()) return;
  RequireObject(j);
  Get(j, "dep", d.dep);
  Get(j, "addedDep", d.added_deps);
}

// cgi has no key here, so it is false after reading back.
void to_json(json& j, const Proxy& p) {
  j = json::object();
  PutIfNotEmpty(j, "httpproxy", p.http_proxy);
  PutIfNotEmpty(j, "httpsproxy", p.https_proxy);
  PutIfNotEmpty(j, "noproxy", p.no_proxy);
}

void from_json(const json& j, Proxy& p) {
  p = Proxy{};
  if (j.is_null()) return;
  RequireObject(j);
  Get(j, "httpproxy", p.http_proxy);
  Get(j, "httpsproxy", p.https_proxy);
  Get(j, "noproxy", p.no_proxy);
}

// analysisMode, pipeName and initialized are written even when empty or false; the other keys
// appear only when set.
void to_json(json& j, const InitConfig& c) {
  j = json::object();
  PutIfNotEmpty(j, "location", c.location);
  PutIfNotEmpty(j, "dependencyPath", c.dependency_path);
  j["analysisMode"] = c.analysis_mode;
  // A map that is set but empty is left out too, so it reads back as not set.
  if (c.provider_specific_config && !c.provider_specific_config->empty()) {
    j["providerSpecificConfig"] = *c.provider_specific_config;
  }
  if (c.proxy) j["proxyConfig"] = *c.proxy;
  j["pipeName"] = c.pipe_name;
  j["initialized"] = c.initialized;
  if (c.log_level) j["logLevel"] = *c.log_level;
}

void from_json(const json& j, InitConfig& c) {
  c = InitConfig{};
  if (j.is_null()) return;
  RequireObject(j);
  Get(j, "location", c.location);
  Get(j, "dependencyPath", c.dependency_path);
  Get(j, "analysisMode", c.analysis_mode);
  if (const json* m = Member(j, "providerSpecificConfig"))
    c.provider_specific_config = m->get<AnyMap>();
  // Read through Member so that an absent proxy stays unset, while {} gives a proxy with empty
  // values.
  if (const json* m = Member(j, "proxyConfig")) c.proxy = m->get<Proxy>();
  Get(j, "pipeName", c.pipe_name);
  Get(j, "initialized", c.initialized);
  GetInteger(j, "logLevel", c.log_level);
}

// context_lines is not written, so it is 0 after reading back.
void to_json(json& j, const Config& c) {
  j = json::object();
  PutIfNotEmpty(j, "name", c.name);
  PutIfNotEmpty(j, "binaryPath", c.binary_path);
  PutIfNotEmpty(j, "address", c.address);
  if (c.use_socket) j["useSocket"] = true;
  PutIfNotEmpty(j, "certPath", c.cert_path);
  PutIfNotEmpty(j, "jwtToken", c.jwt_token);
  if (c.proxy) j["proxyConfig"] = *c.proxy;
  if (!c.init_config.empty()) j["initConfig"] = c.init_config;
  if (c.log_level) j["logLevel"] = *c.log_level;
}

void from_json(const json& j, Config& c) {
  c = Config{};
  if (j.is_null()) return;
  RequireObject(j);
  Get(j, "name", c.name);
  Get(j, "binaryPath", c.binary_path);
  Get(j, "address", c.address);
  Get(j, "useSocket", c.use_socket);
  Get(j, "certPath", c.cert_path);
  Get(j, "jwtToken", c.jwt_token);
  if (const json* m = Member(j, "proxyConfig")) c.proxy = m->get<Proxy>();
  // Each element goes through from_json for InitConfig, so a null element becomes a default
  // configuration.
  Get(j, "initConfig", c.init_config);
  GetInteger(j, "logLevel", c.log_level);
}

// Both keys are written even when empty.
void to_json(json& j, const ExternalLinks& l) { j = json{{"url", l.url}, {"title", l.title}}; }

void from_json(const json& j, ExternalLinks& l) {
  l = ExternalLinks{};
  if (j.is_null()) return;
  RequireObject(j);
  Get(j, "url", l.url);
  Get(j, "title", l.title);
}

// Copies every string out of the views, so the result outlives the source; call it before the
// incident is released. Effort and links stay unset because a view has none.
IncidentContext IncidentFromView(const IncidentView& v) {
  IncidentContext inc;
  inc.file_uri = v.file_uri;
  inc.line_number = v.line_number;
  for (const auto& [key, value] : v.variables) inc.variables.emplace(key, value);
  inc.code_location = v.code_location;
  inc.is_dependency_incident = v.is_dependency_incident;
  return inc;
}

void to_json(json& j, const IncidentContext& c) {
  j = json::object();
  j["fileURI"] = c.file_uri;
  // Tests whether a value is set, not whether it is zero: an effort or a line number of 0 is still
  // written.
  if (c.effort) j["effort"] = *c.effort;
  if (c.line_number) j["lineNumber"] = *c.line_number;
  if (!c.variables.empty()) j["variables"] = c.variables;
  if (!c.links.empty()) j["externalLink"] = c.links;
  if (c.code_location) j["location"] = *c.code_location;
  j["IsDependencyIncident"] = c.is_dependency_incident;
}

void from_json(const json& j, IncidentContext& c) {
  c = IncidentContext{};
  if (j.is_null()) return;
  RequireObject(j);
  Get(j, "fileURI", c.file_uri);
  GetInteger(j, "effort", c.effort);
  GetInteger(j, "lineNumber", c.line_number);
  Get(j, "variables", c.variables);
  Get(j, "externalLink", c.links);
  if (const json* m = Member(j, "location")) c.code_location = m->get<engine::Location>();
  Get(j, "IsDependencyIncident", c.is_dependency_incident);
}

// pending is not consulted, so a response whose incidents are still deferred shows an empty list
// here. All three keys are written even when empty.
void to_json(json& j, const ProviderEvaluateResponse& r) {
  j = json::object();
  j["matched"] = r.matched;
  j["incidents"] = r.incidents;
  j["templateContext"] = r.template_context.empty() ? json::object() : json(r.template_context);
}

void from_json(const json& j, ProviderEvaluateResponse& r) {
  r = ProviderEvaluateResponse{};
  if (j.is_null()) return;
  RequireObject(j);
  Get(j, "matched", r.matched);
  Get(j, "incidents", r.incidents);
  Get(j, "templateContext", r.template_context);
}

void to_json(json& j, const ConditionsByCap& c) {
  json conditions = json::array();
  // Conditions are raw bytes, which need not be valid UTF-8 as JSON text must be. The bytes "ab"
  // become "YWI=".
  for (const auto& cond : c.conditions) conditions.push_back(Base64Encode(cond));
  j = json{{"cap", c.cap}, {"conditions", std::move(conditions)}};
}

void from_json(const json& j, ConditionsByCap& c) {
  c = ConditionsByCap{};
  if (j.is_null()) return;
  RequireObject(j);
  Get(j, "cap", c.cap);
  std::vector<std::string> encoded;
  Get(j, "conditions", encoded);
  for (const auto& e : encoded) {
    auto raw = Base64Decode(e);
    // Rethrown as an nlohmann exception so that callers who catch that family see bad Base64 like
    // any other bad value. Conditions decoded before the bad one remain in c.
    if (!raw.Ok()) throw json::other_error::create(501, "conditions: " + raw.Error().Message(), &j);
    c.conditions.push_back(std::move(raw).Value());
  }
}

// tags, template and ruleID are written even when empty, the maps as {}; only depLabelSelector is
// left out.
void to_json(json& j, const ProviderContext& c) {
  j = json::object();
  j["tags"] = c.tags.empty() ? json::object() : json(c.tags);
  j["template"] = c.templates.empty() ? json::object() : json(c.templates);
  j["ruleID"] = c.rule_id;
  PutIfNotEmpty(j, "depLabelSelector", c.dep_label_selector);
}

void from_json(const json& j, ProviderContext& c) {
  c = ProviderContext{};
  if (j.is_null()) return;
  RequireObject(j);
  Get(j, "tags", c.tags);
  Get(j, "template", c.templates);
  Get(j, "ruleID", c.rule_id);
  Get(j, "depLabelSelector", c.dep_label_selector);
}

}  // namespace jprov::provider
