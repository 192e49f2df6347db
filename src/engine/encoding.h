// Source-file encodings: the character sets Java projects declare, decoded to UTF-8 with
// glibc's iconv. Names and aliases are Java's (case-insensitive; "-" and "_" ignored), so a
// project's <project.build.sourceEncoding> or javac -encoding value works as written.
// Thread rules: pure functions; a Decoder is used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace jprov::engine {

struct Encoding {
  std::string name;        // the name as the caller gave it
  std::string system_name;  // the converter's name for it ("CP932", "ISO-8859-1", "UTF-8")
};

// Java's charset names and aliases for UTF-8, UTF-16 (BOM-detected, big-endian without one),
// UTF-16BE/LE, UTF-32, US-ASCII, ISO-8859-1..16, windows-1250..1258, Shift_JIS and windows-31j
// (both through code page 932, as before), EUC-JP, ISO-2022-JP, GB18030, GBK, GB2312, Big5,
// Big5-HKSCS, EUC-KR, x-windows-949, KOI8-R/U, IBM437/850, TIS-620.
// Errors: "unsupported encoding: %s" (the name as given).
core::Result<Encoding> GetEncodingFromName(std::string_view name);

// Incremental conversion to UTF-8; each bad or unmapped sequence becomes one U+FFFD, a
// sequence cut at the end of a chunk is completed by the next one.
class Decoder {
 public:
  // "" and the UTF-8 names give a decoder that passes bytes through unchanged.
  // Errors: those of GetEncodingFromName; "failed to convert from %s to UTF-8: %s".
  static core::Result<std::unique_ptr<Decoder>> New(std::string_view name);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Appends the UTF-8 text of chunk to out; last ends the input (a cut sequence is then bad).
  core::Error Feed(std::string_view chunk, bool last, std::string* out);

 private:
  Decoder() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Content unchanged for "", "UTF-8" or "UTF8" (any case); otherwise decoded to UTF-8, invalid
// bytes becoming U+FFFD. Errors: "failed to get encoding for %s: %w",
// "failed to convert from %s to UTF-8: %w".
core::Result<std::string> ConvertToUTF8(std::string_view content, std::string_view name);

struct FileContent {
  std::string bytes;  // converted, or as read when conversion failed
  core::Error err;    // read error (bytes empty) or conversion error (bytes as read)
};
// Reads the whole file and converts it when name is not empty.
FileContent OpenFileWithEncoding(const std::string& path, std::string_view name);

}  // namespace jprov::engine
