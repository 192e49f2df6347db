/*
 * Checks how record schemas become JSON Schema, OpenAPI 3.0.3 and provider capabilities.
 * OpenAPIReflector turns a RecordSchema into JSON Schema, JSONSchemaToOpenAPI rewrites the parts
 * that differ, and ToProviderCap yields a named capability while the schema is stored in the
 * reflector's document. Failures come back as results, whose message the tests search for a
 * fragment. LogCapture hands ToProviderCap a real logger and lets a test read afterwards what was
 * written.
 */
#include "records/capability.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace jprov::provider {
namespace {

using nlohmann::json;

// Collects the log lines written through a real sink.
class LogCapture {
 public:
  LogCapture() : file_(open_memstream(&buf_, &len_)) {}
  // The stream must be closed before the buffer is freed, because fclose can still write to it and
  // updates buf_ and len_. Loggers made here write to this FILE, so none may be used once the
  // capture is gone.
  ~LogCapture() {
    std::fclose(file_);
    std::free(buf_);
  }
  core::Logger Logger(int level = 5) {
    return core::Logger(std::make_shared<core::LogSink>(file_, level));
  }
  // open_memstream brings buf_ and len_ up to date only on a flush or close, so without the fflush
  // this could read a null or stale buffer.
  std::string Text() {
    std::fflush(file_);
    return std::string(buf_, len_);
  }

 private:
  // buf_ and len_ stand before file_ because members are initialised in declaration order; the
  // other way round, their initialisers would overwrite what open_memstream had stored.
  char* buf_ = nullptr;
  size_t len_ = 0;
  FILE* file_;
};

TEST(ToProviderCap, DependencyConditionSchemaCarriesTitlesAndDescriptions) {
  OpenAPIReflector reflector;
  LogCapture logs;
  auto cap = ToProviderCap(reflector, logs.Logger(), *DependencyConditionCapSchema(), "dependency");
  ASSERT_TRUE(cap.Ok()) << cap.Error().Message();
  EXPECT_EQ(cap->name, "dependency");
  EXPECT_TRUE(cap->output.is_null());
  const json want = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"name"}},
      {"properties",
       {{"upperbound",
         {{"type", "string"},
          {"title", "Upperbound"},
          {"description", "Match versions lower than or equal to"}}},
        {"lowerbound",
         {{"type", "string"},
          {"title", "Lowerbound"},
          {"description", "Match versions greater than or equal to"}}},
        {"name",
         {{"type", "string"}, {"title", "Name"}, {"description", "Name of the dependency"}}},
        {"name_regex",
         {{"type", "string"},
          {"title", "NameRegex"},
          {"description", "Regex pattern to match the name"}}}}}};
  EXPECT_EQ(cap->input, want);
  EXPECT_EQ(logs.Text(), "");

  // The component is filed under the record's own name, not under the capability name "dependency"
  // that was passed in.
  const json& doc = reflector.Document();
  EXPECT_EQ(doc.at("openapi"), "3.0.3");
  EXPECT_EQ(doc.at("components").at("schemas").at("DependencyConditionCap"), want);
}

TEST(OpenAPIReflector, ReflectsAJSONSchemaWithNestedRecordsInline) {
  auto inner = std::make_shared<const RecordSchema>(
      RecordSchema{"inner", {{"v", SchemaType::Of(SchemaKind::kInteger), "", "", true}}});
  // The last value of a field marks it as omittable: list and one have false and end up in
  // "required", the others have true and do not.
  RecordSchema outer{"outer",
                     {{"list", SchemaType::ArrayOf(SchemaType::RecordOf(inner)), "", "", false},
                      {"one", SchemaType::RecordOf(inner), "", "", false},
                      {"any", SchemaType::Of(SchemaKind::kMap), "", "", true},
                      {"flag", SchemaType::Of(SchemaKind::kBoolean), "", "", true},
                      {"num", SchemaType::Of(SchemaKind::kNumber), "", "", true}}};
  OpenAPIReflector reflector("3.0.3");
  auto js = reflector.Reflect(outer);
  ASSERT_TRUE(js.Ok()) << js.Error().Message();
  EXPECT_EQ(js->at("$schema"), "https://json-schema.org/draft/2020-12/schema");
  // inner is used twice and written out in full both times, with no $ref. Its only field is
  // omittable, so the schema has no "required" key at all.
  const json inner_schema = {{"type", "object"},
                            {"additionalProperties", false},
                            {"properties", {{"v", {{"type", "integer"}}}}}};
  EXPECT_EQ(js->at("properties").at("list"), (json{{"type", "array"}, {"items", inner_schema}}));
  EXPECT_EQ(js->at("properties").at("one"), inner_schema);
  EXPECT_EQ(js->at("properties").at("any"), (json{{"type", "object"}}));
  EXPECT_EQ(js->at("required"), (json{"list", "one"}));

  auto oa = JSONSchemaToOpenAPI(*js);
  ASSERT_TRUE(oa.Ok());
  EXPECT_FALSE(oa->contains("$schema"));
}

TEST(OpenAPIReflector, RefusesBrokenDescriptions) {
  auto self = std::make_shared<RecordSchema>(RecordSchema{"self", {}});
  self->fields.push_back({"me", SchemaType::RecordOf(self), "", "", true});
  struct Case {
    const char* name;
    RecordSchema record;
    const char* want;
  };
  // Of(kArray) and Of(kRecord) build types without the element or record that ArrayOf and RecordOf
  // attach. In the last case Reflect gets a copy of *self whose field still points at the
  // original, so the path runs from the copy to self and back to self.
  const Case cases[] = {
      {"no key", {"r", {{"", SchemaType::Of(SchemaKind::kString), "", "", false}}}, "no JSON key"},
      {"repeated key",
       {"r",
        {{"a", SchemaType::Of(SchemaKind::kString), "", "", false},
         {"a", SchemaType::Of(SchemaKind::kInteger), "", "", false}}},
       "has the JSON key \"a\" twice"},
      {"array without items",
       {"r", {{"a", SchemaType::Of(SchemaKind::kArray), "", "", false}}},
       "field \"a\" of record r: array without an element type"},
      {"record without record",
       {"r", {{"a", SchemaType::Of(SchemaKind::kRecord), "", "", false}}},
       "record field without its record"},
      {"recursive", *self, "contains itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenAPIReflector reflector;
    auto js = reflector.Reflect(c.record);
    ASSERT_FALSE(js.Ok());
    EXPECT_NE(js.Error().Message().find(c.want), std::string::npos) << js.Error().Message();
  }
  self->fields.clear();  // break the cycle so the record is freed
}

TEST(ToProviderCap, LogsFixItAndReturnsTheError) {
  RecordSchema broken{"broken", {{"", SchemaType::Of(SchemaKind::kString), "", "", false}}};
  OpenAPIReflector reflector;
  LogCapture logs;
  auto cap = ToProviderCap(reflector, logs.Logger(), broken, "x");
  ASSERT_FALSE(cap.Ok());
  std::string line = logs.Text();
  EXPECT_NE(line.find("level=error"), std::string::npos) << line;
  EXPECT_NE(line.find("msg=\"fix it\""), std::string::npos) << line;
  EXPECT_NE(line.find(cap.Error().Message()), std::string::npos) << line;
  // A failed conversion leaves no component behind. Both at() calls must still succeed, so
  // components and schemas have to exist even when no record was added.
  EXPECT_FALSE(reflector.Document().at("components").at("schemas").contains("broken"));
}

// A type list with null becomes the other type plus nullable, wherever null stands in the list.
// const 3 becomes the one-element enum [3], and of the examples 7 and 8 only the first is kept.
// The rewrite reaches into properties and items, and drops $schema and $id.
TEST(JSONSchemaToOpenAPI, TranslatesWhatDiffers) {
  json in = {{"$schema", "https://json-schema.org/draft/2020-12/schema"},
             {"$id", "x"},
             {"type", "object"},
             {"properties",
              {{"a", {{"type", {"string", "null"}}}},
               {"b", {{"const", 3}, {"examples", {7, 8}}}},
               {"c", {{"type", "array"}, {"items", {{"type", {"null", "integer"}}}}}}}}};
  auto out = JSONSchemaToOpenAPI(in);
  ASSERT_TRUE(out.Ok()) << out.Error().Message();
  EXPECT_EQ(
      *out,
      (json{{"type", "object"},
            {"properties",
             {{"a", {{"type", "string"}, {"nullable", true}}},
              {"b", {{"enum", {3}}, {"example", 7}}},
              {"c", {{"type", "array"}, {"items", {{"type", "integer"}, {"nullable", true}}}}}}}}));

  struct Case {
    const char* name;
    json in;
  };
  // These are refused, not approximated: a $ref, two types that are both non-null, and a root that
  // is not an object.
  const Case bad[] = {
      {"ref", {{"properties", {{"a", {{"$ref", "#/$defs/A"}}}}}}},
      {"two types", {{"type", {"string", "integer"}}}},
      {"not an object", json::array()},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(JSONSchemaToOpenAPI(c.in).Ok());
  }
}

}  // namespace
}  // namespace jprov::provider
