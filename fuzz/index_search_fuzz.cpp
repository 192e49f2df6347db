// Feeds arbitrary index files to readKeyAt and searchIndex. Input: one byte n, then n bytes of
// key, then the index file. A value found must be the value of a line (not the first) whose
// trimmed text splits at blanks into exactly that key and that value; probes stay within about
// log2 of the size.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/log.h"
#include "dependency/artifact.h"

namespace {

using namespace jprov;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Whether a line after the first reads exactly "key value" once trimmed.
bool HasEntry(std::string_view text, std::string_view key, std::string_view value) {
  size_t nl = text.find('\n');
  while (nl != std::string_view::npos) {
    size_t start = nl + 1;
    nl = text.find('\n', start);
    if (nl == std::string_view::npos) break;  // a line without line feed is unreadable
    std::string_view line = text.substr(start, nl - start);
    while (!line.empty() && IsSpace(line.front())) line.remove_prefix(1);
    while (!line.empty() && IsSpace(line.back())) line.remove_suffix(1);
    if (line.size() == key.size() + 1 + value.size() && line.substr(0, key.size()) == key &&
        line[key.size()] == ' ' && line.substr(key.size() + 1) == value) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t n = data[0];
  if (size < 1 + n) return 0;
  std::string key(reinterpret_cast<const char*>(data + 1), n);
  std::string_view text(reinterpret_cast<const char*>(data + 1 + n), size - 1 - n);

  static int fd = memfd_create("index", 0);
  if (fd < 0) return 0;
  if (ftruncate(fd, 0) != 0) return 0;
  if (!text.empty() &&
      pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    return 0;
  }
  dependency::IndexFile f{fd, static_cast<int64_t>(text.size())};

  for (int64_t off : {int64_t{0}, f.size / 3, f.size / 2, f.size - 1, f.size, f.size + 7}) {
    auto kv = dependency::ReadKeyAt(f, off);
    if (kv &&
        (kv->first.find(' ') != std::string::npos || kv->second.find(' ') != std::string::npos)) {
      __builtin_trap();
    }
  }

  int probes = 0;
  auto v = dependency::SearchIndex(core::Logger(), f, key, &probes);
  if (v && !HasEntry(text, key, *v)) __builtin_trap();
  if (probes > 2 + static_cast<int>(std::log2(static_cast<double>(f.size) + 1))) __builtin_trap();
  return 0;
}
