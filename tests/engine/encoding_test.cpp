#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "engine/encoding.h"

namespace jprov::engine {
namespace {
namespace fs = std::filesystem;

TEST(EncodingTest, Names) {
  for (const char* n : {"Shift-JIS", "SJIS", "shift_jis", "ShiftJIS", "s-j-i-s", "SHIFT_JIS"}) {
    SCOPED_TRACE(n);
    auto e = GetEncodingFromName(n);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->name, n);
  }
  for (const char* n : {"EUC-JP", "cp932", "utf-8", "", "shift jis"}) {
    SCOPED_TRACE(n);
    auto e = GetEncodingFromName(n);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(), std::string("unsupported encoding: ") + n);
  }
}

TEST(EncodingTest, ConvertsShiftJIS) {
  struct Case {
    std::string in, want;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", ""},
      {"class A {} // \x93\xfa\x96\x7b\x8c\xea", "class A {} // 日本語"},
      {"\xb1", "ｱ"},               // half-width katakana
      {"\\~", "\\~"},              // ASCII stays ASCII
      {"\x87\x40", "①"},           // NEC row
      {"\xfa\x40", "ⅰ"},           // IBM extension
      {"\x81\x20x", fffd + " x"},  // broken lead byte: the ASCII byte after it is kept
      {"\x85\x40!", fffd + "!"},   // well-formed but unmapped pair: one replacement
      {"a\x80"
       "b\xff",
       "a" + fffd + "b" + fffd},
      {"ok\x82", "ok" + fffd},  // truncated at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = ConvertToUTF8(c.in, "Shift_JIS");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  // Larger than one output buffer.
  std::string big, want;
  for (int i = 0; i < 5000; ++i) {
    big += "\x93\xfa";
    want += "日";
  }
  EXPECT_EQ(*ConvertToUTF8(big, "sjis"), want);
}

TEST(EncodingTest, UTF8NamesLeaveContentAlone) {
  const std::string raw = "\x93\xfa\xff";
  for (const char* n : {"", "utf-8", "Utf8", "UTF-8"}) {
    auto r = ConvertToUTF8(raw, n);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, raw);
  }
  auto bad = ConvertToUTF8(raw, "EUC-JP");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "failed to get encoding for EUC-JP: unsupported encoding: EUC-JP");
}

TEST(EncodingTest, OpenFileWithEncoding) {
  fs::path dir = fs::temp_directory_path() / ("jprov-enc-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path f = dir / "A.java";
  std::ofstream(f, std::ios::binary) << "// \x93\xfa\n";

  auto conv = OpenFileWithEncoding(f.string(), "shift-jis");
  EXPECT_TRUE(conv.err.ok());
  EXPECT_EQ(conv.bytes, "// 日\n");
  auto raw = OpenFileWithEncoding(f.string(), "");
  EXPECT_TRUE(raw.err.ok());
  EXPECT_EQ(raw.bytes, "// \x93\xfa\n");
  // A conversion failure gives the bytes as read with the error.
  auto bad = OpenFileWithEncoding(f.string(), "latin1");
  EXPECT_FALSE(bad.err.ok());
  EXPECT_EQ(bad.bytes, "// \x93\xfa\n");
  auto missing = OpenFileWithEncoding((dir / "nope").string(), "sjis");
  EXPECT_FALSE(missing.err.ok());
  EXPECT_TRUE(missing.bytes.empty());
  auto isDir = OpenFileWithEncoding(dir.string(), "");
  EXPECT_FALSE(isDir.err.ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace jprov::engine
