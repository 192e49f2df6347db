// Decodes arbitrary text as a "workspace/executeCommand" result (a list of workspace symbols)
// and as one symbol. What decodes must encode and decode again; after that first round the
// text is stable (the first round may turn a uri-only location into a Location, which is how
// the location union decodes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "jsonrpc2/json.h"
#include "lsp/protocol/protocol.h"

namespace {

using namespace jprov;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
T reencode(const T& v) {
  auto text = jsonrpc2::Marshal(v);
  check(text.ok());
  T back{};
  check(lsp::protocol::Unmarshal(text.value().view(), back).ok());
  return back;
}

template <class T>
void roundTrip(const T& v) {
  T once = reencode(v);
  T twice = reencode(once);
  check(jsonrpc2::Marshal(once).value() == jsonrpc2::Marshal(twice).value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<lsp::protocol::WorkspaceSymbol> list;
  if (lsp::protocol::Unmarshal(in, list).ok()) {
    // A list whose elements are all null is encoded as a list of zero records, not as
    // the nulls; compare element by element instead.
    for (const auto& s : list) roundTrip(s);
  }
  lsp::protocol::WorkspaceSymbol one;
  if (lsp::protocol::Unmarshal(in, one).ok()) roundTrip(one);
  lsp::protocol::InitializeResult init;
  (void)lsp::protocol::Unmarshal(in, init);
  lsp::protocol::ProgressParams progress;
  if (lsp::protocol::Unmarshal(in, progress).ok()) (void)progress.token.text();
  return 0;
}
