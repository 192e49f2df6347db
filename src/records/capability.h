// Capability schemas. C++ has no type reflection, so each input record describes itself with
// a RecordSchema (JSON keys, kinds, titles, descriptions, omitempty); a SchemaReflector turns
// that description into a JSON Schema, which ToProviderCap converts to an OpenAPI 3.0 schema.
// Nested records are inlined as nested object schemas (no $ref).
// Thread rules: a reflector is used by one thread at a time; the rest are pure functions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "records/records.h"

namespace jprov::provider {

struct RecordSchema;

enum class SchemaKind { kString, kInteger, kNumber, kBoolean, kArray, kMap, kRecord };

struct SchemaType {
  SchemaKind kind = SchemaKind::kString;
  std::shared_ptr<const SchemaType> items;     // element type of an Array
  std::shared_ptr<const RecordSchema> record;  // the record of a Record

  static SchemaType Of(SchemaKind k) { return SchemaType{k, nullptr, nullptr}; }
  static SchemaType ArrayOf(SchemaType items);
  static SchemaType RecordOf(std::shared_ptr<const RecordSchema> r);
};

struct SchemaField {
  std::string key;  // JSON key
  SchemaType type;
  std::string title;
  std::string description;
  bool omit_empty = false;  // omitempty fields are not required
};

struct RecordSchema {
  std::string name;  // the record's type name
  std::vector<SchemaField> fields;
};

// Generates JSON Schemas and collects the converted ones into an OpenAPI document.
class SchemaReflector {
 public:
  virtual ~SchemaReflector() = default;
  // The JSON Schema (draft 2020-12) of the record.
  virtual core::Result<Value> Reflect(const RecordSchema& record) = 0;
  // Files a converted schema under components.schemas of the document.
  virtual void AddComponent(const std::string& name, const Value& open_api_schema) = 0;
  // {"openapi": <version>, "info": ..., "paths": {}, "components": {"schemas": ...}}
  virtual const Value& Document() const = 0;
};

// The reflector in use. Fails on a field without a key, a repeated key, an array without an
// element type, a record field without its record, or a record that contains itself.
class OpenAPIReflector final : public SchemaReflector {
 public:
  explicit OpenAPIReflector(std::string open_api_version = "3.0.3");
  core::Result<Value> Reflect(const RecordSchema& record) override;
  void AddComponent(const std::string& name, const Value& open_api_schema) override;
  const Value& Document() const override { return doc_; }

 private:
  Value doc_;
};

// JSON Schema -> OpenAPI 3.0 Schema Object: "$schema"/"$id" dropped, a type list with "null"
// becomes the type plus "nullable", "const" becomes a one-value "enum", "examples" the first
// "example". Fails on what 3.0 cannot say ($ref/$defs, several non-null types).
core::Result<Value> JSONSchemaToOpenAPI(const Value& json_schema);

// A capability named name whose Input is the OpenAPI schema of input (Output empty). On
// failure logs "fix it" at error level with the error and returns it.
core::Result<Capability> ToProviderCap(SchemaReflector& reflector, const core::Logger& log,
                                       const RecordSchema& input, const std::string& name);

// The input record of the "dependency" capability and its description.
struct DependencyConditionCap {
  std::string upperbound;  // "upperbound", omit
  std::string lowerbound;  // "lowerbound", omit
  std::string name;        // "name"
  std::string name_regex;   // "name_regex", omit
};
std::shared_ptr<const RecordSchema> DependencyConditionCapSchema();

}  // namespace jprov::provider
