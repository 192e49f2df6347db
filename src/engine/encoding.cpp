#include "engine/encoding.h"

#include <iconv.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace jprov::engine {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// strerror text the way the rest of the provider's messages read it ("no such file ...").
bool isLeadByte(unsigned char c) { return (c >= 0x81 && c <= 0x9f) || (c >= 0xe0 && c <= 0xfc); }
bool isTrailByte(unsigned char c) { return c >= 0x40 && c <= 0xfc && c != 0x7f; }

class Iconv {
 public:
  explicit Iconv(const char* from) : cd_(iconv_open("UTF-8", from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

core::Result<Encoding> GetEncodingFromName(std::string_view name) {
  std::string n;
  for (char c : name)
    if (c != '-') n += c;
  n = lower(n);
  if (n == "sjis" || n == "shiftjis" || n == "shift_jis")
    return Encoding{std::string(name), "CP932"};
  return core::Error::New("unsupported encoding: " + std::string(name));
}

core::Result<std::string> ConvertToUTF8(std::string_view content, std::string_view name) {
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (name.empty() || upper == "UTF-8" || upper == "UTF8") return std::string(content);

  auto enc = GetEncodingFromName(name);
  if (!enc.ok()) {
    return core::Error::WithText(
        "failed to get encoding for " + std::string(name) + ": " + enc.error().message(),
        enc.error());
  }
  auto convErr = [&](int e) {
    return core::Error::New("failed to convert from " + std::string(name) +
                            " to UTF-8: " + core::ErrnoText(e));
  };
  Iconv cd(enc->systemName.c_str());
  if (!cd.ok()) return convErr(errno);

  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(content.size() + content.size() / 2);
  char buf[4096];
  char* in = const_cast<char*>(content.data());
  size_t inLeft = content.size();
  while (true) {
    char* o = buf;
    size_t oLeft = sizeof buf;
    size_t r = inLeft == 0 ? iconv(cd.get(), nullptr, nullptr, &o, &oLeft)
                           : iconv(cd.get(), &in, &inLeft, &o, &oLeft);
    out.append(buf, sizeof buf - oLeft);
    if (r != static_cast<size_t>(-1)) {
      if (inLeft == 0) break;
      continue;
    }
    int e = errno;
    if (e == E2BIG) continue;
    if (e == EILSEQ || e == EINVAL) {
      // One replacement per bad sequence: a lead byte with a well-formed but unmapped trail
      // byte is one character; anything else is one byte, so an ASCII byte after a broken
      // lead byte is kept.
      auto c0 = static_cast<unsigned char>(in[0]);
      size_t skip = 1;
      if (inLeft >= 2 && isLeadByte(c0) && isTrailByte(static_cast<unsigned char>(in[1]))) skip = 2;
      out += kReplacement;
      in += skip;
      inLeft -= skip;
      continue;
    }
    return convErr(e);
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
  bool failed = std::ferror(f);
  int e = errno;
  std::fclose(f);
  if (failed) {
    fc.bytes.clear();
    fc.err = core::Error::New("read " + path + ": " + core::ErrnoText(e));
    return fc;
  }
  if (name.empty()) return fc;
  auto conv = ConvertToUTF8(fc.bytes, name);
  if (!conv.ok()) {
    fc.err = conv.error();
    return fc;
  }
  fc.bytes = std::move(conv).value();
  return fc;
}

}  // namespace jprov::engine
