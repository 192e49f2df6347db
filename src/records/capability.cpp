/*
 * Turns hand-written record descriptions into JSON Schema and then into the OpenAPI 3.0 form that
 * a capability carries as its input. One pair of mutually recursive helpers builds the schema from
 * a record and its field types; a second pair rewrites a finished schema in place. ToProviderCap
 * runs the whole path: reflect, convert, file the result in the reflector's document, return the
 * capability. Failures travel up as core::Error values and end the run at the first one.
 */
#include "records/capability.h"

#include <set>
#include <utility>

namespace jprov::provider {

namespace {

using nlohmann::json;

// Declared ahead because the two builders call each other: a field's type may be a record, and a
// record is made of field types.
core::Result<json> TypeSchemaJson(const SchemaType& t, std::set<const RecordSchema*>& open);

// open holds the records on the path from the root down to this one, by address. Meeting one that
// is still open means a cycle, which would recurse without end when inlined, so it is refused.
core::Result<json> RecordSchemaJson(const RecordSchema& r, std::set<const RecordSchema*>& open) {
  if (!open.insert(&r).second) {
    return core::Error::New("record " + r.name + " contains itself; recursive records are not " +
                            "supported");
  }
  json props = json::object();
  json required = json::array();
  for (size_t i = 0; i < r.fields.size(); ++i) {
    const SchemaField& f = r.fields[i];
    if (f.key.empty()) {
      return core::Error::New("field " + std::to_string(i) + " of record " + r.name +
                              " has no JSON key");
    }
    // Without this check the second field would silently replace the first in props, and required
    // could list the key twice.
    if (props.contains(f.key)) {
      return core::Error::New("record " + r.name + " has the JSON key \"" + f.key + "\" twice");
    }
    auto fs = TypeSchemaJson(f.type, open);
    if (!fs.Ok()) {
      // Wrapped at each record level on the way out, so the error tells through which fields the
      // fault was reached.
      return core::Error::Wrap(fs.Error(), "field \"" + f.key + "\" of record " + r.name);
    }
    json s = std::move(fs).Value();
    if (!f.title.empty()) s["title"] = f.title;
    if (!f.description.empty()) s["description"] = f.description;
    props[f.key] = std::move(s);
    if (!f.omit_empty) required.push_back(f.key);
  }
  // Closed again so that two sibling fields may use the same record. The error returns above leave
  // it open, as the whole run ends there.
  open.erase(&r);
  json out = {
      {"type", "object"}, {"properties", std::move(props)}, {"additionalProperties", false}};
  // A record whose fields are all omitempty gets no required key rather than an empty list.
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

core::Result<json> TypeSchemaJson(const SchemaType& t, std::set<const RecordSchema*>& open) {
  switch (t.kind) {
    case SchemaKind::kString:
      return json{{"type", "string"}};
    case SchemaKind::kInteger:
      return json{{"type", "integer"}};
    case SchemaKind::kNumber:
      return json{{"type", "number"}};
    case SchemaKind::kBoolean:
      return json{{"type", "boolean"}};
    // The value type of a map is not described, so any JSON object fits.
    case SchemaKind::kMap:
      return json{{"type", "object"}};
    case SchemaKind::kArray: {
      if (!t.items) return core::Error::New("array without an element type");
      auto items = TypeSchemaJson(*t.items, open);
      if (!items.Ok()) return items.Error();
      return json{{"type", "array"}, {"items", std::move(items).Value()}};
    }
    case SchemaKind::kRecord:
      if (!t.record) return core::Error::New("record field without its record");
      return RecordSchemaJson(*t.record, open);
  }
  // Reached only when kind holds a value outside the enum.
  return core::Error::New("unknown schema kind");
}

core::Error ConvertInPlace(json& s, const std::string& where);

// Converts a subschema only when it is an object. The boolean additionalProperties that
// RecordSchemaJson writes is therefore left as it is.
core::Error ConvertChild(json& s, const char* key, const std::string& where) {
  auto it = s.find(key);
  if (it == s.end() || !it->is_object()) return core::Error();
  return ConvertInPlace(*it, where + "/" + key);
}

// where is the path of s from the root, such as #/properties/a/items, and serves only the error
// messages. On failure s may be left half converted, so callers work on a copy.
core::Error ConvertInPlace(json& s, const std::string& where) {
  if (!s.is_object()) return core::Error();
  s.erase("$schema");
  s.erase("$id");
  if (s.contains("$ref") || s.contains("$defs") || s.contains("definitions")) {
    return core::Error::New("cannot convert " + where + ": references are not supported");
  }
  // ["string", "null"] becomes type "string" with nullable true. ["null"] leaves no type and
  // ["string", "integer"] leaves two, so both fail.
  if (auto it = s.find("type"); it != s.end() && it->is_array()) {
    json types = json::array();
    bool nullable = false;
    for (const auto& t : *it) {
      if (t == "null") {
        nullable = true;
      } else {
        types.push_back(t);
      }
    }
    if (types.size() != 1) {
      return core::Error::New("cannot convert " + where + ": OpenAPI 3.0 allows one type, got " +
                              it->dump());
    }
    *it = types[0];
    if (nullable) s["nullable"] = true;
  }
  if (auto it = s.find("const"); it != s.end()) {
    // The value is copied into enum before const is erased; the other order would read a removed
    // element.
    s["enum"] = json::array({*it});
    s.erase("const");
  }
  if (auto it = s.find("examples"); it != s.end()) {
    // An empty list yields no example, but the examples key is still dropped below.
    if (it->is_array() && !it->empty()) s["example"] = (*it)[0];
    s.erase("examples");
  }
  if (auto it = s.find("properties"); it != s.end() && it->is_object()) {
    // Only the values are converted, so a property that happens to be named "type" or "const" is
    // not mistaken for a keyword.
    for (auto& [k, v] : it->items()) {
      if (auto err = ConvertInPlace(v, where + "/properties/" + k)) return err;
    }
  }
  if (auto err = ConvertChild(s, "items", where)) return err;
  return ConvertChild(s, "additionalProperties", where);
}

}  // namespace

SchemaType SchemaType::ArrayOf(SchemaType items) {
  return SchemaType{SchemaKind::kArray, std::make_shared<const SchemaType>(std::move(items)),
                    nullptr};
}

SchemaType SchemaType::RecordOf(std::shared_ptr<const RecordSchema> r) {
  return SchemaType{SchemaKind::kRecord, nullptr, std::move(r)};
}

// The empty objects are spelled out so that paths and schemas appear as {} from the start, before
// a component is added.
OpenAPIReflector::OpenAPIReflector(std::string open_api_version)
    : doc_({{"openapi", std::move(open_api_version)},
            {"info", {{"title", ""}, {"version", ""}}},
            {"paths", json::object()},
            {"components", {{"schemas", json::object()}}}}) {}

// The open set is new for each call, so a failed run leaves nothing behind for the next. "$schema"
// is set on the root only, not on inlined records.
core::Result<Value> OpenAPIReflector::Reflect(const RecordSchema& record) {
  std::set<const RecordSchema*> open;
  auto s = RecordSchemaJson(record, open);
  if (!s.Ok()) return s.Error();
  json out = std::move(s).Value();
  out["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  return out;
}

// A second schema under the same name replaces the first.
void OpenAPIReflector::AddComponent(const std::string& name, const Value& open_api_schema) {
  doc_["components"]["schemas"][name] = open_api_schema;
}

core::Result<Value> JSONSchemaToOpenAPI(const Value& json_schema) {
  if (!json_schema.is_object()) {
    return core::Error::New(std::string("cannot convert a JSON schema of type ") +
                            json_schema.type_name());
  }
  // Works on a copy, so the caller's schema stays unchanged even when the conversion fails.
  json out = json_schema;
  if (auto err = ConvertInPlace(out, "#")) return err;
  return out;
}

core::Result<Capability> ToProviderCap(SchemaReflector& reflector, const core::Logger& log,
                                       const RecordSchema& input, const std::string& name) {
  auto js = reflector.Reflect(input);
  if (!js.Ok()) {
    log.Error(js.Error(), "fix it");
    return js.Error();
  }
  auto oa = JSONSchemaToOpenAPI(*js);
  if (!oa.Ok()) {
    log.Error(oa.Error(), "fix it");
    return oa.Error();
  }
  // Filed under the record's type name, not the capability's name. This must come before the move
  // below, which empties oa.
  reflector.AddComponent(input.name, *oa);
  Capability cap;
  cap.name = name;
  cap.input = std::move(oa).Value();
  return cap;
}

// Built on the first call and then shared by all callers, which is possible because it is const.
// The last value of each field is omit_empty, so only "name" ends up in required.
std::shared_ptr<const RecordSchema> DependencyConditionCapSchema() {
  static const auto kSchema = std::make_shared<const RecordSchema>(RecordSchema{
      "DependencyConditionCap",
      {
          {"upperbound", SchemaType::Of(SchemaKind::kString), "Upperbound",
           "Match versions lower than or equal to", true},
          {"lowerbound", SchemaType::Of(SchemaKind::kString), "Lowerbound",
           "Match versions greater than or equal to", true},
          {"name", SchemaType::Of(SchemaKind::kString), "Name", "Name of the dependency", false},
          {"name_regex", SchemaType::Of(SchemaKind::kString), "NameRegex",
           "Regex pattern to match the name", true},
      }});
  return kSchema;
}

}  // namespace jprov::provider
