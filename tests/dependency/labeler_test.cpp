/*
 * Checks how a dependency name is labelled as open source or internal. LoadDepLabelItems reads one
 * regular expression per line into a map from pattern text to label set, and LabelerImpl matches
 * names against that map. A name is open source when a pattern matches or the caller's flag says
 * so. GetOpenSourceLabeler wraps the same loading behind a settings entry, and CanRestrictSelector
 * judges selector expressions. Most results are compared as whole label lists or exact error
 * messages.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "dependency/labels/labeler.h"

namespace jprov::dependency::labels {
namespace {
namespace fs = std::filesystem;

// Compared as whole vectors, so the order counts: the source label comes before the language
// label.
const std::vector<std::string> kInternal{"trelvane.io/dep-source=internal",
                                         "trelvane.io/language=java"};
const std::vector<std::string> kOpen{"trelvane.io/dep-source=open-source",
                                     "trelvane.io/language=java"};

// ASSERT macros need a void function, so a load error is recorded with EXPECT and the caller gets
// a labeler without a list instead of a null pointer.
std::shared_ptr<Labeler> FromText(const std::string& text) {
  std::istringstream in(text);
  auto items = LoadDepLabelItems(in, kOpenSourceLabel, std::nullopt);
  EXPECT_TRUE(items.Ok()) << items.Error().Message();
  return std::make_shared<LabelerImpl>(items.Ok() ? std::optional(*items) : std::nullopt);
}

TEST(LabelerTest, NoListLabelsByCallerFlag) {
  auto l = GetOpenSourceLabeler({}, core::Logger());
  ASSERT_TRUE(l.Ok());
  EXPECT_EQ((*l)->AddLabels("org.example.lib", false), kInternal);
  EXPECT_EQ((*l)->AddLabels("org.example.lib", true), kOpen);
  // Without a list there are no keys at all, not even the empty one that a blank line would add.
  EXPECT_FALSE((*l)->HasLabel(""));
}

TEST(LabelerTest, AddLabels) {
  struct Case {
    std::string list, name;
    bool open_source;
    std::vector<std::string> want;
  };
  // The first two rows share a pattern: its anchor accepts org.apache.commons.commons-lang3 but
  // not com.example.apache-client, which the bare "apache" of the third row does find.
  const Case cases[] = {
      {"^org\\.apache\\.\n", "org.apache.commons.commons-lang3", false, kOpen},
      {"^org\\.apache\\.\n", "com.example.apache-client", false, kInternal},
      {"apache\n", "com.example.apache-client", false, kOpen},  // unanchored
      {"^org\\.apache\\.\n", "com.example.x", true, kOpen},     // caller's flag
      {"a\n\nb\n", "zzz", false, kOpen},                        // blank line matches all
      {"junit\njunit\n", "org.junit.jupiter", false, kOpen},    // duplicate: once
      {"(?i)^COM\\.", "com.acme.x", false, kOpen},              // flags, no final LF
      {"foo$\n", "x.foo\n", false, kInternal},                  // $ is end of text
      {"^x\\.y$\r\n", "x.y", false, kOpen},                     // CR dropped
      {" lib\n", "x.lib", false, kInternal},                    // blanks are kept
      {" lib\n", "x. lib", false, kOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list + " / " + c.name);
    auto l = FromText(c.list);
    EXPECT_EQ(l->AddLabels(c.name, c.open_source), c.want);
    // FromText builds a LabelerImpl, so the cast is valid. The pattern-by-pattern method must give
    // the same answer as AddLabels.
    EXPECT_EQ(static_cast<LabelerImpl&>(*l).AddLabelsEach(c.name, c.open_source), c.want);
  }
}

TEST(LabelerTest, LineRules) {
  // Both inputs hold a, b, a blank line and an unterminated c, and differ only in their line ends.
  std::istringstream unix("a\nb\n\nc");
  std::istringstream dos("a\r\nb\r\n\r\nc");
  auto u = LoadDepLabelItems(unix, "L", std::nullopt);
  auto d = LoadDepLabelItems(dos, "L", std::nullopt);
  ASSERT_TRUE(u.Ok() && d.Ok());
  std::vector<std::string> uk, dk;
  for (auto& [k, v] : *u) uk.push_back(k);
  for (auto& [k, v] : *d) dk.push_back(k);
  // Keys come out in map order, so the blank line's empty key is first, and the last line counts
  // without a line end.
  EXPECT_EQ(uk, (std::vector<std::string>{"", "a", "b", "c"}));
  EXPECT_EQ(uk, dk);

  // Only one CR is dropped; the empty rest after a final LF is no line.
  std::istringstream two_cr("a\r\r\n");
  auto t = LoadDepLabelItems(two_cr, "L", std::nullopt);
  ASSERT_TRUE(t.Ok());
  ASSERT_EQ(t->size(), 1u);
  EXPECT_EQ(t->begin()->first, "a\r");

  // A line over 64 KiB ends the list silently; what came before counts.
  std::string fits(64 * 1024 - 1, 'x');
  // The second line is 65535 characters, or 65536 with its LF, and is kept. The third has one more
  // character and stops the reading, so "last" is never reached although the load still succeeds.
  std::istringstream long_in("first\n" + fits + "\n" + fits + "y\nlast\n");
  auto lg = LoadDepLabelItems(long_in, "L", std::nullopt);
  ASSERT_TRUE(lg.Ok());
  EXPECT_EQ(lg->size(), 2u);
  EXPECT_TRUE(lg->count("first"));
  EXPECT_TRUE(lg->count(fits));
  EXPECT_FALSE(lg->count("last"));
}

TEST(LabelerTest, ExistingMapGainsLabels) {
  std::istringstream a("x\n");
  auto first = LoadDepLabelItems(a, "one", std::nullopt);
  ASSERT_TRUE(first.Ok());
  std::istringstream b("x\ny\n");
  // The map from the first load is the starting point of the second. x is in both lists and
  // collects both labels; y is new and gets only "two".
  auto both = LoadDepLabelItems(b, "two", *first);
  ASSERT_TRUE(both.Ok());
  EXPECT_EQ(both->at("x").labels, (std::set<std::string>{"one", "two"}));
  EXPECT_EQ(both->at("y").labels, (std::set<std::string>{"two"}));
}

TEST(LabelerTest, InvalidLineRejectsList) {
  // An unclosed group, a very large repeat count and a byte that is not valid UTF-8.
  for (const std::string bad : {"org.(apache", "a{1001}", "\xff"}) {
    SCOPED_TRACE(bad);
    // The bad line sits between two good ones, to show that it fails the whole load and is not
    // merely skipped.
    std::istringstream in("good\n" + bad + "\nalso-good\n");
    auto r = LoadDepLabelItems(in, kOpenSourceLabel, std::nullopt);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Error().Message(), "unable to create regexp for string: " + bad);
  }
}

TEST(LabelerTest, HasLabelLooksUpPatternText) {
  auto l = FromText("^org\\.apache\\.\n");
  EXPECT_TRUE(l->HasLabel("^org\\.apache\\."));
  // The pattern would match this name, but HasLabel compares keys and runs no match.
  EXPECT_FALSE(l->HasLabel("org.apache.commons"));
}

TEST(LabelerTest, ManyPatternsOnePassAgreesWithEach) {
  std::string list;
  // Makes groups g0 to g2999, each with its own anchored pattern, so a name can match at most one
  // of them.
  for (int i = 0; i < 3000; ++i) list += "^org\\.g" + std::to_string(i) + "\\.(core|api)[0-9]*$\n";
  list += "shared\n";
  auto l = FromText(list);
  auto& impl = static_cast<LabelerImpl&>(*l);
  // In turn: a plain match, the last group with digits, an extra letter before the end anchor, the
  // unanchored "shared", a wrong prefix, and a group one past the last.
  for (std::string name : {"org.g17.core", "org.g2999.api12", "org.g17.cores", "org.shared.x",
                           "com.g1.core", "org.g3000.core"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(impl.AddLabels(name, false), impl.AddLabelsEach(name, false));
  }
  // Agreement alone would also hold if both methods were wrong, so one match and one miss are
  // checked against fixed results.
  EXPECT_EQ(impl.AddLabels("org.g17.core", false), kOpen);
  EXPECT_EQ(impl.AddLabels("org.g3000.core", false), kInternal);
}

TEST(LabelerTest, SettingsErrors) {
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("jprov-labels-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // labeler reads it.
  std::ofstream(dir / "list.txt") << "^org\\.apache\\.\n";
  std::ofstream(dir / "bad.txt") << "ok\norg.(apache\n";

  struct Case {
    nlohmann::json value;
    std::string err;  // "" = success; "*" = any error
  };
  // The path is checked in stages: it must be a string, exist and not be a directory, and then
  // each line must compile. The last row fails on its second line.
  const Case cases[] = {
      {(dir / "list.txt").string(), ""},
      {42, "unable to determine filePath from open source dep list"},
      {dir.string(), "open source dep list must be a file, not a directory"},
      {(dir / "missing.txt").string(),
       "stat " + (dir / "missing.txt").string() + ": no such file or directory"},
      {(dir / "bad.txt").string(), "unable to create regexp for string: org.(apache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto l = GetOpenSourceLabeler({{"depOpenSourceLabelsFile", c.value}}, core::Logger());
    if (c.err.empty()) {
      ASSERT_TRUE(l.Ok()) << l.Error().Message();
      EXPECT_EQ((*l)->AddLabels("org.apache.x", false), kOpen);
      continue;
    }
    ASSERT_FALSE(l.Ok());
    EXPECT_EQ(l.Error().Message(), c.err);
  }
  fs::remove_all(dir);
}

TEST(LabelerTest, CanRestrictSelector) {
  struct Case {
    std::string expr;
    bool want;
    std::string err;
  };
  // The wanted values are those the expression takes when dep-source=open-source is the only label
  // present. That is why the bare key is true and language=java is false.
  const Case cases[] = {
      {"trelvane.io/dep-source=open-source", true, ""},
      {"!trelvane.io/dep-source=open-source", false, ""},
      {"trelvane.io/dep-source=internal", false, ""},
      {"trelvane.io/dep-source", true, ""},
      {"trelvane.io/dep-source=internal || trelvane.io/dep-source=open-source", true, ""},
      {"trelvane.io/language=java", false, ""},
      {"", false, "invalid expression ''"},
      {"a | b", false, "invalid expression 'a | b'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto r = CanRestrictSelector(c.expr);
    // Rows with an error text never look at want.
    if (!c.err.empty()) {
      ASSERT_FALSE(r.Ok());
      EXPECT_EQ(r.Error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.Ok()) << r.Error().Message();
    EXPECT_EQ(*r, c.want);
  }
}

}  // namespace
}  // namespace jprov::dependency::labels
