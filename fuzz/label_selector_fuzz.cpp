// Any selector text and any item labels give a result or an error, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/labels/boolexpr.h"
#include "engine/labels/selector.h"

namespace {
struct Item {
  std::vector<std::string> labels;
  const std::vector<std::string>& GetLabels() const { return labels; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace jprov::engine::labels;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // First line: the expression; further lines: the item's labels.
  size_t nl = in.find('\n');
  std::string_view expr = in.substr(0, nl);
  Item item;
  while (nl != std::string_view::npos) {
    size_t start = nl + 1;
    nl = in.find('\n', start);
    item.labels.emplace_back(in.substr(start, nl == std::string_view::npos ? nl : nl - start));
  }
  (void)EvaluateBoolExpression(in);
  (void)Tokenize(expr);
  auto sel = NewLabelSelector<Item>(expr);
  if (sel.Ok()) {
    (void)sel->Matches(item);
    (void)sel->Matches(Item{{"trelvane.io/dep-source=open-source", "k=srv7+", "k"}});
    (void)sel->MatchList({item, Item{}});
  }
  return 0;
}
