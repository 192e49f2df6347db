// Source-file encodings: the only one besides UTF-8 is Shift JIS (code page 932).
// Thread rules: pure functions; each conversion uses its own converter; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace jprov::engine {

struct Encoding {
  std::string name;        // the name as the caller gave it
  std::string systemName;  // the converter's name for it ("CP932")
};

// "-" removed and lower-cased, "sjis", "shiftjis" and "shift_jis" select Shift JIS.
// Errors: "unsupported encoding: %s" (the name as given).
core::Result<Encoding> GetEncodingFromName(std::string_view name);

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
