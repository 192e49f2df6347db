// dependency:tree output: any text gives trees and dependencies or an error, never a crash or a
// hang; the hand-written banner and end-line tests agree with their regular expressions.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bldtool/maven_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace jprov;
  static const re2::RE2 kBanner(R"((maven-)*dependency(-plugin)*:[\d\.]+:tree)");
  static const re2::RE2 kEnd(R"(\[INFO\] -*$)");
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lines = bldtool::SplitLines(text);
  for (auto line : lines) {
    re2::StringPiece piece(line.data(), line.size());
    if (bldtool::IsTreeBanner(line) != re2::RE2::PartialMatch(piece, kBanner)) __builtin_trap();
    if (bldtool::IsTreeEnd(line) != re2::RE2::PartialMatch(piece, kEnd)) __builtin_trap();
  }
  // A repository that does not exist: no checksum file is read.
  bldtool::MavenDepParser parser(core::Logger(), nullptr, "/nonexistent-jprov-fuzz-repo",
                                 "/p/pom.xml");
  for (const auto& tree : bldtool::ExtractSubmoduleTrees(lines)) {
    auto items = parser.ParseMavenDepLines(tree);
    if (items.Ok() && items.Value().size() > tree.size()) __builtin_trap();
  }
  for (auto line : lines) (void)parser.ParseDepString(line);
  return 0;
}
