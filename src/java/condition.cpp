#include "java/condition.h"

#include <utility>

#include "records/yaml_node.h"

namespace jprov::java {

namespace yn = provider::yamlnode;
using provider::RecordSchema;
using provider::SchemaKind;
using provider::SchemaType;

namespace {

core::Result<annotated> readAnnotated(const YAML::Node& n) {
  annotated a;
  if (auto err = yn::RequireMap(n, "annotated")) return err;
  if (auto err = yn::ReadString(n, "pattern", a.Pattern)) return err;
  YAML::Node elems = yn::Member(n, "elements");
  if (elems.IsDefined() && !elems.IsNull()) {
    if (!elems.IsSequence()) {
      return core::Error::New("line " + std::to_string(yn::LineOf(elems)) +
                              ": cannot unmarshal elements into a list of elements");
    }
    for (const auto& item : elems) {
      if (auto err = yn::RequireMap(item, "element")) return err;
      element e;
      if (auto err = yn::ReadString(item, "name", e.Name)) return err;
      if (auto err = yn::ReadString(item, "value", e.Value)) return err;
      a.Elements.push_back(std::move(e));
    }
  }
  return a;
}

}  // namespace

core::Result<javaCondition> ParseJavaCondition(std::string_view yaml) {
  auto root = yn::Load(yaml);
  if (!root.ok()) return root.error();
  if (auto err = yn::RequireMap(*root, "javaCondition")) return err;
  javaCondition c;
  YAML::Node ref = yn::Member(*root, "referenced");
  if (auto err = yn::RequireMap(ref, "referenceCondition")) return err;
  referenceCondition& r = c.Referenced;
  if (auto err = yn::ReadString(ref, "pattern", r.Pattern)) return err;
  if (auto err = yn::ReadString(ref, "location", r.Location)) return err;
  auto a = readAnnotated(yn::Member(ref, "annotated"));
  if (!a.ok()) return a.error();
  r.Annotated = std::move(a).value();
  if (auto err = yn::ReadStringList(ref, "filepaths", r.Filepaths)) return err;
  return c;
}

void to_json(nlohmann::json& j, const element& e) {
  j = nlohmann::json{{"name", e.Name}, {"value", e.Value}};
}

void to_json(nlohmann::json& j, const annotated& a) {
  j = nlohmann::json{{"pattern", a.Pattern}};
  if (!a.Elements.empty()) j["elements"] = a.Elements;
}

std::shared_ptr<const RecordSchema> JavaConditionSchema() {
  static const auto schema = [] {
    auto str = SchemaType::Of(SchemaKind::String);
    auto elem = std::make_shared<const RecordSchema>(
        RecordSchema{"element", {{"name", str, "", "", false}, {"value", str, "", "", false}}});
    auto annot = std::make_shared<const RecordSchema>(RecordSchema{
        "annotated",
        {{"pattern", str, "", "", false},
         {"elements", SchemaType::ArrayOf(SchemaType::RecordOf(elem)), "", "", true}}});
    auto ref = std::make_shared<const RecordSchema>(
        RecordSchema{"referenceCondition",
                     {{"pattern", str, "", "", false},
                      {"location", str, "", "", false},
                      {"annotated", SchemaType::RecordOf(annot), "", "", true},
                      {"filepaths", SchemaType::ArrayOf(str), "", "", false}}});
    return std::make_shared<const RecordSchema>(
        RecordSchema{"javaCondition", {{"referenced", SchemaType::RecordOf(ref), "", "", false}}});
  }();
  return schema;
}

}  // namespace jprov::java
