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
  auto parsed = java::ParseMavenSettings(text);
  if (parsed.Ok()) {
    auto once = java::MarshalMavenSettings(parsed.Value());
    if (once.Ok()) {
      auto back = java::ParseMavenSettings(once.Value());
      if (!back.Ok()) __builtin_trap();
      auto twice = java::MarshalMavenSettings(back.Value());
      if (!twice.Ok() || twice.Value() != once.Value()) __builtin_trap();
    }
  }
  (void)java::RedactProxyUrl(text);
  (void)java::BuildMavenProxyEntryStruct(text, "http", 1, text);
  return 0;
}
