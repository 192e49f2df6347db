// Outside text on its way to the wire: decoding in a declared encoding (whole or in pieces),
// the UTF-8 repair, the tool-value clean-up and the command-line redaction. The output of each
// is valid UTF-8 where it must be, a decoder gives the same text however its input is cut, and
// nothing crashes or hangs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.h"
#include "engine/encoding.h"

namespace {

constexpr const char* kEncodings[] = {"UTF-8",    "ISO-8859-1", "windows-1252", "Shift_JIS",
                                      "EUC-JP",   "GB18030",    "UTF-16",       "UTF-16LE",
                                      "UTF-32",   "Big5",       "EUC-KR",       "ISO-2022-JP",
                                      "US-ASCII", "KOI8-R",     "GBK",          "x-nope"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace jprov;
  if (size < 2) return 0;
  const char* name = kEncodings[data[0] % (sizeof kEncodings / sizeof kEncodings[0])];
  const size_t cut = data[1];
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  auto whole = engine::ConvertToUTF8(text, name);
  auto dec = engine::Decoder::New(name);
  if (whole.Ok() && dec.Ok() && std::string_view(name) != "UTF-8") {
    if (!core::ValidUTF8(*whole)) __builtin_trap();
    std::string pieces;
    const size_t step = cut % 7 + 1;
    for (size_t i = 0; i < text.size(); i += step) {
      if ((*dec)->Feed(text.substr(i, step), false, &pieces)) __builtin_trap();
    }
    if ((*dec)->Feed({}, true, &pieces)) __builtin_trap();
    if (pieces != *whole) __builtin_trap();
  }

  std::string fixed = core::ToValidUTF8(text);
  if (!core::ValidUTF8(fixed)) __builtin_trap();
  if (core::ValidUTF8(text) && fixed != text) __builtin_trap();
  if (core::ToValidUTF8(fixed) != fixed) __builtin_trap();

  std::string clean = core::CleanToolValue(text);
  if (clean.find('\x1b') != std::string::npos) __builtin_trap();
  if (core::TrimSpace(clean).size() != clean.size()) __builtin_trap();

  std::vector<std::string> args;
  size_t start = 0;
  while (start <= text.size()) {
    size_t sp = text.find(' ', start);
    if (sp == std::string_view::npos) sp = text.size();
    args.emplace_back(text.substr(start, sp - start));
    start = sp + 1;
  }
  std::string line = core::RedactedCommandLine(args);
  // One token per argument (none holds a blank); a trust-store password is always masked.
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') __builtin_trap();
  std::string_view inner = std::string_view(line).substr(1, line.size() - 2);
  size_t i = 0, from = 0;
  while (from <= inner.size() && i < args.size()) {
    size_t sp = inner.find(' ', from);
    if (sp == std::string_view::npos) sp = inner.size();
    std::string_view token = inner.substr(from, sp - from);
    if (args[i].rfind("-Djavax.net.ssl.trustStorePassword=", 0) == 0 &&
        token != "-Djavax.net.ssl.trustStorePassword=****" && token != "****")
      __builtin_trap();
    ++i;
    from = sp + 1;
  }
  return 0;
}
