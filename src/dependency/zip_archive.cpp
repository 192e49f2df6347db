/*
 * Reads zip archives through libzip and unpacks them under limits. ExtractArchive opens a
 * ZipReader, checks the entry count and all names, and only then writes, entry by entry:
 * CheckNoLinks looks at the parent directories, MkdirAll creates them, and WriteEntry streams the
 * content from ZipReader::Read into a file. The running byte total is shared by all entries of one
 * archive, while the ratio is judged per entry. The first error stops the work, and what was
 * written before it stays in the directory.
 */
#include "dependency/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <unordered_set>
#include <vector>

#include "core/env.h"
#include "core/fs.h"
#include "core/unique_fd.h"
#include "core/log.h"

namespace jprov::dependency {

struct ZipReader::Impl {
  zip_t* za = nullptr;
  ~Impl() {
    if (za) zip_discard(za);  // read-only: nothing to write back
  }
};

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::~ZipReader() = default;

core::Result<std::unique_ptr<ZipReader>> ZipReader::Open(const std::string& path) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    // The text belongs to ze, so it is copied before zip_error_fini releases it.
    std::string reason = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return core::Error::New("unable to open archive " + path + ": " + reason);
  }
  auto impl = std::make_unique<Impl>();
  impl->za = za;
  return std::unique_ptr<ZipReader>(new ZipReader(std::move(impl)));
}

int64_t ZipReader::size() const { return zip_get_num_entries(impl_->za, 0); }

std::string ZipReader::Name(int64_t index) const {
  // Raw mode stops libzip from converting the name to another encoding, so the bytes checked are
  // the bytes used as the path. A name that cannot be read becomes "", which IsSafeEntryName
  // refuses.
  const char* n = zip_get_name(impl_->za, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
  return n ? n : "";
}

uint64_t ZipReader::CompressedSize(int64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->za, static_cast<zip_uint64_t>(index), 0, &st) != 0) return 0;
  // libzip marks in st.valid which fields it filled in; comp_size means nothing without its bit.
  return (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
}

ExpansionLimits ExpansionLimits::FromEnv() {
  ExpansionLimits l;
  auto read = [](const char* name, uint64_t* v) {
    auto text = core::LookupEnv(name);
    if (!text || text->empty()) return;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    // The whole text must be a number: "10GB" stops early, "-1" does not parse, a value beyond 64
    // bits is out of range, and 0 is refused. In each case the default stays.
    if (ec == std::errc() && end == text->data() + text->size() && n > 0) *v = n;
  };
  read(kMaxBytesEnv, &l.max_bytes);
  read(kMaxEntriesEnv, &l.max_entries);
  read(kMaxRatioEnv, &l.max_ratio);
  return l;
}

core::Error ZipReader::Read(int64_t index,
                            const std::function<core::Error(const char*, size_t)>& sink) const {
  zip_file_t* f = zip_fopen_index(impl_->za, static_cast<zip_uint64_t>(index), 0);
  if (!f) {
    return core::Error::New("unable to open entry " + Name(index) + ": " + zip_strerror(impl_->za));
  }
  std::vector<char> buf(64 * 1024);
  core::Error err;
  for (;;) {
    // Chunks reach the sink before the entry is fully verified: a checksum error shows up only at
    // the end of the data, so a sink may have consumed content of an entry that then fails.
    zip_int64_t n = zip_fread(f, buf.data(), buf.size());
    if (n < 0) {
      err = core::Error::New("unable to read entry " + Name(index) + ": " + zip_file_strerror(f));
      break;
    }
    if (n == 0) break;
    err = sink(buf.data(), static_cast<size_t>(n));
    if (err) break;
  }
  // Reached on errors too, so the entry is closed on each path. The error text above has to be
  // taken before this, while f still exists.
  zip_fclose(f);
  return err;
}

bool IsSafeEntryName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  // The bound includes name.size() so that the part after the last slash is handled: in "a/.." the
  // second element is found and refused. Only whole elements count, so "a..b" passes.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

namespace {

constexpr uint64_t kRatioGrace = 1 << 20;  // entries below 1 MiB may compress any amount

core::Error WriteEntry(const ZipReader& zr, int64_t index, const std::string& path,
                       const std::string& archive, const ExpansionLimits& limits, uint64_t* total) {
  // O_NOFOLLOW makes the open fail when the file itself is a symbolic link; CheckNoLinks has
  // covered only the directories above it.
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return core::PathError("open", path, errno);
  // At least 1, since this is a divisor. An entry of unknown size is thus treated as one
  // compressed byte and fails the default ratio once it passes 1 MiB.
  const uint64_t compressed = std::max<uint64_t>(zr.CompressedSize(index), 1);
  uint64_t written = 0;
  core::Error err = zr.Read(index, [&](const char* data, size_t n) {
    written += n;
    *total += n;
    // Counts the bytes really unpacked, not the size the archive states. Both limits are tested
    // before the write, so the chunk that breaks one does not reach the disk.
    if (*total > limits.max_bytes) {
      return core::Error::New("archive " + archive + ": expands beyond " +
                              std::to_string(limits.max_bytes) + " bytes (" +
                              ExpansionLimits::kMaxBytesEnv + ")");
    }
    // Same as written > max_ratio * compressed, without a product that could overflow. With 10,000
    // compressed bytes and a ratio of 200, 2,000,000 bytes give 199 and pass; one more gives 200
    // and is refused.
    if (written > kRatioGrace && (written - 1) / compressed >= limits.max_ratio) {
      return core::Error::New("archive " + archive + ": entry " + core::Quote(zr.Name(index)) +
                              " expands more than " + std::to_string(limits.max_ratio) +
                              " times its compressed size (" + ExpansionLimits::kMaxRatioEnv + ")");
    }
    return core::WriteAll(fd.Get(), path, std::string_view(data, n));
  });
  // Closing can report a write error that came late, so its result counts. It runs even after a
  // failure, but the earlier error is kept.
  if (fd.Close() != 0 && !err) err = core::PathError("close", path, errno);
  return err;
}

// Refuses a parent directory of an entry that is, or lies below, a symbolic link inside dir: a
// link planted there would carry the entry out of dir. Directories already checked are
// remembered, so each is looked at once per archive.
core::Error CheckNoLinks(const std::string& dir, std::string_view name,
                         std::unordered_set<std::string>* checked) {
  size_t slash = name.find('/');
  while (slash != std::string_view::npos) {
    std::string rel(name.substr(0, slash));
    // For "a/b/c.txt" this looks at "a" and "a/b". Remembering them works because unpacking
    // creates directories and plain files, not links.
    if (checked->insert(rel).second) {
      std::string path = dir + "/" + rel;
      struct stat st {};
      // lstat looks at the link itself where stat would follow it. A path that does not exist yet
      // passes and is created later.
      if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return core::Error::New("unpacking " + core::Quote(std::string(name)) + " into " + dir +
                                ": " + path + " is a symbolic link");
      }
    }
    slash = name.find('/', slash + 1);
  }
  return core::Error();
}

}  // namespace

core::Error ExtractArchive(const core::Context& ctx, const std::string& archive,
                           const std::string& dir, const ExpansionLimits& limits) {
  auto zr = ZipReader::Open(archive);
  if (!zr) return zr.Error();
  const int64_t n = (*zr)->size();
  if (n > 0 && static_cast<uint64_t>(n) > limits.max_entries) {
    return core::Error::New("archive " + archive + ": more than " +
                            std::to_string(limits.max_entries) + " entries (" +
                            ExpansionLimits::kMaxEntriesEnv + ")");
  }
  uint64_t total = 0;
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(n));
  // A separate pass over the names, so that a bad last entry is found before the first one is
  // written.
  for (int64_t i = 0; i < n; ++i) {
    names.push_back((*zr)->Name(i));
    if (!IsSafeEntryName(names.back())) {
      return core::Error::New("archive " + archive + ": unsafe entry name " +
                              core::Quote(names.back()));
    }
  }
  std::unordered_set<std::string> checked;
  for (int64_t i = 0; i < n; ++i) {
    if (ctx.Done()) return ctx.Err();
    const std::string& name = names[static_cast<size_t>(i)];
    if (auto err = CheckNoLinks(dir, name, &checked)) return err;
    std::string path = dir + "/" + name;
    // A trailing slash marks a directory entry. back() is valid because empty names were refused
    // above.
    if (name.back() == '/') {
      if (auto err = core::MkdirAll(path, 0755)) return err;
      continue;
    }
    auto slash = path.rfind('/');
    // An archive need not list its directories, so the parent is made here. The slash added after
    // dir means rfind finds one: "b.txt" in "/out" gives "/out".
    if (auto err = core::MkdirAll(path.substr(0, slash), 0755)) return err;
    if (auto err = WriteEntry(**zr, i, path, archive, limits, &total)) return err;
  }
  return core::Error();
}

}  // namespace jprov::dependency
