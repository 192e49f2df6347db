#include "java/condition.h"

#include <string>

#include <gtest/gtest.h>

namespace jprov::java {
namespace {

using nlohmann::json;

TEST(ParseJavaCondition, ReadsAReferencedCondition) {
  const char* text = R"(referenced:
  pattern: org.springframework.web.bind.annotation.RequestMapping
  location: ANNOTATION
  annotated:
    pattern: org.x.Ann
    elements:
      - name: value
        value: "/api"
      - name: count
        value: 3
  filepaths:
    - "src/A.java src/B.java"
ruleID: r1
tags: {a: b}
)";
  auto c = ParseJavaCondition(text);
  ASSERT_TRUE(c.ok()) << c.error().message();
  const auto& r = c->Referenced;
  EXPECT_EQ(r.Pattern, "org.springframework.web.bind.annotation.RequestMapping");
  EXPECT_EQ(r.Location, "ANNOTATION");
  EXPECT_EQ(r.Annotated.Pattern, "org.x.Ann");
  ASSERT_EQ(r.Annotated.Elements.size(), 2u);
  EXPECT_EQ(r.Annotated.Elements[0].Name, "value");
  EXPECT_EQ(r.Annotated.Elements[0].Value, "/api");
  EXPECT_EQ(r.Annotated.Elements[1].Value, "3");  // scalars into text keep their spelling
  EXPECT_EQ(r.Filepaths, std::vector<std::string>{"src/A.java src/B.java"});
}

TEST(ParseJavaCondition, AbsentPartsStayEmpty) {
  auto c = ParseJavaCondition("referenced:\n  pattern: a.B\n");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Referenced.Pattern, "a.B");
  EXPECT_EQ(c->Referenced.Location, "");
  EXPECT_TRUE(c->Referenced.Annotated.Pattern.empty());
  EXPECT_TRUE(c->Referenced.Annotated.Elements.empty());
  EXPECT_TRUE(c->Referenced.Filepaths.empty());

  auto none = ParseJavaCondition("ruleID: x\n");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Referenced.Pattern, "");
}

TEST(ParseJavaCondition, RefusesValuesOfTheWrongKind) {
  const char* cases[] = {
      "referenced: text\n",
      "referenced:\n  pattern: [a]\n",
      "referenced:\n  annotated: x\n",
      "referenced:\n  annotated:\n    elements: x\n",
      "referenced:\n  annotated:\n    elements: [x]\n",
      "referenced:\n  filepaths: {a: b}\n",
      "referenced: [unclosed\n",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseJavaCondition(text).ok());
  }
}

TEST(AnnotationQueryJSON, ElementsLeftOutWhenEmpty) {
  annotated a{"org.x.Ann", {}};
  EXPECT_EQ(json(a).dump(), R"({"pattern":"org.x.Ann"})");
  a.Elements = {{"value", "/api"}};
  EXPECT_EQ(json(a).dump(),
            R"({"elements":[{"name":"value","value":"/api"}],"pattern":"org.x.Ann"})");
}

}  // namespace
}  // namespace jprov::java
