/*
 * Checks that ExtractArchive unpacks ordinary archives faithfully and stops with a precise error
 * on the rest. The tests build an archive with ZipBuilder or from raw bytes in a temporary tree,
 * extract it, and then compare both the error and what is on disk. An error that tests false means
 * success. Entry names and the limits read from the environment are also tested directly.
 */
#include "dependency/zip_archive.h"

#include <gtest/gtest.h>

#include "dep_test_util.h"

namespace jprov::dependency {
namespace {

using testing::ListFiles;
using testing::ReadFile;
using testing::TempTree;
using testing::ZipBuilder;

TEST(ZipArchiveTest, SafeEntryNames) {
  // A name is refused when it is empty, starts with a slash or has a component that is exactly
  // "..". So "a/..b" and "..." pass, a backslash does not separate components, and "a/.." is
  // refused although it would stay inside the directory.
  std::pair<const char*, bool> cases[] = {
      {"a/b.txt", true}, {"dir/", true},     {"./a", true},          {"a/..b", true},
      {"...", true},     {"a\\..\\b", true}, {"../x", false},        {"a/../../x", false},
      {"a/..", false},   {"..", false},      {"/etc/passwd", false}, {"", false},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(IsSafeEntryName(name), safe) << name;
}

TEST(ZipArchiveTest, ExtractKeepsPathsAndContent) {
  TempTree t;
  ZipBuilder()
      .Add("META-INF/")
      .Add("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n")
      .Add("com/example/A.class", std::string("\xca\xfe\xba\xbe\0\x01", 6))
      .Add("empty/")
      .Add("top.txt", "top")
      .Write(t / "a.jar");
  // The old file is longer than the new content "top", so a write that did not truncate it would
  // leave a visible tail.
  t.Write("out/top.txt", "old content that is longer");
  ASSERT_FALSE(ExtractArchive(core::Context::Background(), t / "a.jar", t / "out"));
  EXPECT_EQ(ListFiles(t / "out"),
            (std::vector<std::string>{"META-INF/MANIFEST.MF", "com/example/A.class", "top.txt"}));
  // The explicit length of 6 is needed because the content holds a NUL byte, where a plain C
  // string would end.
  EXPECT_EQ(ReadFile(t / "out/com/example/A.class"), std::string("\xca\xfe\xba\xbe\0\x01", 6));
  EXPECT_EQ(ReadFile(t / "out/top.txt"), "top");
  // The list above holds only files, so the empty directory needs its own check.
  EXPECT_TRUE(std::filesystem::is_directory(t / "out/empty"));
}

// Nothing of an archive with an escaping entry is written, wherever that entry lies.
TEST(ZipArchiveTest, EntriesLeavingTheDirectoryAreRefusedBeforeWriting) {
  for (std::string evil : {"../escape.txt", "/tmp/jprov-abs-escape.txt", "a/../../escape.txt"}) {
    TempTree t;
    // The target lies two levels down, so both relative names would land in x, still inside the
    // tree, where the file count below would find them.
    std::filesystem::create_directories(t / "x/out");
    // The bad entry follows a good one, so a missing ok.txt shows that the names were checked
    // before the first write.
    ZipBuilder().Add("ok.txt", "fine").Add(evil, "bad").Add("later.txt", "x").Write(t / "e.zip");
    auto err = ExtractArchive(core::Context::Background(), t / "e.zip", t / "x/out");
    ASSERT_TRUE(err) << evil;
    EXPECT_EQ(err.Message(), "archive " + (t / "e.zip") + ": unsafe entry name \"" + evil + "\"");
    EXPECT_TRUE(ListFiles(t.Path()).size() == 1) << evil;  // only e.zip itself
    // The absolute path is outside the tree and escapes the count above.
    EXPECT_FALSE(testing::Exists("/tmp/jprov-abs-escape.txt"));
  }
}

// A small archive cannot fill the disk: entries, total bytes and per-entry growth are bounded,
// and the error names the limit that stopped it.
TEST(ZipArchiveTest, ExpansionIsBounded) {
  std::string noise(600 * 1024, '\0');
  uint32_t x = 12345;
  // A linear congruential generator whose top byte is kept: the noise hardly compresses, so only
  // the byte limit can stop it, and the fixed seed gives the same bytes on every run. Unsigned
  // overflow wraps by definition.
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  struct Case {
    const char* name;
    ZipBuilder zip;
    ExpansionLimits limits;
    std::string err;  // "" for success
  };
  ExpansionLimits few;
  few.max_entries = 2;
  ExpansionLimits small;
  // 1,024,000 bytes: one block of noise (614,400) fits, and two (1,228,800) do not, so the second
  // entry crosses the limit.
  small.max_bytes = 1000 * 1024;
  std::vector<Case> cases;
  cases.push_back({"entries", ZipBuilder().Add("a", "1").Add("b", "2").Add("c", "3"), few,
                   "more than 2 entries (TRELVANE_ARCHIVE_MAX_ENTRIES)"});
  // Exactly two entries under a limit of two: the limit itself is still allowed.
  cases.push_back({"entries at the limit", ZipBuilder().Add("a", "1").Add("b/"), few, ""});
  cases.push_back({"bytes", ZipBuilder().Add("one", noise).Add("two", noise), small,
                   "expands beyond 1024000 bytes (TRELVANE_ARCHIVE_MAX_BYTES)"});
  // 64 MiB of zeros shrink by far more than 200 times, while their size stays under the default
  // byte limit, so the ratio is what stops them.
  cases.push_back({"bomb",
                   ZipBuilder().Add("ok.txt", "x").Add("zeros.bin", std::string(64 << 20, '\0')),
                   ExpansionLimits{},
                   "entry \"zeros.bin\" expands more than 200 times its compressed size "
                   "(TRELVANE_ARCHIVE_MAX_RATIO)"});
  // Half a MiB of zeros also shrinks by more than 200 times, yet must succeed: the ratio does not
  // apply to an entry this small.
  cases.push_back({"small entries compress freely",
                   ZipBuilder().Add("zeros.bin", std::string(512 * 1024, '\0')).Add("n", noise),
                   ExpansionLimits{}, ""});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    std::filesystem::create_directories(t / "out");
    ASSERT_TRUE(c.zip.Write(t / "a.zip"));
    auto err = ExtractArchive(core::Context::Background(), t / "a.zip", t / "out", c.limits);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "archive " + (t / "a.zip") + ": " + c.err);
    }
  }
}

TEST(ZipArchiveTest, ExpansionLimitsFromTheEnvironment) {
  {
    // The inner block ends these three overrides before the loop below sets its own values.
    testing::ScopedEnv bytes(ExpansionLimits::kMaxBytesEnv, "4096");
    testing::ScopedEnv entries(ExpansionLimits::kMaxEntriesEnv, "7");
    testing::ScopedEnv ratio(ExpansionLimits::kMaxRatioEnv, "50");
    auto l = ExpansionLimits::FromEnv();
    EXPECT_EQ(l.max_bytes, 4096u);
    EXPECT_EQ(l.max_entries, 7u);
    EXPECT_EQ(l.max_ratio, 50u);
  }
  // Values that are not positive integers keep the defaults.
  for (const char* bad : {"", "0", "-5", "12x", "lots"}) {
    testing::ScopedEnv bytes(ExpansionLimits::kMaxBytesEnv, bad);
    // Compared with a default-constructed object, so the test holds if the default changes. "12x"
    // shows that the whole value must be a number, not just its start.
    EXPECT_EQ(ExpansionLimits::FromEnv().max_bytes, ExpansionLimits{}.max_bytes) << bad;
  }
}

// Extraction never writes through a link planted where an entry goes.
TEST(ZipArchiveTest, PlantedLinkIsNotFollowed) {
  TempTree t;
  t.Write("system/file", "precious");
  std::filesystem::create_directories(t / "out");
  // The link has the name of the entry, so opening it for writing in the usual way would overwrite
  // system/file.
  std::filesystem::create_symlink(t / "system/file", t / "out/top.txt");
  ZipBuilder().Add("top.txt", "from the archive").Write(t / "a.zip");
  auto err = ExtractArchive(core::Context::Background(), t / "a.zip", t / "out");
  EXPECT_TRUE(err);
  EXPECT_EQ(ReadFile(t / "system/file"), "precious");

  // A link planted as a directory of an entry's path is refused before anything goes through
  // it, however deep the entry.
  std::filesystem::create_directories(t / "system/dir");
  // org is a real directory and only org/x is a link, so looking at the first or the last
  // component alone would miss it.
  std::filesystem::create_directories(t / "out2/org");
  std::filesystem::create_directory_symlink(t / "system/dir", t / "out2/org/x");
  ZipBuilder().Add("org/x/y/Y.java", "class Y {}").Add("org/Top.java", "class Top {}").Write(
      t / "b.zip");
  err = ExtractArchive(core::Context::Background(), t / "b.zip", t / "out2");
  ASSERT_TRUE(err);
  // The message names both the entry and the exact component that is the link.
  EXPECT_EQ(err.Message(), "unpacking \"org/x/y/Y.java\" into " + (t / "out2") + ": " +
                               (t / "out2/org/x") + " is a symbolic link");
  EXPECT_TRUE(std::filesystem::is_empty(t / "system/dir"));
}

TEST(ZipArchiveTest, CorruptArchivesFailClearly) {
  TempTree t;
  std::string content;
  // Varied numbers keep the compressed data long enough for the byte changed below to lie within
  // it.
  for (int i = 0; i < 2000; ++i) content += std::to_string(i * 7919 % 1013) + ",";
  ZipBuilder().Add("a.txt", content).Write(t / "good.zip");
  std::string good = ReadFile(t / "good.zip");

  std::string flipped = good;
  // A local header has 30 fixed bytes followed by the five of "a.txt", so without an extra field
  // the data starts at offset 35.
  flipped[45] = static_cast<char>(flipped[45] ^ 0x5a);  // inside a.txt's compressed data
  // Cutting 30 bytes damages the end record, which is at least 22 bytes long, so the archive
  // cannot be opened. The flipped one keeps its directory, opens normally and fails only when the
  // entry is read.
  struct Case {
    std::string name, bytes, err;
  } cases[] = {
      {"text.jar", "definitely not a zip", "Not a zip archive"},
      {"empty.jar", "", "Not a zip archive"},
      {"truncated.jar", good.substr(0, good.size() - 30), "Not a zip archive"},
      {"flipped.jar", flipped, "unable to read entry a.txt"},
  };
  for (const auto& c : cases) {
    std::string p = t.Write(c.name, c.bytes);
    std::filesystem::create_directories(t / ("out-" + c.name));
    auto err = ExtractArchive(core::Context::Background(), p, t / ("out-" + c.name));
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Message().find(c.err), std::string::npos) << c.name << ": " << err.Message();
  }
  auto missing = ExtractArchive(core::Context::Background(), t / "absent.jar", t.Path());
  EXPECT_EQ(missing.Message(), "unable to open archive " + (t / "absent.jar") + ": No such file");
}

TEST(ZipArchiveTest, FileAndDirectoryOfTheSameNameFail) {
  TempTree t;
  // dup is written as a file first, and the next entry then needs it as a directory.
  ZipBuilder().Add("dup", "file").Add("dup/inner.txt", "x").Write(t / "d.zip");
  std::filesystem::create_directories(t / "out");
  auto err = ExtractArchive(core::Context::Background(), t / "d.zip", t / "out");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("not a directory"), std::string::npos) << err.Message();
}

TEST(ZipArchiveTest, EndedContextStopsExtraction) {
  TempTree t;
  ZipBuilder().Add("a.txt", "a").Write(t / "a.zip");
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled before the call, so the result does not depend on timing.
  cancel();
  auto err = ExtractArchive(ctx, t / "a.zip", t.Path());
  // Is finds the cancellation even if the error has been wrapped with more text.
  EXPECT_TRUE(core::Is(err, core::Canceled()));
}

}  // namespace
}  // namespace jprov::dependency
