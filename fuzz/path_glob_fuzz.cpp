// Path normalisation and glob matching over any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "search/path_normalize.h"

// Cuts the input at its first line feed and passes both halves to the two-argument functions;
// results are dropped, so only crashes and hangs count.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace jprov::search;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)NormalizePathForComparison(in);
  size_t nl = in.find('\n');
  // Without a line feed, a is everything.
  std::string_view a = in.substr(0, nl);
  std::string_view b = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  (void)GlobMatch(a, b);
  (void)IsWithinBase(a, b);
  (void)RelPath(a, b);
  return 0;
}
