// Incidents from symbols: packages read from source files, source-file URIs (dependency classes
// through a build tool), symbol-kind names and the result filters; the query's time limits and
// file paths.
#include "java/incidents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "bldtool/build_tool.h"
#include "core/test_util.h"
#include "core/uri.h"
#include "java/evaluate.h"

namespace jprov::java {
namespace {

using core::testing::TempTree;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace protocol = lsp::protocol;

// A build tool that answers GetSourceFileLocation with a fixed path and records its arguments.
class recordingTool final : public bldtool::BuildTool {
 public:
  struct call {
    std::string packagePath, jarPath, javaFileName;
  };
  std::string answer;
  core::Error fail;
  std::vector<call> calls;

  core::Result<bldtool::DepMap> GetDependencies(const core::Context&) override {
    return core::Error::New("not used");
  }
  std::string GetLocalRepoPath() const override { return ""; }
  core::Result<std::shared_ptr<bldtool::Resolver>> GetResolver(const std::string&) override {
    return core::Error::New("not used");
  }
  core::Result<std::string> GetSourceFileLocation(const std::string& packagePath,
                                                  const std::string& jarPath,
                                                  const std::string& javaFileName) override {
    calls.push_back({packagePath, jarPath, javaFileName});
    if (fail) return fail;
    return answer;
  }
  bool ShouldResolve() const override { return false; }
};

TEST(ReadPackage, Table) {
  struct tc {
    const char* name;
    std::string content;
    std::string want;
  };
  const std::vector<tc> cases = {
      {"plain", "package a.b;\nclass X {}\n", "a.b"},
      {"licence comment with the word package on star lines",
       "/*\n * This package is licensed.\n * package not.this;\n */\npackage real.one;\n",
       "real.one"},
      {"blanks before the semicolon stay", "package a.b ;\n", "a.b "},
      {"line comment skipped", "// package no;\npackage yes;\n", "yes"},
      {"block comment opener on the line skipped", "/* package no; */\npackage yes;\n", "yes"},
      {"carriage return dropped", "package crlf;\r\nclass X {}\r\n", "crlf"},
      {"indented, leading blanks kept", "  package in.dent;\n", "  in.dent"},
      {"last line without line feed", "class X {}\npackage last;", "last"},
      {"no package", "class X {}\n", ""},
      // Bytes that are not UTF-8 cost themselves, not the variable or the condition.
      {"latin-1 package name", "package org.caf\xe9;\n", "org.caf\xEF\xBF\xBD"},
      {"every package-blank removed", "package package a;\n", "a"},
      {"a line of 64 KiB ends the reading",
       "// " + std::string(64 * 1024, 'x') + "\npackage late;\n", ""},
      {"a line just under 64 KiB is read past",
       "// " + std::string(64 * 1024 - 4, 'x') + "\npackage late;\n", "late"},
  };
  TempTree tmp;
  for (const auto& c : cases) {
    auto path = tmp.write("X.java", c.content);
    auto got = readPackage(path);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  auto missing = readPackage(tmp / "nope.java");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), HasSubstr("no such file or directory"));
}

TEST(SymbolKindToString, Table) {
  EXPECT_EQ(symbolKindToString(0), "");
  EXPECT_EQ(symbolKindToString(1), "File");
  EXPECT_EQ(symbolKindToString(2), "Module");
  EXPECT_EQ(symbolKindToString(5), "Class");
  EXPECT_EQ(symbolKindToString(9), "Constructor");
  EXPECT_EQ(symbolKindToString(22), "EnumMember");
  EXPECT_EQ(symbolKindToString(26), "TypeParameter");
  EXPECT_EQ(symbolKindToString(27), "");
}

TEST(GetURI, FileAndWebAndBadSchemes) {
  TempTree tmp;
  auto path = tmp.write("dir with blank/A.java", "package p.q;\n");
  struct tc {
    std::string uri;
    std::string wantURI;      // empty: an error is expected
    std::string wantPackage;  // or the error text
  };
  const std::string fileURI = core::FileURI(path);
  ASSERT_THAT(fileURI, HasSubstr("dir%20with%20blank"));
  const std::vector<tc> cases = {
      {fileURI, fileURI, "p.q"},
      // Not canonical on the way in: a host-less "file:" form is rebuilt.
      {"file:" + path.substr(0, path.find("dir with")) + "dir%20with%20blank/A.java", fileURI,
       "p.q"},
      {"file:///no/such/File.java", "file:///no/such/File.java", ""},
      {"https://example.com/src/A.java?x=1#top", "https://example.com/src/A.java?x=1#top", ""},
      {"ftp://example.com/A.java", "", "unknown scheme"},
      {"", "", "unknown scheme"},
      {"file:///%zz", "", "url.Parse: parse \"file:///%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    incidentConverter conv(nullptr, core::Logger());
    auto got = conv.getURI(c.uri);
    if (c.wantURI.empty()) {
      ASSERT_FALSE(got.ok()) << c.uri;
      EXPECT_EQ(got.error().message(), c.wantPackage) << c.uri;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.uri << ": " << got.error().message();
    EXPECT_EQ(got->uri, c.wantURI) << c.uri;
    EXPECT_EQ(got->package, c.wantPackage) << c.uri;
  }
}

TEST(GetURI, DependencyClasses) {
  TempTree tmp;
  auto source = tmp.write("unpacked/org/apache/commons/lang3/StringUtils.java",
                          "/* licence */\npackage org.apache.commons.lang3;\n");
  struct tc {
    std::string uri;
    std::string wantJar, wantPackagePath, wantFile;
  };
  const std::string repo = "/repo/org/apache/commons/commons-lang3/3.12.0/";
  const std::vector<tc> cases = {
      {"trelvane-jdt://" + repo +
           "commons-lang3-3.12.0.jar?packageName=org.apache.commons.lang3.StringUtils.class&"
           "source-range=true",
       repo + "commons-lang3-3.12.0-sources.jar", "org/apache/commons/lang3/StringUtils",
       "StringUtils.java"},
      {"trelvane-jdt://" + repo +
           "commons-lang3-3.12.0.jar?source-range=false&packageName=org.apache.commons.lang3."
           "StringUtils$Inner$Deeper.class",
       repo + "commons-lang3-3.12.0.jar", "org/apache/commons/lang3/StringUtils$Inner$Deeper",
       "StringUtils.java"},
      {"trelvane-jdt://" + repo + "x.jar?source-range=1&packageName=Top", repo + "x-sources.jar",
       "Top", "Top.java"},
      // A leading "$" is part of the name, not a nesting mark.
      {"trelvane-jdt://" + repo + "x.jar?source-range=T&packageName=a.$Gen", repo + "x-sources.jar",
       "a/$Gen", "$Gen.java"},
      // As the built-in analysis server writes them: path and query percent-encoded.
      {"trelvane-jdt:///repo/my%20libs/dep-1.0.jar?packageName=org.a.Outer%24Inner.class&"
       "source-range=true",
       "/repo/my libs/dep-1.0-sources.jar", "org/a/Outer$Inner", "Outer.java"},
      {"trelvane-jdt:///repo/my%20libs/dep-1.0.jar?packageName=org.a.Outer%24Inner.class&"
       "source-range=false",
       "/repo/my libs/dep-1.0.jar", "org/a/Outer$Inner", "Outer.java"},
  };
  for (const auto& c : cases) {
    recordingTool tool;
    tool.answer = source;
    incidentConverter conv(&tool, core::Logger());
    auto got = conv.getURI(c.uri);
    ASSERT_TRUE(got.ok()) << c.uri << ": " << got.error().message();
    ASSERT_EQ(tool.calls.size(), 1u);
    EXPECT_EQ(tool.calls[0].jarPath, c.wantJar) << c.uri;
    EXPECT_EQ(tool.calls[0].packagePath, c.wantPackagePath) << c.uri;
    EXPECT_EQ(tool.calls[0].javaFileName, c.wantFile) << c.uri;
    EXPECT_EQ(got->uri, core::FileURI(source));
    EXPECT_EQ(got->package, "org.apache.commons.lang3");
  }
}

TEST(GetURI, DependencyFailures) {
  recordingTool tool;
  tool.answer = "/x/A.java";
  for (std::string uri : {"trelvane-jdt:///r/a.jar?packageName=A.class",
                          "trelvane-jdt:///r/a.jar?packageName=A.class&source-range=yes"}) {
    incidentConverter conv(&tool, core::Logger());
    auto got = conv.getURI(uri);
    ASSERT_FALSE(got.ok()) << uri;
    EXPECT_EQ(got.error().message(), "unable to get trelvane-jdt source range query parameter");
  }
  EXPECT_TRUE(tool.calls.empty());

  tool.fail = core::Error::New("jar xf failed");
  incidentConverter conv(&tool, core::Logger());
  auto got = conv.getURI("trelvane-jdt:///r/a.jar?packageName=A.class&source-range=true");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "jar xf failed");

  // An answer that is already a file URI is taken as it is, escapes decoded first.
  recordingTool uriTool;
  uriTool.answer = "file:///x%20y/A.java";
  incidentConverter conv2(&uriTool, core::Logger());
  auto asURI = conv2.getURI("trelvane-jdt:///r/a.jar?packageName=A.class&source-range=false");
  ASSERT_TRUE(asURI.ok()) << asURI.error().message();
  EXPECT_EQ(asURI->uri, "file:///x y/A.java");
}

protocol::WorkspaceSymbol symbolAt(std::string name, protocol::SymbolKind kind, std::string uri,
                                   protocol::Range range) {
  protocol::WorkspaceSymbol s;
  s.name = std::move(name);
  s.kind = kind;
  s.location = protocol::Location{std::move(uri), range};
  return s;
}

TEST(ConvertToIncident, LinesCodeLocationsAndVariables) {
  TempTree tmp;
  const std::string uri = core::FileURI(tmp.write("A.java", "package p;\n"));
  incidentConverter conv(nullptr, core::Logger());

  auto ranged = conv.convert(symbolAt("p.A.run", 6, uri, {{10, 4}, {10, 29}}));
  ASSERT_TRUE(ranged.ok()) << ranged.error().message();
  EXPECT_EQ(ranged->FileURI, uri);
  EXPECT_EQ(ranged->LineNumber, 11);
  ASSERT_TRUE(ranged->CodeLocation.has_value());
  EXPECT_EQ(ranged->CodeLocation->StartPosition.Line, 10);
  EXPECT_EQ(ranged->CodeLocation->StartPosition.Character, 4);
  EXPECT_EQ(ranged->CodeLocation->EndPosition.Line, 10);
  EXPECT_EQ(ranged->CodeLocation->EndPosition.Character, 29);
  EXPECT_EQ(ranged->Variables.at("kind"), "Method");
  EXPECT_EQ(ranged->Variables.at("name"), "p.A.run");
  EXPECT_EQ(ranged->Variables.at("file"), uri);
  EXPECT_EQ(ranged->Variables.at("package"), "p");
  EXPECT_FALSE(ranged->IsDependencyIncident);
  EXPECT_FALSE(ranged->Effort.has_value());

  // All-zero range: line 1, no code location; an unknown kind has an empty name.
  auto zero = conv.convert(symbolAt("p.A", 27, uri, {}));
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->LineNumber, 1);
  EXPECT_FALSE(zero->CodeLocation.has_value());
  EXPECT_EQ(zero->Variables.at("kind"), "");

  // A uri-only location.
  protocol::WorkspaceSymbol only;
  only.kind = 5;
  only.location = protocol::PLocationMsg_workspace_symbol{uri};
  auto u = conv.convert(only);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->LineNumber, 1);
  EXPECT_FALSE(u->CodeLocation.has_value());

  // Three symbols, one file: its package was read once.
  EXPECT_EQ(conv.packageReads(), 1);

  // No location at all.
  protocol::WorkspaceSymbol none;
  auto bad = conv.convert(none);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unknown scheme");
}

TEST(ConvertToIncident, DependencyIncidentFlag) {
  TempTree tmp;
  recordingTool tool;
  tool.answer = tmp.write("src/a/Outer.java", "package a;\n");
  incidentConverter conv(&tool, core::Logger());
  auto inc = conv.convert(
      symbolAt("a.Outer$In", 5, "trelvane-jdt:///r/lib.jar?packageName=a.Outer$In&source-range=1",
               {{3, 0}, {3, 5}}));
  ASSERT_TRUE(inc.ok()) << inc.error().message();
  EXPECT_TRUE(inc->IsDependencyIncident);
  EXPECT_EQ(inc->FileURI, core::FileURI(tool.answer));
  EXPECT_EQ(inc->Variables.at("package"), "a");
  EXPECT_EQ(inc->LineNumber, 4);
}

TEST(Filters, ChoiceAndImportsAndFirstError) {
  struct tc {
    int location;
    symbolFilter want;
  };
  for (const auto& c : std::vector<tc>{{0, filterDefault},
                                       {1, filterTypesInheritance},
                                       {2, filterMethodSymbols},
                                       {3, filterDefault},
                                       {4, filterDefault},
                                       {5, filterTypesInheritance},
                                       {7, filterMethodSymbols},
                                       {8, filterModulesImports},
                                       {9, filterVariableDeclaration},
                                       {10, filterDefault},
                                       {14, filterDefault}}) {
    EXPECT_EQ(filterForLocation(c.location), c.want) << c.location;
  }

  TempTree tmp;
  const std::string uri = core::FileURI(tmp.write("A.java", "package p;\n"));
  Symbols symbols = {symbolAt("java.util.List", 2, uri, {{2, 0}, {2, 22}}),
                     symbolAt("p.A", 5, uri, {{4, 0}, {4, 9}}),
                     symbolAt("java.util.Map", 2, uri, {{3, 0}, {3, 21}})};
  incidentConverter conv(nullptr, core::Logger());
  auto imports = filterModulesImports(symbols, conv);
  ASSERT_TRUE(imports.ok());
  ASSERT_EQ(imports->size(), 2u);
  EXPECT_EQ((*imports)[0].Variables.at("name"), "java.util.List");
  EXPECT_EQ((*imports)[1].Variables.at("name"), "java.util.Map");
  auto all = filterDefault(symbols, conv);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 3u);

  // One symbol that cannot be converted fails the whole list.
  symbols.insert(symbols.begin() + 1, symbolAt("x", 5, "mailto:a@b", {}));
  auto failed = filterTypesInheritance(symbols, conv);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "unknown scheme");
}

// Many symbols are converted on several threads: the incidents are those of one-by-one
// conversion, in order; each file is read once; the first symbol that cannot be resolved fails
// the whole answer; imports keep only modules.
TEST(ConvertSymbols, ManySymbolsGiveTheOneByOneAnswer) {
  TempTree tmp;
  std::vector<std::string> uris;
  for (int f = 0; f < 7; ++f)
    uris.push_back(core::FileURI(
        tmp.write("F" + std::to_string(f) + ".java", "package p" + std::to_string(f) + ";\n")));
  auto make = [&](int n) {
    Symbols out;
    for (int k = 0; k < n; ++k) {
      protocol::SymbolKind kind = k % 3 == 0 ? protocol::symbol_kind::Module : 5;
      out.push_back(symbolAt("S" + std::to_string(k), kind, uris[(k * 5) % uris.size()],
                             {{static_cast<uint32_t>(k % 100), 1}, {static_cast<uint32_t>(k % 100), 9}}));
    }
    return out;
  };
  constexpr int kMany = 30001;
  for (int location : {0, 8}) {
    SCOPED_TRACE(location);
    Symbols symbols = make(kMany);
    incidentConverter one(nullptr, core::Logger());
    Incidents want;
    for (const auto& s : symbols) {
      if (location == 8 && s.kind != protocol::symbol_kind::Module) continue;
      want.push_back(one.convert(s).value());
    }
    incidentConverter conv(nullptr, core::Logger());
    auto got = ConvertSymbols(std::move(symbols), conv, location);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const auto& g = (*got)[i];
      const auto& w = want[i];
      ASSERT_TRUE(g.FileURI == w.FileURI && g.LineNumber == w.LineNumber &&
                  g.Variables == w.Variables && g.CodeLocation.has_value() &&
                  g.CodeLocation->StartPosition.Line == w.CodeLocation->StartPosition.Line &&
                  g.CodeLocation->EndPosition.Character == w.CodeLocation->EndPosition.Character &&
                  g.IsDependencyIncident == w.IsDependencyIncident)
          << i;
    }
    EXPECT_EQ(conv.packageReads(), static_cast<int>(uris.size()));
  }

  // Two unresolvable symbols late in the list: the first one's error is the answer.
  Symbols symbols = make(kMany);
  symbols[25000] = symbolAt("x", 5, "mailto:a@b", {});
  symbols[26000] = symbolAt("y", 5, "trelvane-jdt://contents/a.jar?packageName=A.class", {});
  incidentConverter conv(nullptr, core::Logger());
  auto failed = ConvertSymbols(std::move(symbols), conv, 0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "unknown scheme");
}

TEST(RuleQueryLimit, Table) {
  using std::chrono::seconds;
  struct tc {
    int configured;
    const char* pattern;
    int want;
  };
  for (const auto& c : std::vector<tc>{{0, "java.util.*", 600},
                                       {0, "java.util.List.add(*)", 600},
                                       {0, "java.util.List", 300},
                                       {0, "java.util.List.add(int)", 300},
                                       {0, "*.", 300},
                                       {-5, "a*", 600},
                                       {7, "a*", 7},
                                       {7, "a", 7}}) {
    EXPECT_EQ(ruleQueryLimit(seconds(c.configured), c.pattern), seconds(c.want)) << c.pattern;
  }
}

TEST(ConditionFilepaths, FirstEntrySplitAtBlanks) {
  EXPECT_THAT(conditionFilepaths({}), ElementsAre());
  EXPECT_THAT(conditionFilepaths({"a/A.java b/B.java"}), ElementsAre("a/A.java", "b/B.java"));
  EXPECT_THAT(conditionFilepaths({"a/A.java", "b/B.java"}), ElementsAre("a/A.java"));
  EXPECT_THAT(conditionFilepaths({"a  b"}), ElementsAre("a", "", "b"));
}

}  // namespace
}  // namespace jprov::java
