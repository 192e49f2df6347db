/*
 * Feeds condition text in YAML to ParseJavaCondition and checks the fields it fills, then checks
 * how an annotation query is written as JSON. Parsing is lenient about what is absent but strict
 * about kinds: a missing part stays empty, while a list where text belongs fails the whole parse.
 * Keys beside the referenced part, such as ruleID and tags, do not disturb it.
 */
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
  ASSERT_TRUE(c.Ok()) << c.Error().Message();
  const auto& r = c->referenced;
  EXPECT_EQ(r.pattern, "org.springframework.web.bind.annotation.RequestMapping");
  EXPECT_EQ(r.location, "ANNOTATION");
  EXPECT_EQ(r.annotated.pattern, "org.x.Ann");
  ASSERT_EQ(r.annotated.elements.size(), 2u);
  EXPECT_EQ(r.annotated.elements[0].name, "value");
  EXPECT_EQ(r.annotated.elements[0].value, "/api");
  EXPECT_EQ(r.annotated.elements[1].value, "3");  // scalars into text keep their spelling
  // One entry holding two names stays one string; the parser does not split it at the blank.
  EXPECT_EQ(r.filepaths, std::vector<std::string>{"src/A.java src/B.java"});
}

TEST(ParseJavaCondition, AbsentPartsStayEmpty) {
  auto c = ParseJavaCondition("referenced:\n  pattern: a.B\n");
  ASSERT_TRUE(c.Ok());
  EXPECT_EQ(c->referenced.pattern, "a.B");
  EXPECT_EQ(c->referenced.location, "");
  EXPECT_TRUE(c->referenced.annotated.pattern.empty());
  EXPECT_TRUE(c->referenced.annotated.elements.empty());
  EXPECT_TRUE(c->referenced.filepaths.empty());

  // Without a referenced part the parse still succeeds, so a caller has to check for an empty
  // pattern itself.
  auto none = ParseJavaCondition("ruleID: x\n");
  ASSERT_TRUE(none.Ok());
  EXPECT_EQ(none->referenced.pattern, "");
}

TEST(ParseJavaCondition, RefusesValuesOfTheWrongKind) {
  // The first six are valid YAML with the wrong kind at ever different depths; the last is not
  // YAML at all.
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
    EXPECT_FALSE(ParseJavaCondition(text).Ok());
  }
}

TEST(AnnotationQueryJSON, ElementsLeftOutWhenEmpty) {
  Annotated a{"org.x.Ann", {}};
  EXPECT_EQ(json(a).dump(), R"({"pattern":"org.x.Ann"})");
  a.elements = {{"value", "/api"}};
  // The JSON library keeps object keys sorted, so elements comes before pattern in the text.
  EXPECT_EQ(json(a).dump(),
            R"({"elements":[{"name":"value","value":"/api"}],"pattern":"org.x.Ann"})");
}

}  // namespace
}  // namespace jprov::java
