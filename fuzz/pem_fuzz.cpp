// CA bundles: PEM decoding of any text ends, each step moving forward, and a decoded block
// written back decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bldtool/trust_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace jprov;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (auto block = bldtool::DecodePem(rest, &rest)) {
    std::string_view again;
    auto round = bldtool::DecodePem(bldtool::EncodePem(*block), &again);
    if (!round || round->bytes != block->bytes || round->type != block->type) __builtin_trap();
  }
  return 0;
}
