// Labels, label values with versions and open-source lists: any text is accepted or rejected
// with an error, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "dependency/labels/labeler.h"
#include "engine/labels/label.h"
#include "engine/labels/selector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace jprov;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  std::istringstream split(text);
  for (std::string l; std::getline(split, l);) lines.push_back(l);

  for (const auto& l : lines) (void)engine::labels::ParseLabel(l);
  (void)engine::labels::ParseLabels(lines);
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    (void)engine::labels::LabelValueMatches(lines[i], lines[i + 1]);
  }
  (void)dependency::labels::CanRestrictSelector(text);

  std::istringstream in(text);
  auto items =
      dependency::labels::LoadDepLabelItems(in, dependency::labels::kOpenSourceLabel, std::nullopt);
  if (items.Ok()) {
    dependency::labels::LabelerImpl l(std::move(items).Value());
    auto a = l.AddLabels(text, false);
    auto b = l.AddLabelsEach(text, false);
    if (a != b) __builtin_trap();  // the one-pass matcher must agree with each pattern
    for (const auto& line : lines) (void)l.AddLabels(line, true);
  }
  return 0;
}
