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

void Check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
T Reencode(const T& v) {
  auto text = jsonrpc2::Marshal(v);
  Check(text.Ok());
  T back{};
  Check(lsp::protocol::Unmarshal(text.Value().View(), back).Ok());
  return back;
}

template <class T>
void RoundTrip(const T& v) {
  T once = Reencode(v);
  T twice = Reencode(once);
  Check(jsonrpc2::Marshal(once).Value() == jsonrpc2::Marshal(twice).Value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<lsp::protocol::WorkspaceSymbol> list;
  if (lsp::protocol::Unmarshal(in, list).Ok()) {
    // A list whose elements are all null is encoded as a list of zero records, not as
    // the nulls; compare element by element instead.
    for (const auto& s : list) RoundTrip(s);
  }
  lsp::protocol::WorkspaceSymbol one;
  if (lsp::protocol::Unmarshal(in, one).Ok()) RoundTrip(one);
  lsp::protocol::InitializeResult init;
  (void)lsp::protocol::Unmarshal(in, init);
  lsp::protocol::ProgressParams progress;
  if (lsp::protocol::Unmarshal(in, progress).Ok()) (void)progress.token.Text();
  return 0;
}
