// Feeds arbitrary bytes as an archive to the pom.properties reader and to the unpacker. Neither
// may crash or hang; the unpacker may write only below its target directory, which is checked
// by unpacking into a directory inside a fresh parent and finding nothing else there after.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/context.h"
#include "core/fs.h"
#include "core/log.h"
#include "dependency/artifact.h"
#include "dependency/zip_archive.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace jprov;
  // Never destroyed, so the exit handler that removes the directory can still read it.
  static const std::string& root = *[] {
    auto d = core::MkdirTemp("", "archive-fuzz-*");
    if (!d) std::abort();
    auto* path = new std::string(*d);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root, ec);
    });
    return path;
  }();
  const std::string parent = root + "/p";
  std::error_code ec;
  fs::remove_all(parent, ec);
  fs::create_directories(parent + "/out", ec);
  const std::string archive = root + "/input.jar";
  {
    std::ofstream(archive, std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)dependency::ConstructArtifactFromPom(core::Logger(), archive);
  (void)dependency::ExtractArchive(core::Context::Background(), archive, parent + "/out");
  for (const auto& e : fs::directory_iterator(parent, ec)) {
    if (e.path().filename() != "out") __builtin_trap();
  }
  for (const auto& e : fs::directory_iterator(root, ec)) {
    auto name = e.path().filename();
    if (name != "p" && name != "input.jar") __builtin_trap();
  }
  return 0;
}
