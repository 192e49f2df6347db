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
  ~LogCapture() {
    std::fclose(file_);
    std::free(buf_);
  }
  core::Logger logger(int level = 5) {
    return core::Logger(std::make_shared<core::LogSink>(file_, level));
  }
  std::string text() {
    std::fflush(file_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  FILE* file_;
};

TEST(ToProviderCap, DependencyConditionSchemaCarriesTitlesAndDescriptions) {
  OpenAPIReflector reflector;
  LogCapture logs;
  auto cap = ToProviderCap(reflector, logs.logger(), *DependencyConditionCapSchema(), "dependency");
  ASSERT_TRUE(cap.ok()) << cap.error().message();
  EXPECT_EQ(cap->Name, "dependency");
  EXPECT_TRUE(cap->Output.is_null());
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
  EXPECT_EQ(cap->Input, want);
  EXPECT_EQ(logs.text(), "");

  const json& doc = reflector.Document();
  EXPECT_EQ(doc.at("openapi"), "3.0.3");
  EXPECT_EQ(doc.at("components").at("schemas").at("DependencyConditionCap"), want);
}

TEST(OpenAPIReflector, ReflectsAJSONSchemaWithNestedRecordsInline) {
  auto inner = std::make_shared<const RecordSchema>(
      RecordSchema{"inner", {{"v", SchemaType::Of(SchemaKind::Integer), "", "", true}}});
  RecordSchema outer{"outer",
                     {{"list", SchemaType::ArrayOf(SchemaType::RecordOf(inner)), "", "", false},
                      {"one", SchemaType::RecordOf(inner), "", "", false},
                      {"any", SchemaType::Of(SchemaKind::Map), "", "", true},
                      {"flag", SchemaType::Of(SchemaKind::Boolean), "", "", true},
                      {"num", SchemaType::Of(SchemaKind::Number), "", "", true}}};
  OpenAPIReflector reflector("3.0.3");
  auto js = reflector.Reflect(outer);
  ASSERT_TRUE(js.ok()) << js.error().message();
  EXPECT_EQ(js->at("$schema"), "https://json-schema.org/draft/2020-12/schema");
  const json innerSchema = {{"type", "object"},
                            {"additionalProperties", false},
                            {"properties", {{"v", {{"type", "integer"}}}}}};
  EXPECT_EQ(js->at("properties").at("list"), (json{{"type", "array"}, {"items", innerSchema}}));
  EXPECT_EQ(js->at("properties").at("one"), innerSchema);
  EXPECT_EQ(js->at("properties").at("any"), (json{{"type", "object"}}));
  EXPECT_EQ(js->at("required"), (json{"list", "one"}));

  auto oa = JSONSchemaToOpenAPI(*js);
  ASSERT_TRUE(oa.ok());
  EXPECT_FALSE(oa->contains("$schema"));
}

TEST(OpenAPIReflector, RefusesBrokenDescriptions) {
  auto self = std::make_shared<RecordSchema>(RecordSchema{"self", {}});
  self->Fields.push_back({"me", SchemaType::RecordOf(self), "", "", true});
  struct Case {
    const char* name;
    RecordSchema record;
    const char* want;
  };
  const Case cases[] = {
      {"no key", {"r", {{"", SchemaType::Of(SchemaKind::String), "", "", false}}}, "no JSON key"},
      {"repeated key",
       {"r",
        {{"a", SchemaType::Of(SchemaKind::String), "", "", false},
         {"a", SchemaType::Of(SchemaKind::Integer), "", "", false}}},
       "has the JSON key \"a\" twice"},
      {"array without items",
       {"r", {{"a", SchemaType::Of(SchemaKind::Array), "", "", false}}},
       "field \"a\" of record r: array without an element type"},
      {"record without record",
       {"r", {{"a", SchemaType::Of(SchemaKind::Record), "", "", false}}},
       "record field without its record"},
      {"recursive", *self, "contains itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenAPIReflector reflector;
    auto js = reflector.Reflect(c.record);
    ASSERT_FALSE(js.ok());
    EXPECT_NE(js.error().message().find(c.want), std::string::npos) << js.error().message();
  }
  self->Fields.clear();  // break the cycle so the record is freed
}

TEST(ToProviderCap, LogsFixItAndReturnsTheError) {
  RecordSchema broken{"broken", {{"", SchemaType::Of(SchemaKind::String), "", "", false}}};
  OpenAPIReflector reflector;
  LogCapture logs;
  auto cap = ToProviderCap(reflector, logs.logger(), broken, "x");
  ASSERT_FALSE(cap.ok());
  std::string line = logs.text();
  EXPECT_NE(line.find("level=error"), std::string::npos) << line;
  EXPECT_NE(line.find("msg=\"fix it\""), std::string::npos) << line;
  EXPECT_NE(line.find(cap.error().message()), std::string::npos) << line;
  EXPECT_FALSE(reflector.Document().at("components").at("schemas").contains("broken"));
}

TEST(JSONSchemaToOpenAPI, TranslatesWhatDiffers) {
  json in = {{"$schema", "https://json-schema.org/draft/2020-12/schema"},
             {"$id", "x"},
             {"type", "object"},
             {"properties",
              {{"a", {{"type", {"string", "null"}}}},
               {"b", {{"const", 3}, {"examples", {7, 8}}}},
               {"c", {{"type", "array"}, {"items", {{"type", {"null", "integer"}}}}}}}}};
  auto out = JSONSchemaToOpenAPI(in);
  ASSERT_TRUE(out.ok()) << out.error().message();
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
  const Case bad[] = {
      {"ref", {{"properties", {{"a", {{"$ref", "#/$defs/A"}}}}}}},
      {"two types", {{"type", {"string", "integer"}}}},
      {"not an object", json::array()},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(JSONSchemaToOpenAPI(c.in).ok());
  }
}

}  // namespace
}  // namespace jprov::provider
