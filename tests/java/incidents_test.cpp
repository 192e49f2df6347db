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
class RecordingTool final : public bldtool::BuildTool {
 public:
  // Fields stand in the order of GetSourceFileLocation's parameters, because the call is stored
  // through a braced list that fills them by position; swapping two of these strings would still
  // compile.
  struct Call {
    std::string package_path, jar_path, java_file_name;
  };
  // Handed back unchanged while fail is unset. Tests put either a plain path or a finished file
  // URI here, and the converter has to cope with both.
  std::string answer;
  // A default-constructed error tests as false, so calls succeed until a test assigns one; once
  // set, it takes precedence over answer.
  core::Error fail;
  std::vector<Call> calls;

  // GetDependencies and GetResolver return errors so that a conversion which strayed into them
  // would show up as a failed result instead of passing on made-up data.
  core::Result<bldtool::DepMap> GetDependencies(const core::Context&) override {
    return core::Error::New("not used");
  }
  std::string GetLocalRepoPath() const override { return ""; }
  core::Result<std::shared_ptr<bldtool::Resolver>> GetResolver(const std::string&) override {
    return core::Error::New("not used");
  }
  core::Result<std::string> GetSourceFileLocation(const core::Context&,
                                                  const std::string& package_path,
                                                  const std::string& jar_path,
                                                  const std::string& java_file_name) override {
    // Recording comes before the fail check, so a call that ends in an error is counted too. Tests
    // that expect no call at all rely on this.
    calls.push_back({package_path, jar_path, java_file_name});
    if (fail) return fail;
    return answer;
  }
  bool ShouldResolve() const override { return false; }
};

TEST(ReadPackage, Table) {
  struct Tc {
    const char* name;
    std::string content;
    std::string want;
  };
  // The two size rows straddle the limit. "// " plus 65536 letters is 65539 bytes: reading stops
  // there, and the later package line is lost without an error. "// " plus 65532 letters is 65535
  // bytes, and reading goes on to find "late". In the Latin-1 row the lone byte E9 comes back as
  // EF BF BD, the UTF-8 form of the replacement character U+FFFD.
  const std::vector<Tc> cases = {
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
    // The cases share one file name, so the file is rewritten on each pass and ReadPackage has to
    // look at the disk again each time; remembering results by path would break the second row.
    auto path = tmp.Write("X.java", c.content);
    auto got = ReadPackage(path);
    ASSERT_TRUE(got.Ok()) << c.name << ": " << got.Error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // A file that cannot be opened is an error here, unlike a file without a package line, which
  // gives an empty name. The converter softens this: in the GetURI table a missing file still
  // yields its URI, with an empty package.
  auto missing = ReadPackage(tmp / "nope.java");
  ASSERT_FALSE(missing.Ok());
  EXPECT_THAT(missing.Error().Message(), HasSubstr("no such file or directory"));
}

// The protocol numbers symbol kinds from 1 to 26. The values 0 and 27 lie just outside both ends
// and must give an empty name, not an error or an out-of-range lookup.
TEST(SymbolKindToString, Table) {
  EXPECT_EQ(SymbolKindToString(0), "");
  EXPECT_EQ(SymbolKindToString(1), "File");
  EXPECT_EQ(SymbolKindToString(2), "Module");
  EXPECT_EQ(SymbolKindToString(5), "Class");
  EXPECT_EQ(SymbolKindToString(9), "Constructor");
  EXPECT_EQ(SymbolKindToString(22), "EnumMember");
  EXPECT_EQ(SymbolKindToString(26), "TypeParameter");
  EXPECT_EQ(SymbolKindToString(27), "");
}

TEST(GetURI, FileAndWebAndBadSchemes) {
  TempTree tmp;
  auto path = tmp.Write("dir with blank/A.java", "package p.q;\n");
  struct Tc {
    std::string uri;
    std::string want_uri;      // empty: an error is expected
    // Holds the package when want_uri is set, and the exact error message when it is empty.
    std::string want_package;  // or the error text
  };
  const std::string file_uri = core::FileURI(path);
  // Checks a premise of the table: the second row spells the blanks as %20 by hand, so it can
  // equal file_uri only if FileURI escapes them in the same way.
  ASSERT_THAT(file_uri, HasSubstr("dir%20with%20blank"));
  // The second row cuts the path just before "dir with", keeps the absolute prefix and appends the
  // escaped tail. With a prefix of /tmp/t/ that gives "file:/tmp/t/dir%20with%20blank/A.java", one
  // slash after the colon, which must come back in the same form as file_uri. The web row keeps
  // its query and fragment and has no package.
  const std::vector<Tc> cases = {
      {file_uri, file_uri, "p.q"},
      // Not canonical on the way in: a host-less "file:" form is rebuilt.
      {"file:" + path.substr(0, path.find("dir with")) + "dir%20with%20blank/A.java", file_uri,
       "p.q"},
      {"file:///no/such/File.java", "file:///no/such/File.java", ""},
      {"https://example.com/src/A.java?x=1#top", "https://example.com/src/A.java?x=1#top", ""},
      {"ftp://example.com/A.java", "", "unknown scheme"},
      {"", "", "unknown scheme"},
      {"file:///%zz", "", "url.Parse: parse \"file:///%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    // A new converter for each row, since a converter remembers packages it has read: the first
    // two rows name the same file, and the second would otherwise not need to read it. No build
    // tool is needed for these schemes.
    IncidentConverter conv(nullptr, core::Logger());
    auto got = conv.GetUri(c.uri);
    // An empty want_uri marks a row that must fail. The loop moves on afterwards because a failed
    // result has no value to inspect.
    if (c.want_uri.empty()) {
      ASSERT_FALSE(got.Ok()) << c.uri;
      EXPECT_EQ(got.Error().Message(), c.want_package) << c.uri;
      continue;
    }
    ASSERT_TRUE(got.Ok()) << c.uri << ": " << got.Error().Message();
    EXPECT_EQ(got->uri, c.want_uri) << c.uri;
    EXPECT_EQ(got->package, c.want_package) << c.uri;
  }
}

TEST(GetURI, DependencyClasses) {
  TempTree tmp;
  auto source = tmp.Write("unpacked/org/apache/commons/lang3/StringUtils.java",
                          "/* licence */\npackage org.apache.commons.lang3;\n");
  struct Tc {
    std::string uri;
    std::string want_jar, want_package_path, want_file;
  };
  const std::string repo = "/repo/org/apache/commons/commons-lang3/3.12.0/";
  // How a row's expectations arise: a true source-range (true, 1 or T) turns x.jar into
  // x-sources.jar, while false keeps the jar itself. From packageName a trailing ".class" is
  // dropped and dots become slashes, so a.b.Top$In.class gives a/b/Top$In. The file name is the
  // last segment cut at its first nesting "$", here Top.java, because nested classes live in the
  // outer class's source file. The order of the two parameters does not matter.
  const std::vector<Tc> cases = {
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
    // A new tool for each row keeps the call count at one. It is declared before the converter,
    // which holds a pointer to it, and so outlives it.
    RecordingTool tool;
    tool.answer = source;
    IncidentConverter conv(&tool, core::Logger());
    auto got = conv.GetUri(c.uri);
    ASSERT_TRUE(got.Ok()) << c.uri << ": " << got.Error().Message();
    // Has to stop the test when it fails, as the lines below index calls[0].
    ASSERT_EQ(tool.calls.size(), 1u);
    EXPECT_EQ(tool.calls[0].jar_path, c.want_jar) << c.uri;
    EXPECT_EQ(tool.calls[0].package_path, c.want_package_path) << c.uri;
    EXPECT_EQ(tool.calls[0].java_file_name, c.want_file) << c.uri;
    EXPECT_EQ(got->uri, core::FileURI(source));
    // The package comes from the source file the tool points to, not from packageName: the row for
    // "Top" gets this same value although its class name has no package.
    EXPECT_EQ(got->package, "org.apache.commons.lang3");
  }
}

TEST(GetURI, DependencyFailures) {
  RecordingTool tool;
  tool.answer = "/x/A.java";
  // The first URI lacks source-range and the second has a word that is not a boolean. Both must
  // fail rather than fall back to one of the two jars.
  for (std::string uri : {"trelvane-jdt:///r/a.jar?packageName=A.class",
                          "trelvane-jdt:///r/a.jar?packageName=A.class&source-range=yes"}) {
    IncidentConverter conv(&tool, core::Logger());
    auto got = conv.GetUri(uri);
    ASSERT_FALSE(got.Ok()) << uri;
    EXPECT_EQ(got.Error().Message(), "unable to get trelvane-jdt source range query parameter");
  }
  // The parameter is checked before the build tool is asked. The tool is shared by both passes of
  // the loop, so this covers both URIs.
  EXPECT_TRUE(tool.calls.empty());

  // With valid parameters the tool is reached, and its error must come through word for word, with
  // no prefix added.
  tool.fail = core::Error::New("jar xf failed");
  IncidentConverter conv(&tool, core::Logger());
  auto got = conv.GetUri("trelvane-jdt:///r/a.jar?packageName=A.class&source-range=true");
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Error().Message(), "jar xf failed");

  // An answer that is already a file URI is taken as it is, escapes decoded first.
  RecordingTool uri_tool;
  uri_tool.answer = "file:///x%20y/A.java";
  IncidentConverter conv2(&uri_tool, core::Logger());
  auto as_uri = conv2.GetUri("trelvane-jdt:///r/a.jar?packageName=A.class&source-range=false");
  ASSERT_TRUE(as_uri.Ok()) << as_uri.Error().Message();
  EXPECT_EQ(as_uri->uri, "file:///x y/A.java");
}

protocol::WorkspaceSymbol SymbolAt(std::string name, protocol::SymbolKind kind, std::string uri,
                                   protocol::Range range) {
  protocol::WorkspaceSymbol s;
  s.name = std::move(name);
  s.kind = kind;
  // Naming protocol::Location picks the form with a range; the uri-only form is a different type
  // and is assigned directly by the test that needs it.
  s.location = protocol::Location{std::move(uri), range};
  return s;
}

TEST(ConvertToIncident, LinesCodeLocationsAndVariables) {
  TempTree tmp;
  const std::string uri = core::FileURI(tmp.Write("A.java", "package p;\n"));
  // One converter serves the whole test, because the read count near the end is about what it
  // remembers between conversions.
  IncidentConverter conv(nullptr, core::Logger());

  auto ranged = conv.Convert(SymbolAt("p.A.run", 6, uri, {{10, 4}, {10, 29}}));
  ASSERT_TRUE(ranged.Ok()) << ranged.Error().Message();
  EXPECT_EQ(ranged->file_uri, uri);
  EXPECT_EQ(ranged->line_number, 11);
  ASSERT_TRUE(ranged->code_location.has_value());
  EXPECT_EQ(ranged->code_location->start_position.line, 10);
  EXPECT_EQ(ranged->code_location->start_position.character, 4);
  EXPECT_EQ(ranged->code_location->end_position.line, 10);
  EXPECT_EQ(ranged->code_location->end_position.character, 29);
  EXPECT_EQ(ranged->variables.at("kind"), "Method");
  EXPECT_EQ(ranged->variables.at("name"), "p.A.run");
  EXPECT_EQ(ranged->variables.at("file"), uri);
  EXPECT_EQ(ranged->variables.at("package"), "p");
  EXPECT_FALSE(ranged->is_dependency_incident);
  EXPECT_FALSE(ranged->effort.has_value());

  // All-zero range: line 1, no code location; an unknown kind has an empty name.
  auto zero = conv.Convert(SymbolAt("p.A", 27, uri, {}));
  ASSERT_TRUE(zero.Ok());
  EXPECT_EQ(zero->line_number, 1);
  EXPECT_FALSE(zero->code_location.has_value());
  EXPECT_EQ(zero->variables.at("kind"), "");

  // A uri-only location.
  protocol::WorkspaceSymbol only;
  only.kind = 5;
  only.location = protocol::PLocationMsgWorkspaceSymbol{uri};
  auto u = conv.Convert(only);
  ASSERT_TRUE(u.Ok());
  EXPECT_EQ(u->line_number, 1);
  EXPECT_FALSE(u->code_location.has_value());

  // Three symbols, one file: its package was read once.
  EXPECT_EQ(conv.PackageReads(), 1);

  // No location at all.
  protocol::WorkspaceSymbol none;
  // A symbol whose location was never set fails with the same message as the empty URI in the
  // GetURI table.
  auto bad = conv.Convert(none);
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Error().Message(), "unknown scheme");
}

TEST(ConvertToIncident, DependencyIncidentFlag) {
  TempTree tmp;
  RecordingTool tool;
  tool.answer = tmp.Write("src/a/Outer.java", "package a;\n");
  IncidentConverter conv(&tool, core::Logger());
  auto inc = conv.Convert(
      SymbolAt("a.Outer$In", 5, "trelvane-jdt:///r/lib.jar?packageName=a.Outer$In&source-range=1",
               {{3, 0}, {3, 5}}));
  ASSERT_TRUE(inc.Ok()) << inc.Error().Message();
  EXPECT_TRUE(inc->is_dependency_incident);
  EXPECT_EQ(inc->file_uri, core::FileURI(tool.answer));
  EXPECT_EQ(inc->variables.at("package"), "a");
  EXPECT_EQ(inc->line_number, 4);
}

TEST(Filters, ChoiceAndImportsAndFirstError) {
  struct Tc {
    int location;
    SymbolFilter want;
  };
  // Compares the chosen filter functions themselves, without running them. Codes with no filter of
  // their own, such as 3, 4, 10 and 14, get FilterDefault.
  for (const auto& c : std::vector<Tc>{{0, FilterDefault},
                                       {1, FilterTypesInheritance},
                                       {2, FilterMethodSymbols},
                                       {3, FilterDefault},
                                       {4, FilterDefault},
                                       {5, FilterTypesInheritance},
                                       {7, FilterMethodSymbols},
                                       {8, FilterModulesImports},
                                       {9, FilterVariableDeclaration},
                                       {10, FilterDefault},
                                       {14, FilterDefault}}) {
    EXPECT_EQ(FilterForLocation(c.location), c.want) << c.location;
  }

  TempTree tmp;
  const std::string uri = core::FileURI(tmp.Write("A.java", "package p;\n"));
  // Kind 2 is a module and kind 5 a class. The class sits between the two modules, so the import
  // filter has to drop it and still keep the order of the others.
  Symbols symbols = {SymbolAt("java.util.List", 2, uri, {{2, 0}, {2, 22}}),
                     SymbolAt("p.A", 5, uri, {{4, 0}, {4, 9}}),
                     SymbolAt("java.util.Map", 2, uri, {{3, 0}, {3, 21}})};
  IncidentConverter conv(nullptr, core::Logger());
  auto imports = FilterModulesImports(symbols, conv);
  ASSERT_TRUE(imports.Ok());
  ASSERT_EQ(imports->size(), 2u);
  EXPECT_EQ((*imports)[0].variables.at("name"), "java.util.List");
  EXPECT_EQ((*imports)[1].variables.at("name"), "java.util.Map");
  auto all = FilterDefault(symbols, conv);
  ASSERT_TRUE(all.Ok());
  EXPECT_EQ(all->size(), 3u);

  // One symbol that cannot be converted fails the whole list.
  symbols.insert(symbols.begin() + 1, SymbolAt("x", 5, "mailto:a@b", {}));
  auto failed = FilterTypesInheritance(symbols, conv);
  ASSERT_FALSE(failed.Ok());
  EXPECT_EQ(failed.Error().Message(), "unknown scheme");
}

// Many symbols are converted on several threads: the incidents are those of one-by-one
// conversion, in order; each file is read once; the first symbol that cannot be resolved fails
// the whole answer; imports keep only modules.
TEST(ConvertSymbols, ManySymbolsGiveTheOneByOneAnswer) {
  TempTree tmp;
  std::vector<std::string> uris;
  for (int f = 0; f < 7; ++f)
    uris.push_back(core::FileURI(
        tmp.Write("F" + std::to_string(f) + ".java", "package p" + std::to_string(f) + ";\n")));
  auto make = [&](int n) {
    Symbols out;
    for (int k = 0; k < n; ++k) {
      protocol::SymbolKind kind = k % 3 == 0 ? protocol::symbol_kind::kModule : 5;
      out.push_back(SymbolAt("S" + std::to_string(k), kind, uris[(k * 5) % uris.size()],
                             {{static_cast<uint32_t>(k % 100), 1}, {static_cast<uint32_t>(k % 100), 9}}));
    }
    return out;
  };
  constexpr int kMany = 30001;
  // Location 0 selects the default filter and 8 the import filter. With 30001 symbols, 8 leaves
  // the 10001 whose index is a multiple of 3.
  for (int location : {0, 8}) {
    SCOPED_TRACE(location);
    Symbols symbols = make(kMany);
    // The reference answer is built by a separate converter, so its package reads neither warm up
    // nor count towards the one under test.
    IncidentConverter one(nullptr, core::Logger());
    Incidents want;
    for (const auto& s : symbols) {
      if (location == 8 && s.kind != protocol::symbol_kind::kModule) continue;
      want.push_back(one.Convert(s).Value());
    }
    IncidentConverter conv(nullptr, core::Logger());
    // The list is moved away here, which is why each pass, and the error case after the loop,
    // builds its own.
    auto got = ConvertSymbols(std::move(symbols), conv, location);
    ASSERT_TRUE(got.Ok()) << got.Error().Message();
    ASSERT_EQ(got->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const auto& g = (*got)[i];
      const auto& w = want[i];
      // One fatal check per incident stops at the first difference and prints its index, instead
      // of reporting thousands. Reading w.code_location without a test relies on make giving
      // ranges that are not all zero.
      ASSERT_TRUE(g.file_uri == w.file_uri && g.line_number == w.line_number &&
                  g.variables == w.variables && g.code_location.has_value() &&
                  g.code_location->start_position.line == w.code_location->start_position.line &&
                  g.code_location->end_position.character == w.code_location->end_position.character &&
                  g.is_dependency_incident == w.is_dependency_incident)
          << i;
    }
    // Seven files must give exactly seven reads, even when several threads want the same package
    // at once.
    EXPECT_EQ(conv.PackageReads(), static_cast<int>(uris.size()));
  }

  // Two unresolvable symbols late in the list: the first one's error is the answer.
  Symbols symbols = make(kMany);
  symbols[25000] = SymbolAt("x", 5, "mailto:a@b", {});
  // This URI has no source-range, so its error differs from that of the mailto symbol. The message
  // checked below therefore shows that list order decides, not which thread fails first.
  symbols[26000] = SymbolAt("y", 5, "trelvane-jdt://contents/a.jar?packageName=A.class", {});
  IncidentConverter conv(nullptr, core::Logger());
  auto failed = ConvertSymbols(std::move(symbols), conv, 0);
  ASSERT_FALSE(failed.Ok());
  EXPECT_EQ(failed.Error().Message(), "unknown scheme");
}

TEST(RuleQueryLimit, Table) {
  using std::chrono::seconds;
  struct Tc {
    int configured;
    const char* pattern;
    int want;
  };
  // A positive configured value wins whatever the pattern is; zero and negative values mean unset.
  // Then the pattern decides: "java.util.*" gets 600 seconds and "java.util.List" 300. A star
  // alone is not enough for the longer limit, as "*." gets 300.
  for (const auto& c : std::vector<Tc>{{0, "java.util.*", 600},
                                       {0, "java.util.List.add(*)", 600},
                                       {0, "java.util.List", 300},
                                       {0, "java.util.List.add(int)", 300},
                                       {0, "*.", 300},
                                       {-5, "a*", 600},
                                       {7, "a*", 7},
                                       {7, "a", 7}}) {
    EXPECT_EQ(RuleQueryLimit(seconds(c.configured), c.pattern), seconds(c.want)) << c.pattern;
  }
}

TEST(ConditionFilepaths, FirstEntrySplitAtBlanks) {
  // No entries must give an empty list, not a list holding one empty path.
  EXPECT_THAT(ConditionFilepaths({}), ElementsAre());
  EXPECT_THAT(ConditionFilepaths({"a/A.java b/B.java"}), ElementsAre("a/A.java", "b/B.java"));
  // Entries after the first are ignored: b/B.java is dropped here, while in the line above it is
  // kept because it stands in the same string.
  EXPECT_THAT(ConditionFilepaths({"a/A.java", "b/B.java"}), ElementsAre("a/A.java"));
  // The split happens at each single blank, so two in a row leave an empty path between them;
  // callers must expect empty elements.
  EXPECT_THAT(ConditionFilepaths({"a  b"}), ElementsAre("a", "", "b"));
}

}  // namespace
}  // namespace jprov::java
