// Maven settings files and proxy URLs: any text parses or is refused, never a crash; what we
// write reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "java/maven_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace jprov;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = java::parseMavenSettings(text);
  if (parsed.ok()) {
    auto once = java::marshalMavenSettings(parsed.value());
    if (once.ok()) {
      auto back = java::parseMavenSettings(once.value());
      if (!back.ok()) __builtin_trap();
      auto twice = java::marshalMavenSettings(back.value());
      if (!twice.ok() || twice.value() != once.value()) __builtin_trap();
    }
  }
  (void)java::redactProxyURL(text);
  (void)java::buildMavenProxyEntryStruct(text, "http", 1, text);
  return 0;
}
