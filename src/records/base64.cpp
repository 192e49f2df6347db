/*
 * Converts bytes to padded base64 text and back, using the standard alphabet. Both directions work
 * in groups of three bytes and four characters, packed through a 24-bit number. Decoding returns
 * an error for a bad length, character or padding.
 */
#include "records/base64.h"

#include <array>

namespace jprov::provider {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Encode(const unsigned char* p, size_t n) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left fills two characters, the second completed with zero bits: 'M' (0x4D) gives
  // indexes 19 and 16, so "TQ==".
  if (n - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  return Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string Base64Encode(const std::vector<uint8_t>& bytes) {
  return Encode(bytes.data(), bytes.size());
}

core::Result<std::string> Base64Decode(std::string_view text) {
  std::array<int, 256> rev;
  rev.fill(-1);
  for (int i = 0; i < 64; ++i) rev[static_cast<unsigned char>(kAlphabet[i])] = i;

  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    // Line breaks are dropped first, so the length check and the error positions count the cleaned
    // text.
    if (c != '\n' && c != '\r') clean += c;
  }
  if (clean.size() % 4 != 0) {
    return core::Error::New("illegal base64 data: length " + std::to_string(clean.size()) +
                            " is not a multiple of 4");
  }
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      // Padding is accepted only in the last two places of the last group; elsewhere '=' maps to
      // -1 and fails.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = rev[static_cast<unsigned char>(c)];
      if (v[k] < 0 || pad > 0) {
        return core::Error::New("illegal base64 data at input byte " + std::to_string(i + k));
      }
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xff);
    // "TQ==" has pad 2 and yields just the first byte.
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace jprov::provider
