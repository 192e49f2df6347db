/*
 * Turns the YAML text of a condition into plain records, writes annotation queries as JSON and
 * describes the same records as a schema. Parsing goes from the root map to "referenced" and on to
 * "annotated", and the first read that fails ends it with its error. The key names are repeated as
 * literals in the reader, the JSON writers and the schema, so a renamed key has to change in each
 * of them.
 */
#include "java/condition.h"

#include <utility>

#include "records/yaml_node.h"

namespace jprov::java {

namespace yn = provider::yamlnode;
using provider::RecordSchema;
using provider::SchemaKind;
using provider::SchemaType;

namespace {

core::Result<Annotated> ReadAnnotated(const YAML::Node& n) {
  Annotated a;
  if (auto err = yn::RequireMap(n, "annotated")) return err;
  if (auto err = yn::ReadString(n, "pattern", a.pattern)) return err;
  YAML::Node elems = yn::Member(n, "elements");
  // A missing or null "elements" leaves the list empty; another value that is no list fails with
  // the line it stands on.
  if (elems.IsDefined() && !elems.IsNull()) {
    if (!elems.IsSequence()) {
      return core::Error::New("line " + std::to_string(yn::LineOf(elems)) +
                              ": cannot unmarshal elements into a list of elements");
    }
    for (const auto& item : elems) {
      if (auto err = yn::RequireMap(item, "element")) return err;
      Element e;
      if (auto err = yn::ReadString(item, "name", e.name)) return err;
      if (auto err = yn::ReadString(item, "value", e.value)) return err;
      a.elements.push_back(std::move(e));
    }
  }
  return a;
}

}  // namespace

core::Result<JavaCondition> ParseJavaCondition(std::string_view yaml) {
  auto root = yn::Load(yaml);
  if (!root.Ok()) return root.Error();
  if (auto err = yn::RequireMap(*root, "javaCondition")) return err;
  JavaCondition c;
  YAML::Node ref = yn::Member(*root, "referenced");
  if (auto err = yn::RequireMap(ref, "referenceCondition")) return err;
  ReferenceCondition& r = c.referenced;
  if (auto err = yn::ReadString(ref, "pattern", r.pattern)) return err;
  if (auto err = yn::ReadString(ref, "location", r.location)) return err;
  auto a = ReadAnnotated(yn::Member(ref, "annotated"));
  if (!a.Ok()) return a.Error();
  r.annotated = std::move(a).Value();
  if (auto err = yn::ReadStringList(ref, "filepaths", r.filepaths)) return err;
  return c;
}

void to_json(nlohmann::json& j, const Element& e) {
  j = nlohmann::json{{"name", e.name}, {"value", e.value}};
}

void to_json(nlohmann::json& j, const Annotated& a) {
  j = nlohmann::json{{"pattern", a.pattern}};
  if (!a.elements.empty()) j["elements"] = a.elements;
}

std::shared_ptr<const RecordSchema> JavaConditionSchema() {
  // Built on the first call and shared by later ones; the initialisation of a local static is
  // thread-safe. The inner records come first because each outer one holds a pointer to its inner
  // one.
  static const auto kSchema = [] {
    auto str = SchemaType::Of(SchemaKind::kString);
    auto elem = std::make_shared<const RecordSchema>(
        RecordSchema{"element", {{"name", str, "", "", false}, {"value", str, "", "", false}}});
    // The last flag is true for just "elements" here and "annotated" below, the two fields marked
    // "omit" in the header.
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
  return kSchema;
}

}  // namespace jprov::java
