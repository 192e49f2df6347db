// Maven's unresolved-artifacts warning: any output gives a list (and an error only for a line
// over the limit), never a crash or a hang; every artifact named is whole and named once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bldtool/maven_resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace jprov;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = bldtool::ParseUnresolvedSources(text);
  bool long_line = false;
  for (size_t start = 0; start <= text.size();) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (end - start > 64 * 1024 - 1) long_line = true;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (static_cast<bool>(got.err) != long_line) __builtin_trap();
  const auto& list = got.artifacts;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& a = list[i];
    if (a.packaging != ".jar" || a.group_id.empty() || a.artifact_id.empty()) __builtin_trap();
    if (a.found_online || !a.sha1.empty()) __builtin_trap();
    if (std::find(list.begin() + i + 1, list.end(), a) != list.end()) __builtin_trap();
    for (const auto* s : {&a.group_id, &a.artifact_id, &a.version}) {
      if (s->find_first_of(": \n\r/") != std::string::npos) __builtin_trap();
    }
  }
  return 0;
}
