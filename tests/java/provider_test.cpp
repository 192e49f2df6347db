/*
 * Checks how condition names map to location numbers, how the provider describes its capabilities
 * as schemas, and how it answers requests it cannot serve. The capability tests inspect the JSON
 * that Capabilities returns and, through a reflector factory passed to the constructor, can refuse
 * a chosen record or look at the document built on the way. That document sits behind a shared
 * pointer because the reflector itself is handed over to the provider. No language server is
 * started here.
 */
#include "java/provider.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/process.h"
#include "core/test_util.h"

namespace jprov::java {
namespace {

using nlohmann::json;

using core::testing::LogCapture;

TEST(GetLocationTypeFromString, Table) {
  struct Case {
    const char* text;
    int want;
  };
  // 0 stands for no match. The whole text is compared after lower-casing, which covers non-ASCII
  // letters too, so two such spellings still reach 8 and 11. The literal with the KELVIN SIGN is
  // split because a hex escape takes in every hex digit that follows, and the A of AGE would
  // become part of \xAA.
  const Case cases[] = {
      {"", 0},
      {"inheritance", 1},
      {"method_call", 2},
      {"METHOD_CALL", 2},
      {"Method_Call", 2},
      {" method_call", 0},  // no trimming
      {"method_call ", 0},
      {"method_call_x", 0},  // no prefix matching
      {"constructor_call", 3},
      {"constructor", 0},
      {"annotation", 4},
      {"implements_type", 5},
      {"enum", 6},
      {"return_type", 7},
      {"import", 8},
      {"variable_declaration", 9},
      {"type", 10},
      {"TYPE", 10},
      {"package", 11},
      {"field", 12},
      {"field_declaration", 12},
      {"FIELD_DECLARATION", 12},
      {"method", 13},
      {"class", 14},
      {"\xC4\xB0MPORT", 8},  // capital I with dot lower-cases to i
      {"PAC\xE2\x84\xAA"
       "AGE",
       11},  // KELVIN SIGN lower-cases to k
      {"cl\xC3\xA4ss", 0},
      {"cla\xffss", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(GetLocationTypeFromString(c.text), c.want);
  }
}

// Keeps the order of the capabilities, so the comparisons below also pin that "referenced" comes
// before "dependency".
std::vector<std::string> Names(const std::vector<provider::Capability>& caps) {
  std::vector<std::string> out;
  for (const auto& c : caps) out.push_back(c.name);
  return out;
}

TEST(Capabilities, DependencyOnlyWithMaven) {
  JavaProvider with_maven(core::Logger(), "java", 10, 5, provider::Config{}, true);
  JavaProvider without(core::Logger(), "java", 10, 5, provider::Config{}, false);
  EXPECT_EQ(Names(with_maven.Capabilities()),
            (std::vector<std::string>{"referenced", "dependency"}));
  EXPECT_EQ(Names(without.Capabilities()), (std::vector<std::string>{"referenced"}));
}

TEST(Capabilities, SchemasDescribeTheInputRecords) {
  JavaProvider p(core::Logger(), "java", 10, 5, provider::Config{}, true);
  auto caps = p.Capabilities();
  ASSERT_EQ(caps.size(), 2u);

  const json& ref = caps[0].input;
  EXPECT_FALSE(ref.contains("$schema"));
  // Braces around one string build a one-element JSON array, so this compares with ["referenced"],
  // not with a plain string.
  EXPECT_EQ(ref.at("required"), json{"referenced"});
  const json& cond = ref.at("properties").at("referenced");
  EXPECT_EQ(cond.at("type"), "object");
  EXPECT_EQ(cond.at("required"), (json{"pattern", "location", "filepaths"}));
  // Nested pairs that start with a string build an object instead:
  // {"type":"array","items":{"type":"string"}}.
  EXPECT_EQ(cond.at("properties").at("filepaths"),
            (json{{"type", "array"}, {"items", {{"type", "string"}}}}));
  const json& annotated = cond.at("properties").at("annotated");
  EXPECT_EQ(annotated.at("required"), json{"pattern"});
  const json& element = annotated.at("properties").at("elements").at("items");
  EXPECT_EQ(element.at("required"), (json{"name", "value"}));
  EXPECT_TRUE(caps[0].output.is_null());

  const json& dep = caps[1].input.at("properties");
  EXPECT_EQ(dep.at("name").at("title"), "Name");
  EXPECT_EQ(dep.at("name").at("description"), "Name of the dependency");
  EXPECT_EQ(dep.at("upperbound").at("description"), "Match versions lower than or equal to");
  EXPECT_EQ(dep.at("lowerbound").at("description"), "Match versions greater than or equal to");
  EXPECT_EQ(dep.at("name_regex").at("title"), "NameRegex");
  EXPECT_EQ(caps[1].input.at("required"), json{"name"});
}

// Reflects like the real one but refuses one named record, and keeps its document for
// inspection after Capabilities has returned.
class RefusingReflector final : public provider::SchemaReflector {
 public:
  RefusingReflector(std::string refuse, std::shared_ptr<json> doc)
      : refuse_(std::move(refuse)), doc_(std::move(doc)) {}
  core::Result<provider::Value> Reflect(const provider::RecordSchema& r) override {
    if (r.name == refuse_) return core::Error::New("cannot reflect " + r.name);
    return real_.Reflect(r);
  }
  void AddComponent(const std::string& name, const provider::Value& s) override {
    // The copy is taken after the component was added and replaces the previous one, so the shared
    // document ends as the last addition left it.
    real_.AddComponent(name, s);
    *doc_ = real_.Document();
  }
  const provider::Value& Document() const override { return real_.Document(); }

 private:
  std::string refuse_;
  std::shared_ptr<json> doc_;
  provider::OpenAPIReflector real_{"3.0.3"};
};

TEST(Capabilities, OneReflectorOfVersion303ForBoth) {
  auto doc = std::make_shared<json>();
  JavaProvider p(core::Logger(), "java", 10, 5, provider::Config{}, true,
                 [doc] { return std::make_unique<RefusingReflector>("", doc); });
  // Since AddComponent overwrites the shared copy, finding both schemas in it means that both were
  // added to one reflector; with a reflector per capability the copy would hold just the second.
  ASSERT_EQ(p.Capabilities().size(), 2u);
  EXPECT_EQ(doc->at("openapi"), "3.0.3");
  EXPECT_TRUE(doc->at("components").at("schemas").contains("javaCondition"));
  EXPECT_TRUE(doc->at("components").at("schemas").contains("DependencyConditionCap"));
}

TEST(Capabilities, AFailingSchemaIsLoggedAndLeftOut) {
  struct Case {
    std::string refuse;
    std::vector<std::string> want;
    const char* message;
  };
  // One refused record must not cost the other capability: refusing javaCondition still leaves
  // "dependency", and the reverse. The message texts are matched letter for letter, spelling
  // included.
  const Case cases[] = {
      {"javaCondition", {"dependency"}, "msg=\"this is not going to be cool if it fails\""},
      {"DependencyConditionCap",
       {"referenced"},
       "msg=\"this is not goinag to be cool if it fails\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refuse);
    LogCapture logs(5);
    auto doc = std::make_shared<json>();
    JavaProvider p(logs.Logger(), "java", 10, 5, provider::Config{}, true,
                   [&] { return std::make_unique<RefusingReflector>(c.refuse, doc); });
    EXPECT_EQ(Names(p.Capabilities()), c.want);
    std::string text = logs.Text();
    EXPECT_NE(text.find("msg=\"fix it\""), std::string::npos) << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_NE(text.find("cannot reflect " + c.refuse), std::string::npos) << text;
  }
}

// Requests that name nothing usable answer errors and leave the provider serving.
TEST(JavaProvider, EmptyRequestsAnswerErrors) {
  JavaProvider p(core::Logger(), "java", 10, 5, provider::Config{}, false);
  auto init = p.Init(core::Context::Background(), core::Logger(), provider::InitConfig{});
  ASSERT_FALSE(init.Ok());
  // Nothing to start a language server with: said before anything else is tried.
  EXPECT_EQ(init.Error().Message().rfind("invalid lspServerPath provided", 0), 0u)
      << init.Error().Message();
  // The same provider is used on after its failed Init: these calls have to return errors although
  // nothing was set up.
  auto snip = p.GetCodeSnip("file:///A.java", engine::Location{});
  EXPECT_FALSE(snip.Ok());
  auto loc = p.GetLocation(core::Context::Background(), provider::Dep{}, "pom.xml");
  EXPECT_FALSE(loc.Ok());
}

TEST(JavaProvider, NewJavaProviderLooksMavenUpOnPath) {
  auto p = NewJavaProvider(core::Logger(), "java", 7, 6, provider::Config{});
  // Compared with a lookup made here, so the test holds on machines with and without mvn.
  EXPECT_EQ(p->GetHasMaven(), core::LookPath("mvn").Ok());
  EXPECT_EQ(p->GetContextLines(), 7);
  EXPECT_EQ(p->GetLogLevel(), 6);
  EXPECT_EQ(p->GetEncoding(), "");
  p->SetEncoding("Shift_JIS");
  EXPECT_EQ(p->GetEncoding(), "Shift_JIS");
  // The object serves all three provider interfaces.
  std::shared_ptr<provider::BaseClient> base = p;
  // From the base pointer these are casts sideways to other interfaces, which succeed at run time
  // just when the object behind it implements them.
  EXPECT_NE(dynamic_cast<provider::CodeSnip*>(base.get()), nullptr);
  EXPECT_NE(dynamic_cast<provider::DependencyLocationResolver*>(base.get()), nullptr);
}

}  // namespace
}  // namespace jprov::java
