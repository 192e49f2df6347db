// Reading zip archives (jar, war, ear) with libzip: entry names in central-directory order,
// streaming reads of one entry, and unpacking a whole archive into a directory.
// Archives come from users, so unpacking refuses any entry that could land outside the target
// directory (an absolute name or a ".." element) before writing anything, never follows or
// creates symbolic links, and reports a corrupt archive or entry as an error.
// Thread rules: a ZipReader is used by one thread at a time; different readers are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace jprov::dependency {

class ZipReader {
 public:
  // Errors: "unable to open archive <path>: <reason>" (missing file, not a zip, damaged
  // central directory).
  static core::Result<std::unique_ptr<ZipReader>> Open(const std::string& path);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  int64_t size() const;
  // The entry's name as stored (raw bytes).
  std::string name(int64_t index) const;
  // Calls sink with successive chunks of the entry's content until it ends or sink returns an
  // error (which is returned). Damaged data (bad CRC, bad compression) gives an error.
  core::Error read(int64_t index,
                   const std::function<core::Error(const char* data, size_t n)>& sink) const;

 private:
  struct Impl;
  explicit ZipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True when name is a relative path without ".." elements (so it stays below any directory).
bool isSafeEntryName(std::string_view name);

// Unpacks every entry of archive below dir (which must exist), keeping the entry paths.
// Directories are made rwxr-xr-x, files rw-rw-rw- (before the file-creation mask); an entry
// that names an existing file overwrites it. All names are checked before anything is written.
// Errors: those of Open; "archive <path>: unsafe entry name <quoted>"; file errors; the
// context's error when it ends between entries.
core::Error ExtractArchive(const core::Context& ctx, const std::string& archive,
                           const std::string& dir);

}  // namespace jprov::dependency
