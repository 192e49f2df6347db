// Gradle output (dependencies report, projects, version, sources task): any text gives items or
// an error, never a crash or a hang; the hand-written entry parser agrees with its pattern away
// from the two forms it splits differently ("g:a:req -> sel", "project ...").
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bldtool/gradle.h"
#include "bldtool/gradle_resolver.h"
#include "bldtool/maven_tree.h"

namespace {

size_t CountItems(const std::vector<jprov::provider::DepDAGItem>& items) {
  size_t n = items.size();
  for (const auto& i : items) n += CountItems(i.added_deps);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace jprov;
  // Byte-wise, as the parser reads: "." matches any byte but a line feed, valid UTF-8 or not.
  static const re2::RE2::Options kLatin1 = [] {
    re2::RE2::Options o;
    o.set_encoding(re2::RE2::Options::EncodingLatin1);
    return o;
  }();
  static const re2::RE2 kFull(R"((.+):(.+)(:| -> )((.*) -> )?(.*))", kLatin1);
  static const re2::RE2 kBare(R"(:(.*))", kLatin1);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lines = bldtool::SplitLines(text);
  for (auto line : lines) {
    auto item = bldtool::ParseGradleDependencyString(line);
    if (!item || line.starts_with("project ")) continue;
    // The " FAILED" mark of an unresolved entry is dropped before the entry is read.
    std::string_view entry = line;
    while (entry.size() > 7 && entry.ends_with(" FAILED")) entry.remove_suffix(7);
    if (entry.starts_with("project ")) continue;
    std::string c1, c2, c3, c4, c5, c6, name, version;
    re2::StringPiece piece(entry.data(), entry.size());
    if (re2::RE2::PartialMatch(piece, kFull, &c1, &c2, &c3, &c4, &c5, &c6)) {
      if (c3 == " -> " && c1.find(':') != std::string::npos) continue;
      name = c1 + "." + c2;
      version = c6;
    } else if (re2::RE2::PartialMatch(piece, kBare, &c1)) {
      name = c1;
    }
    if (item->dep.name != name || item->dep.version != version) __builtin_trap();
  }
  auto items = bldtool::ParseGradleDependencyOutput(lines);
  if (CountItems(items) > lines.size()) __builtin_trap();
  std::vector<std::string> partial;
  (void)bldtool::ParseGradleSubprojects(text, &partial);
  (void)bldtool::ParseGradleVersion(text);
  (void)bldtool::ParseUnresolvedSourcesForGradle(text);
  return 0;
}
