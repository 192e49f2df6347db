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

size_t countItems(const std::vector<jprov::provider::DepDAGItem>& items) {
  size_t n = items.size();
  for (const auto& i : items) n += countItems(i.AddedDeps);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace jprov;
  // Byte-wise, as the parser reads: "." matches any byte but a line feed, valid UTF-8 or not.
  static const re2::RE2::Options latin1 = [] {
    re2::RE2::Options o;
    o.set_encoding(re2::RE2::Options::EncodingLatin1);
    return o;
  }();
  static const re2::RE2 full(R"((.+):(.+)(:| -> )((.*) -> )?(.*))", latin1);
  static const re2::RE2 bare(R"(:(.*))", latin1);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lines = bldtool::splitLines(text);
  for (auto line : lines) {
    auto item = bldtool::parseGradleDependencyString(line);
    if (!item || line.starts_with("project ")) continue;
    // The " FAILED" mark of an unresolved entry is dropped before the entry is read.
    std::string_view entry = line;
    while (entry.size() > 7 && entry.ends_with(" FAILED")) entry.remove_suffix(7);
    if (entry.starts_with("project ")) continue;
    std::string c1, c2, c3, c4, c5, c6, name, version;
    re2::StringPiece piece(entry.data(), entry.size());
    if (re2::RE2::PartialMatch(piece, full, &c1, &c2, &c3, &c4, &c5, &c6)) {
      if (c3 == " -> " && c1.find(':') != std::string::npos) continue;
      name = c1 + "." + c2;
      version = c6;
    } else if (re2::RE2::PartialMatch(piece, bare, &c1)) {
      name = c1;
    }
    if (item->Dep.Name != name || item->Dep.Version != version) __builtin_trap();
  }
  auto items = bldtool::parseGradleDependencyOutput(lines);
  if (countItems(items) > lines.size()) __builtin_trap();
  std::vector<std::string> partial;
  (void)bldtool::parseGradleSubprojects(text, &partial);
  (void)bldtool::parseGradleVersion(text);
  (void)bldtool::parseUnresolvedSourcesForGradle(text);
  return 0;
}
