/*
 * Checks the lookup of encoding names, the conversion of bytes to UTF-8 and the reading of files
 * in a declared encoding. A name is first resolved to the system's converter name, then
 * ConvertToUTF8 or an incremental Decoder applies it, and OpenFileWithEncoding puts file reading
 * in front. Undecodable input is not an error: it becomes a replacement character, while an
 * unknown encoding name is one.
 */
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
    ASSERT_TRUE(e.Ok());
    // The name comes back exactly as it was asked for, not in a normalised spelling; system_name
    // carries the converter's name.
    EXPECT_EQ(e->name, n);
  }
  // Java's names for what real projects declare, in the spellings they are written in.
  struct Named {
    const char* name;
    const char* system;
  };
  // Shift_JIS resolves to CP932, the wider Windows table, which is why the NEC and IBM characters
  // in ConvertsShiftJIS can be decoded.
  const Named known[] = {
      {"UTF-8", "UTF-8"},
      {"utf8", "UTF-8"},
      {"ISO-8859-1", "ISO-8859-1"},
      {"ISO8859_1", "ISO-8859-1"},
      {"latin1", "ISO-8859-1"},
      {"Cp1252", "CP1252"},
      {"windows-1252", "CP1252"},
      {"Shift_JIS", "CP932"},
      {"MS932", "CP932"},
      {"windows-31j", "CP932"},
      {"EUC-JP", "EUC-JP"},
      {"EUC_JP", "EUC-JP"},
      {"GB18030", "GB18030"},
      {"GBK", "GBK"},
      {"UTF-16", "UTF-16"},
      {"UnicodeBig", "UTF-16"},
      {"UTF-16LE", "UTF-16LE"},
      {"US-ASCII", "ASCII"},
      {"ISO-8859-15", "ISO-8859-15"},
      {"Big5", "BIG5"},
      {"EUC-KR", "EUC-KR"},
      {"KOI8-R", "KOI8-R"},
      {"windows-1251", "CP1251"},
      {"ISO-8859-2", "ISO-8859-2"},
  };
  for (const auto& k : known) {
    SCOPED_TRACE(k.name);
    auto e = GetEncodingFromName(k.name);
    ASSERT_TRUE(e.Ok());
    EXPECT_EQ(e->system_name, k.system);
  }
  // "cp932" is refused although CP932 appears as a system name above: converter names are not
  // automatically accepted as input. Dashes and underscores may vary in Shift-JIS names, but a
  // space may not.
  for (const char* n : {"x-nope", "cp932", "", "shift jis"}) {
    SCOPED_TRACE(n);
    auto e = GetEncodingFromName(n);
    ASSERT_FALSE(e.Ok());
    EXPECT_EQ(e.Error().Message(), std::string("unsupported encoding: ") + n);
  }
}

TEST(EncodingTest, ConvertsShiftJIS) {
  struct Case {
    std::string in, want;
  };
  // The replacement character U+FFFD, written as its three UTF-8 bytes.
  const std::string fffd = "\xEF\xBF\xBD";
  // Some literals are split because a hex escape takes in every hex digit that follows: "\x80b"
  // would be read as one escape instead of a byte and the letter b.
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
    ASSERT_TRUE(r.Ok()) << r.Error().Message();
    EXPECT_EQ(*r, c.want);
  }
  // Larger than one output buffer.
  std::string big, want;
  // 5000 characters take 10000 bytes of input and 15000 of output, so the converter has to
  // continue after its buffer fills without losing or repeating a character.
  for (int i = 0; i < 5000; ++i) {
    big += "\x93\xfa";
    want += "日";
  }
  EXPECT_EQ(*ConvertToUTF8(big, "sjis"), want);
}

TEST(EncodingTest, UTF8NamesLeaveContentAlone) {
  // These bytes are not valid UTF-8. They still come back unchanged, so a UTF-8 or empty name
  // means no validation and no replacement.
  const std::string raw = "\x93\xfa\xff";
  for (const char* n : {"", "utf-8", "Utf8", "UTF-8"}) {
    auto r = ConvertToUTF8(raw, n);
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(*r, raw);
  }
  auto bad = ConvertToUTF8(raw, "x-nope");
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Error().Message(),
            "failed to get encoding for x-nope: unsupported encoding: x-nope");
}

TEST(EncodingTest, ConvertsDeclaredEncodings) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* encoding;
    std::string in, want;
  };
  // The UTF-16 inputs contain zero bytes, so they are built with an explicit length; from a plain
  // literal the string would end at the first zero.
  const Case cases[] = {
      {"ISO-8859-1", "caf\xe9 \xff", "café ÿ"},
      {"ISO8859_1", "\x80", "\xC2\x80"},  // a C1 control, as Java reads it
      {"windows-1252", "\x80 caf\xe9 \x93q\x94", "€ café “q”"},
      {"Cp1252", "\x81", fffd},  // unassigned in code page 1252
      {"EUC-JP", "\xc6\xfc\xcb\xdc", "日本"},
      {"EUC-JP", "a\xc6", "a" + fffd},
      {"GB18030", "\xc8\xd5\x81\x30\x81\x30", "日\xC2\x80"},
      {"UTF-16",
       std::string("\xff\xfe"
                   "A\0\xe5\x65",
                   6),
       "A日"},                                                   // little-endian BOM
      {"UTF-16", std::string("\xfe\xff\0A\x65\xe5", 6), "A日"},  // big-endian BOM
      {"UTF-16", std::string("\0A", 2), "A"},                    // no BOM: big-endian
      {"UTF-16LE",
       std::string("\x00\xdc"
                   "A\0",
                   4),
       fffd + "A"},  // a lone low surrogate
      {"US-ASCII", "a\xe9", "a" + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.encoding) + " " + c.want);
    auto r = ConvertToUTF8(c.in, c.encoding);
    ASSERT_TRUE(r.Ok()) << r.Error().Message();
    EXPECT_EQ(*r, c.want);
    // Fed one byte at a time, the decoder gives the same text.
    auto d = Decoder::New(c.encoding);
    ASSERT_TRUE(d.Ok());
    std::string out;
    // This splits each multi-byte character across calls, so the decoder has to keep an unfinished
    // sequence until the next byte arrives.
    for (size_t i = 0; i < c.in.size(); ++i)
      ASSERT_TRUE((*d)->Feed(std::string_view(c.in).substr(i, 1), false, &out).Ok());
    // The true flag marks the end of input. Only now can a leftover lead byte, as in "a\xc6", be
    // judged incomplete and turned into a replacement character.
    ASSERT_TRUE((*d)->Feed({}, true, &out).Ok());
    EXPECT_EQ(out, c.want);
  }
}

TEST(EncodingTest, OpenFileWithEncoding) {
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("jprov-enc-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path f = dir / "A.java";
  // The temporary stream closes at the end of this statement, so the bytes are on file before the
  // first read.
  std::ofstream(f, std::ios::binary) << "// \x93\xfa\n";

  auto conv = OpenFileWithEncoding(f.string(), "shift-jis");
  EXPECT_TRUE(conv.err.Ok());
  EXPECT_EQ(conv.bytes, "// 日\n");
  auto raw = OpenFileWithEncoding(f.string(), "");
  EXPECT_TRUE(raw.err.Ok());
  EXPECT_EQ(raw.bytes, "// \x93\xfa\n");
  // A conversion failure gives the bytes as read with the error.
  auto bad = OpenFileWithEncoding(f.string(), "x-nope");
  EXPECT_FALSE(bad.err.Ok());
  EXPECT_EQ(bad.bytes, "// \x93\xfa\n");
  // Unlike a failed conversion, a failed read has no bytes to hand back, so only the error is set.
  auto missing = OpenFileWithEncoding((dir / "nope").string(), "sjis");
  EXPECT_FALSE(missing.err.Ok());
  EXPECT_TRUE(missing.bytes.empty());
  auto is_dir = OpenFileWithEncoding(dir.string(), "");
  EXPECT_FALSE(is_dir.err.Ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace jprov::engine
