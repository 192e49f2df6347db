#include "records/capability.h"

#include <set>
#include <utility>

namespace jprov::provider {

namespace {

using nlohmann::json;

core::Result<json> typeSchema(const SchemaType& t, std::set<const RecordSchema*>& open);

core::Result<json> recordSchema(const RecordSchema& r, std::set<const RecordSchema*>& open) {
  if (!open.insert(&r).second) {
    return core::Error::New("record " + r.Name + " contains itself; recursive records are not " +
                            "supported");
  }
  json props = json::object();
  json required = json::array();
  for (size_t i = 0; i < r.Fields.size(); ++i) {
    const SchemaField& f = r.Fields[i];
    if (f.Key.empty()) {
      return core::Error::New("field " + std::to_string(i) + " of record " + r.Name +
                              " has no JSON key");
    }
    if (props.contains(f.Key)) {
      return core::Error::New("record " + r.Name + " has the JSON key \"" + f.Key + "\" twice");
    }
    auto fs = typeSchema(f.Type, open);
    if (!fs.ok()) {
      return core::Error::Wrap(fs.error(), "field \"" + f.Key + "\" of record " + r.Name);
    }
    json s = std::move(fs).value();
    if (!f.Title.empty()) s["title"] = f.Title;
    if (!f.Description.empty()) s["description"] = f.Description;
    props[f.Key] = std::move(s);
    if (!f.OmitEmpty) required.push_back(f.Key);
  }
  open.erase(&r);
  json out = {
      {"type", "object"}, {"properties", std::move(props)}, {"additionalProperties", false}};
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

core::Result<json> typeSchema(const SchemaType& t, std::set<const RecordSchema*>& open) {
  switch (t.Kind) {
    case SchemaKind::String:
      return json{{"type", "string"}};
    case SchemaKind::Integer:
      return json{{"type", "integer"}};
    case SchemaKind::Number:
      return json{{"type", "number"}};
    case SchemaKind::Boolean:
      return json{{"type", "boolean"}};
    case SchemaKind::Map:
      return json{{"type", "object"}};
    case SchemaKind::Array: {
      if (!t.Items) return core::Error::New("array without an element type");
      auto items = typeSchema(*t.Items, open);
      if (!items.ok()) return items.error();
      return json{{"type", "array"}, {"items", std::move(items).value()}};
    }
    case SchemaKind::Record:
      if (!t.Record) return core::Error::New("record field without its record");
      return recordSchema(*t.Record, open);
  }
  return core::Error::New("unknown schema kind");
}

core::Error convertInPlace(json& s, const std::string& where);

core::Error convertChild(json& s, const char* key, const std::string& where) {
  auto it = s.find(key);
  if (it == s.end() || !it->is_object()) return core::Error();
  return convertInPlace(*it, where + "/" + key);
}

core::Error convertInPlace(json& s, const std::string& where) {
  if (!s.is_object()) return core::Error();
  s.erase("$schema");
  s.erase("$id");
  if (s.contains("$ref") || s.contains("$defs") || s.contains("definitions")) {
    return core::Error::New("cannot convert " + where + ": references are not supported");
  }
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
    s["enum"] = json::array({*it});
    s.erase("const");
  }
  if (auto it = s.find("examples"); it != s.end()) {
    if (it->is_array() && !it->empty()) s["example"] = (*it)[0];
    s.erase("examples");
  }
  if (auto it = s.find("properties"); it != s.end() && it->is_object()) {
    for (auto& [k, v] : it->items()) {
      if (auto err = convertInPlace(v, where + "/properties/" + k)) return err;
    }
  }
  if (auto err = convertChild(s, "items", where)) return err;
  return convertChild(s, "additionalProperties", where);
}

}  // namespace

SchemaType SchemaType::ArrayOf(SchemaType items) {
  return SchemaType{SchemaKind::Array, std::make_shared<const SchemaType>(std::move(items)),
                    nullptr};
}

SchemaType SchemaType::RecordOf(std::shared_ptr<const RecordSchema> r) {
  return SchemaType{SchemaKind::Record, nullptr, std::move(r)};
}

OpenAPIReflector::OpenAPIReflector(std::string openAPIVersion)
    : doc_({{"openapi", std::move(openAPIVersion)},
            {"info", {{"title", ""}, {"version", ""}}},
            {"paths", json::object()},
            {"components", {{"schemas", json::object()}}}}) {}

core::Result<Value> OpenAPIReflector::Reflect(const RecordSchema& record) {
  std::set<const RecordSchema*> open;
  auto s = recordSchema(record, open);
  if (!s.ok()) return s.error();
  json out = std::move(s).value();
  out["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  return out;
}

void OpenAPIReflector::AddComponent(const std::string& name, const Value& openAPISchema) {
  doc_["components"]["schemas"][name] = openAPISchema;
}

core::Result<Value> JSONSchemaToOpenAPI(const Value& jsonSchema) {
  if (!jsonSchema.is_object()) {
    return core::Error::New(std::string("cannot convert a JSON schema of type ") +
                            jsonSchema.type_name());
  }
  json out = jsonSchema;
  if (auto err = convertInPlace(out, "#")) return err;
  return out;
}

core::Result<Capability> ToProviderCap(SchemaReflector& reflector, const core::Logger& log,
                                       const RecordSchema& input, const std::string& name) {
  auto js = reflector.Reflect(input);
  if (!js.ok()) {
    log.error(js.error(), "fix it");
    return js.error();
  }
  auto oa = JSONSchemaToOpenAPI(*js);
  if (!oa.ok()) {
    log.error(oa.error(), "fix it");
    return oa.error();
  }
  reflector.AddComponent(input.Name, *oa);
  Capability cap;
  cap.Name = name;
  cap.Input = std::move(oa).value();
  return cap;
}

std::shared_ptr<const RecordSchema> DependencyConditionCapSchema() {
  static const auto schema = std::make_shared<const RecordSchema>(RecordSchema{
      "DependencyConditionCap",
      {
          {"upperbound", SchemaType::Of(SchemaKind::String), "Upperbound",
           "Match versions lower than or equal to", true},
          {"lowerbound", SchemaType::Of(SchemaKind::String), "Lowerbound",
           "Match versions greater than or equal to", true},
          {"name", SchemaType::Of(SchemaKind::String), "Name", "Name of the dependency", false},
          {"name_regex", SchemaType::Of(SchemaKind::String), "NameRegex",
           "Regex pattern to match the name", true},
      }});
  return schema;
}

}  // namespace jprov::provider
