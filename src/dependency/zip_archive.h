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
  std::string Name(int64_t index) const;
  // The entry's compressed size as the central directory states it (0 when unknown).
  uint64_t CompressedSize(int64_t index) const;
  // Calls sink with successive chunks of the entry's content until it ends or sink returns an
  // error (which is returned). Damaged data (bad CRC, bad compression) gives an error.
  core::Error Read(int64_t index,
                   const std::function<core::Error(const char* data, size_t n)>& sink) const;

 private:
  struct Impl;
  explicit ZipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True when name is a relative path without ".." elements (so it stays below any directory).
bool IsSafeEntryName(std::string_view name);

// Bounds on what one archive may expand to, so that a small hostile archive cannot fill the
// disk: bytes written in all, number of entries, and how many times its compressed size one
// entry may grow (checked once the entry passes 1 MiB, since tiny files compress oddly well).
// The defaults allow real wars and ears of several GB; the operator may change them.
struct ExpansionLimits {
  static constexpr const char* kMaxBytesEnv = "TRELVANE_ARCHIVE_MAX_BYTES";
  static constexpr const char* kMaxEntriesEnv = "TRELVANE_ARCHIVE_MAX_ENTRIES";
  static constexpr const char* kMaxRatioEnv = "TRELVANE_ARCHIVE_MAX_RATIO";
  uint64_t max_bytes = uint64_t{16} << 30;  // 16 GiB
  uint64_t max_entries = 500000;
  uint64_t max_ratio = 200;
  // The defaults, each replaced by its environment variable when that holds a positive integer.
  static ExpansionLimits FromEnv();
};

// Unpacks every entry of archive below dir (which must exist), keeping the entry paths.
// Directories are made rwxr-xr-x, files rw-rw-rw- (before the file-creation mask); an entry
// that names an existing file overwrites it. All names are checked before anything is written.
// Errors: those of Open; "archive <path>: unsafe entry name <quoted>"; "archive <path>: more
// than <n> entries (TRELVANE_ARCHIVE_MAX_ENTRIES)", "... expands beyond <n> bytes
// (TRELVANE_ARCHIVE_MAX_BYTES)", "... entry <quoted> expands more than <n> times its compressed
// size (TRELVANE_ARCHIVE_MAX_RATIO)"; file errors; the context's error when it ends between
// entries.
core::Error ExtractArchive(const core::Context& ctx, const std::string& archive,
                           const std::string& dir,
                           const ExpansionLimits& limits = ExpansionLimits::FromEnv());

}  // namespace jprov::dependency
