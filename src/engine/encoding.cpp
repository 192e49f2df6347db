/*
 * Resolves a charset name through an alias table to the name iconv knows, then decodes bytes to
 * UTF-8 with it. A Decoder keeps the iconv handle and any undecoded tail between calls, so chunks
 * must be fed in input order, with last set on the final one. ConvertToUTF8 pushes a whole buffer
 * through a Decoder as a single last chunk, and OpenFileWithEncoding reads a file and hands its
 * bytes to ConvertToUTF8. Names that resolve to UTF-8 skip iconv altogether, so their bytes are
 * copied without being checked.
 */
#include "engine/encoding.h"

#include <iconv.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace jprov::engine {
namespace {

// Lower-cased, without "-" and "_": "Shift_JIS", "shift-jis" and "SHIFTJIS" meet.
std::string Normalize(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '-' || c == '_') continue;
    // Only ASCII letters are folded, by hand, so the result does not depend on the process locale.
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// One row of the alias table. The names go through Normalize at lookup, so spellings that differ
// only in case, "-" or "_" are equivalent.
struct Charset {
  const char* system;              // iconv's name
  std::vector<const char*> names;  // Java's canonical name and aliases
};

// Java's names (java.nio.charset canonical names, historical java.io names and aliases).
const std::vector<Charset>& Charsets() {
  // Built once on first use, which C++ makes thread-safe, and never deleted, so lookups still work
  // while other static objects are being destroyed.
  static const std::vector<Charset>* all = new std::vector<Charset>{
      {"UTF-8", {"UTF-8", "UTF8", "unicode-1-1-utf-8"}},
      {"UTF-16", {"UTF-16", "UTF_16", "utf16", "unicode", "UnicodeBig"}},
      {"UTF-16BE", {"UTF-16BE", "UTF_16BE", "ISO-10646-UCS-2", "X-UTF-16BE", "UnicodeBigUnmarked"}},
      {"UTF-16LE", {"UTF-16LE", "UTF_16LE", "X-UTF-16LE", "UnicodeLittleUnmarked"}},
      {"UTF-32", {"UTF-32", "UTF_32", "UTF32"}},
      {"UTF-32BE", {"UTF-32BE", "UTF_32BE", "X-UTF-32BE"}},
      {"UTF-32LE", {"UTF-32LE", "UTF_32LE", "X-UTF-32LE"}},
      {"ASCII",
       {"US-ASCII", "ASCII", "ascii7", "646", "iso_646.irv:1983", "ANSI_X3.4-1968",
        "ANSI_X3.4-1986", "ISO646-US", "iso-ir-6", "cp367", "IBM367", "us", "csASCII", "default"}},
      {"ISO-8859-1",
       {"ISO-8859-1", "ISO8859_1", "ISO8859-1", "ISO_8859_1", "ISO_8859-1", "ISO_8859-1:1987",
        "8859_1", "iso-ir-100", "latin1", "l1", "IBM819", "cp819", "IBM-819", "819",
        "csISOLatin1"}},
      {"ISO-8859-2",
       {"ISO-8859-2", "ISO8859_2", "ISO_8859-2:1987", "8859_2", "iso-ir-101", "latin2", "l2",
        "ibm912", "cp912", "912", "csISOLatin2"}},
      {"ISO-8859-3", {"ISO-8859-3", "ISO8859_3", "latin3", "l3", "ibm913", "cp913"}},
      {"ISO-8859-4", {"ISO-8859-4", "ISO8859_4", "latin4", "l4", "ibm914", "cp914"}},
      {"ISO-8859-5", {"ISO-8859-5", "ISO8859_5", "cyrillic", "ibm915", "cp915"}},
      {"ISO-8859-6", {"ISO-8859-6", "ISO8859_6", "arabic", "ibm1089", "cp1089"}},
      {"ISO-8859-7", {"ISO-8859-7", "ISO8859_7", "greek", "greek8", "ibm813", "cp813"}},
      {"ISO-8859-8", {"ISO-8859-8", "ISO8859_8", "hebrew", "ibm916", "cp916"}},
      {"ISO-8859-9", {"ISO-8859-9", "ISO8859_9", "latin5", "l5", "ibm920", "cp920"}},
      {"ISO-8859-13", {"ISO-8859-13", "ISO8859_13"}},
      {"ISO-8859-15",
       {"ISO-8859-15", "ISO8859_15", "ISO8859-15", "ISO_8859-15", "8859_15", "LATIN9", "L9",
        "LATIN0", "csISOlatin9", "csISOlatin0", "IBM923", "cp923"}},
      {"ISO-8859-16", {"ISO-8859-16", "ISO8859_16"}},
      {"CP1250", {"windows-1250", "Cp1250"}},
      {"CP1251", {"windows-1251", "Cp1251"}},
      {"CP1252", {"windows-1252", "Cp1252", "cp5348"}},
      {"CP1253", {"windows-1253", "Cp1253"}},
      {"CP1254", {"windows-1254", "Cp1254"}},
      {"CP1255", {"windows-1255", "Cp1255"}},
      {"CP1256", {"windows-1256", "Cp1256"}},
      {"CP1257", {"windows-1257", "Cp1257"}},
      {"CP1258", {"windows-1258", "Cp1258"}},
      // Shift JIS keeps code page 932, which it has always meant here (a superset).
      {"CP932",
       {"Shift_JIS", "SJIS", "shift-jis", "ms_kanji", "x-sjis", "csShiftJIS", "windows-31j",
        "MS932", "windows-932", "csWindows31J"}},
      {"EUC-JP",
       {"EUC-JP", "EUC_JP", "eucjis", "eucjp", "x-euc-jp", "x-eucjp", "csEUCPkdFmtjapanese",
        "Extended_UNIX_Code_Packed_Format_for_Japanese"}},
      {"ISO-2022-JP", {"ISO-2022-JP", "ISO2022JP", "jis", "csjisencoding", "jis_encoding"}},
      {"GB18030", {"GB18030", "gb18030-2022"}},
      {"GBK", {"GBK", "CP936", "windows-936"}},
      {"GB2312", {"GB2312", "EUC_CN", "EUC-CN", "x-EUC-CN", "euccn", "gb2312-1980", "gb2312-80"}},
      {"BIG5", {"Big5", "csBig5"}},
      {"BIG5-HKSCS", {"Big5-HKSCS", "Big5_HKSCS", "big5hk", "big5-hkscs", "big5hkscs"}},
      {"EUC-KR",
       {"EUC-KR", "EUC_KR", "ksc5601", "euckr", "ks_c_5601-1987", "ksc5601-1987", "ksc5601_1987",
        "ksc_5601", "csEUCKR", "5601"}},
      {"CP949", {"x-windows-949", "MS949", "windows949", "windows-949", "ms_949"}},
      {"KOI8-R", {"KOI8-R", "KOI8_R", "koi8", "cskoi8r"}},
      {"KOI8-U", {"KOI8-U", "KOI8_U"}},
      {"IBM437", {"IBM437", "cp437", "ibm-437", "437", "csIBM437", "windows-437"}},
      {"IBM850", {"IBM850", "cp850", "ibm-850", "850", "csIBM850"}},
      {"TIS-620", {"TIS-620", "tis620", "tis620.2533"}},
  };
  return *all;
}

// The two lead ranges leave out 0xA0 to 0xDF, where code page 932 has its single-byte half-width
// katakana.
bool IsLeadByte(unsigned char c) { return (c >= 0x81 && c <= 0x9f) || (c >= 0xe0 && c <= 0xfc); }
bool IsTrailByte(unsigned char c) { return c >= 0x40 && c <= 0xfc && c != 0x7f; }

// U+FFFD written out as its three UTF-8 bytes.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace

core::Result<Encoding> GetEncodingFromName(std::string_view name) {
  const std::string n = Normalize(name);
  // A name made only of "-" and "_" normalizes to nothing and goes straight to the error.
  if (!n.empty()) {
    // A linear scan in table order, where the first hit wins. "shift-jis" becomes "shiftjis",
    // equals the normalized "Shift_JIS" and yields "CP932"; the returned name keeps the caller's
    // spelling.
    for (const auto& cs : Charsets())
      for (const char* alias : cs.names)
        if (Normalize(alias) == n) return Encoding{std::string(name), cs.system};
  }
  return core::Error::New("unsupported encoding: " + std::string(name));
}

// Conversion state behind Decoder. An empty system means bytes pass through; otherwise cd is open,
// or sniff_bom is set and Feed opens it later.
struct Decoder::Impl {
  // The value iconv_open returns on failure also stands for "not open", so the destructor closes
  // only a real handle.
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  std::string system;
  size_t unit = 1;      // bytes skipped for a bad sequence (2 for UTF-16, 4 for UTF-32)
  std::string pending;  // a sequence cut at the end of the previous chunk
  bool sniff_bom = false;  // UTF-16/32: the byte order is chosen from the first code unit
  ~Impl() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
};

// Defaulted here rather than in the header because unique_ptr needs the complete Impl to delete
// it.
Decoder::~Decoder() = default;

core::Result<std::unique_ptr<Decoder>> Decoder::New(std::string_view name) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Decoder> d(new Decoder());
  d->impl_ = std::make_unique<Impl>();
  // system stays empty on this return and on the UTF-8 one below; Feed takes that as its sign to
  // copy.
  if (name.empty()) return d;
  auto enc = GetEncodingFromName(name);
  if (!enc.Ok()) return enc.Error();
  if (enc->system_name == "UTF-8") return d;
  d->impl_->system = enc->system_name;
  // rfind at position 0 is a prefix test, so the BE and LE variants get the same unit.
  if (enc->system_name.rfind("UTF-16", 0) == 0) d->impl_->unit = 2;
  if (enc->system_name.rfind("UTF-32", 0) == 0) d->impl_->unit = 4;
  // As Java reads them: a byte-order mark decides, big-endian without one (the C library
  // would take the machine's order).
  if (enc->system_name == "UTF-16" || enc->system_name == "UTF-32") {
    // No handle is opened yet, since the byte order is unknown until Feed sees the first bytes.
    d->impl_->sniff_bom = true;
    return d;
  }
  d->impl_->cd = iconv_open("UTF-8", enc->system_name.c_str());
  if (d->impl_->cd == reinterpret_cast<iconv_t>(-1)) {
    return core::Error::New("failed to convert from " + std::string(name) +
                            " to UTF-8: " + core::ErrnoText(errno));
  }
  return d;
}

core::Error Decoder::Feed(std::string_view chunk, bool last, std::string* out) {
  Impl& m = *impl_;
  if (m.system.empty()) {
    out->append(chunk);
    return core::Error();
  }
  std::string input;
  // The saved tail goes in front of the new bytes. chunk then views input, so input has to live
  // until the function returns.
  if (!m.pending.empty()) {
    input = std::move(m.pending);
    m.pending.clear();
    input.append(chunk);
    chunk = input;
  }
  if (m.sniff_bom) {
    // Too few bytes to recognise a mark, so they wait for the next chunk. On the last chunk there
    // is nothing to wait for and the default order applies.
    if (chunk.size() < m.unit && !last) {
      m.pending.assign(chunk);
      return core::Error();
    }
    const bool wide = m.unit == 4;
    // The 32-bit marks contain zero bytes, so their length is given explicitly; a plain C string
    // would stop at the first zero.
    const std::string_view be = wide ? std::string_view("\0\0\xfe\xff", 4) : "\xfe\xff";
    const std::string_view le = wide ? std::string_view("\xff\xfe\0\0", 4) : "\xff\xfe";
    std::string order = wide ? "UTF-32BE" : "UTF-16BE";
    // For UTF-16, the bytes FF FE 41 00 select UTF-16LE, lose the first two and decode to "A". The
    // mark is removed because an explicit-endian converter would emit it as the character U+FEFF.
    if (chunk.starts_with(le)) {
      order = wide ? "UTF-32LE" : "UTF-16LE";
      chunk.remove_prefix(le.size());
    } else if (chunk.starts_with(be)) {
      chunk.remove_prefix(be.size());
    }
    m.cd = iconv_open("UTF-8", order.c_str());
    if (m.cd == reinterpret_cast<iconv_t>(-1)) {
      return core::Error::New("failed to convert from " + m.system + " to UTF-8: " +
                              core::ErrnoText(errno));
    }
    // The choice is made once; later chunks reuse this handle, and a mark in them is ordinary
    // text.
    m.sniff_bom = false;
  }
  char buf[4096];
  char* in = const_cast<char*>(chunk.data());
  size_t in_left = chunk.size();
  while (true) {
    char* o = buf;
    size_t o_left = sizeof buf;
    size_t r;
    if (in_left == 0) {
      if (!last) break;
      r = iconv(m.cd, nullptr, nullptr, &o, &o_left);
    } else {
      r = iconv(m.cd, &in, &in_left, &o, &o_left);
    }
    // Taken over before the result is checked, because iconv can fail after it has already written
    // good output.
    out->append(buf, sizeof buf - o_left);
    if (r != static_cast<size_t>(-1)) {
      if (in_left == 0) {
        if (last) break;
        continue;
      }
      continue;
    }
    int e = errno;
    // The output buffer is full. iconv has advanced in and in_left, so the next round continues
    // there with an empty buffer.
    if (e == E2BIG) continue;
    if (e == EINVAL && !last) {  // cut at the end of this chunk: wait for the rest
      m.pending.assign(in, in_left);
      break;
    }
    if (e == EILSEQ || e == EINVAL) {
      // One replacement per bad sequence: in code page 932 a lead byte with a well-formed but
      // unmapped trail byte is one character, so an ASCII byte after a broken lead byte is
      // kept; in UTF-16/32 a bad code unit; elsewhere one byte.
      auto c0 = static_cast<unsigned char>(in[0]);
      // A stray final byte of UTF-16 gives min(2, 1) = 1, so in_left cannot wrap below zero.
      size_t skip = std::min(m.unit, in_left);
      // When 81 22 is rejected in code page 932, 22 is no trail byte, so one byte is skipped and
      // the quote survives. With an unmapped pair whose second byte is in the trail range, both
      // go.
      if (m.system == "CP932" && in_left >= 2 && IsLeadByte(c0) &&
          IsTrailByte(static_cast<unsigned char>(in[1])))
        skip = 2;
      out->append(kReplacement);
      in += skip;
      in_left -= skip;
      continue;
    }
    return core::Error::New("failed to convert from " + m.system +
                            " to UTF-8: " + core::ErrnoText(e));
  }
  return core::Error();
}

core::Result<std::string> ConvertToUTF8(std::string_view content, std::string_view name) {
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // A shortcut for the common spellings. Others, such as "utf_8", reach the same result through
  // the Decoder.
  if (name.empty() || upper == "UTF-8" || upper == "UTF8") return std::string(content);

  auto dec = Decoder::New(name);
  if (!dec.Ok()) {
    // New fails either on an unknown name or on iconv_open. Repeating the lookup tells them apart,
    // as only the first gets the extra prefix.
    if (!GetEncodingFromName(name).Ok()) {
      return core::Error::WithText(
          "failed to get encoding for " + std::string(name) + ": " + dec.Error().Message(),
          dec.Error());
    }
    return dec.Error();
  }
  std::string out;
  // A first estimate: a two-byte Japanese character usually takes three bytes in UTF-8, so 1000
  // bytes reserve 1500. The string still grows if more is needed.
  out.reserve(content.size() + content.size() / 2);
  if (auto err = (*dec)->Feed(content, true, &out)) {
    return core::Error::WithText(
        "failed to convert from " + std::string(name) + " to UTF-8: " + err.Message(), err);
  }
  return out;
}

FileContent OpenFileWithEncoding(const std::string& path, std::string_view name) {
  FileContent fc{{}, core::Error()};
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    fc.err = core::Error::New("open " + path + ": " + core::ErrnoText(errno));
    return fc;
  }
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) fc.bytes.append(buf, n);
  // fread returns 0 both at the end and on an error, so ferror decides. It and errno are read
  // before fclose, which may change errno.
  bool failed = std::ferror(f);
  int e = errno;
  std::fclose(f);
  if (failed) {
    // A partial read is dropped, so bytes left alongside an error mean that the conversion failed,
    // not the read.
    fc.bytes.clear();
    fc.err = core::Error::New("read " + path + ": " + core::ErrnoText(e));
    return fc;
  }
  if (name.empty()) return fc;
  auto conv = ConvertToUTF8(fc.bytes, name);
  if (!conv.Ok()) {
    fc.err = conv.Error();
    return fc;
  }
  fc.bytes = std::move(conv).Value();
  return fc;
}

}  // namespace jprov::engine
