#include "core/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

#include "core/env.h"
#include "core/unique_fd.h"

namespace jprov::core {

namespace {

template <typename Elems>
std::string JoinElems(const Elems& elems) {
  std::string out;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!out.empty()) out += '/';
    out.append(e);
  }
  return out.empty() ? out : CleanPath(out);
}

}  // namespace

std::string JoinPath(std::initializer_list<std::string_view> elems) { return JoinElems(elems); }
std::string JoinPath(const std::vector<std::string_view>& elems) { return JoinElems(elems); }

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<std::string> AbsPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return PathError("getwd", ".", errno);
  return JoinPath({buf, path});
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return PathError("open", path, errno);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

std::string ParentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return CleanPath(path.substr(0, slash));
}

std::string RandomNumber();

}  // namespace

Error MkdirAll(const std::string& dir, unsigned perm) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", dir, ENOTDIR);
  }
  // Strip trailing slashes, then make the parent first.
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  auto slash = d.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MkdirAll(d.substr(0, slash), perm)) return err;
  }
  if (::mkdir(d.c_str(), perm) != 0) {
    int e = errno;
    // Someone else may have made it meanwhile; a directory is all we want.
    if (::lstat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", dir, e);
  }
  return Error();
}

Error CopyFile(const std::string& src, const std::string& dst) {
  if (auto err = MkdirAll(ParentDir(dst), 0755)) return err;
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return PathError("open", src, errno);
  struct stat sst {};
  if (::fstat(in.Get(), &sst) != 0) return PathError("stat", src, errno);
  if (S_ISDIR(sst.st_mode)) return PathError("read", src, EISDIR);
  struct stat dst_st {};
  if (::stat(dst.c_str(), &dst_st) == 0 && dst_st.st_dev == sst.st_dev &&
      dst_st.st_ino == sst.st_ino) {
    return Error::New("copy " + src + " to " + dst + ": source and destination are the same file");
  }
  if (::lstat(dst.c_str(), &dst_st) == 0 && S_ISDIR(dst_st.st_mode)) {
    return PathError("open", dst, EISDIR);
  }
  // The copy goes to a new file beside dst that then replaces dst's directory entry: a
  // symbolic link (or hard link) at dst is replaced, never written through to its target.
  UniqueFd out;
  std::string tmp;
  const std::string dir = ParentDir(dst);
  const std::string base =
      dst.substr(dst.find_last_of('/') == std::string::npos ? 0 : dst.find_last_of('/') + 1);
  for (int attempt = 0; attempt < 10000 && !out; ++attempt) {
    tmp = (dir == "." ? "" : dir == "/" ? "/" : dir + "/") + "." + base + ".tmp" + RandomNumber();
    out.Reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out && errno != EEXIST) break;
  }
  if (!out) return PathError("open", dst, errno);
  ScopeExit remove_temp([&] { ::unlink(tmp.c_str()); });
  std::vector<char> buf(128 * 1024);
  for (;;) {
    ssize_t n = ::read(in.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", src, errno);
    }
    if (n == 0) break;
    if (Error err = WriteAll(out.Get(), dst, std::string_view(buf.data(), static_cast<size_t>(n))))
      return err;
  }
  if (out.Close() != 0) return PathError("close", dst, errno);
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return PathError("rename", dst, errno);
  remove_temp.Dismiss();
  return Error();
}

Error MoveFile(const std::string& src, const std::string& dst) {
  if (auto err = CopyFile(src, dst)) return err;
  if (::unlink(src.c_str()) != 0) return PathError("remove", src, errno);
  return Error();
}

Error WriteAll(int fd, const std::string& path, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return Error();
}

Error WriteNewFile(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return PathError("open", path, errno);
  Error err = WriteAll(fd.Get(), path, data);
  if (fd.Close() != 0 && !err) err = PathError("close", path, errno);
  if (err) ::unlink(path.c_str());
  return err;
}

Error WriteFile(const std::string& path, std::string_view data, unsigned perm) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm));
  if (!fd) return PathError("open", path, errno);
  if (Error err = WriteAll(fd.Get(), path, data)) return err;
  if (fd.Close() != 0) return PathError("close", path, errno);
  return Error();
}

Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned perm,
                      std::string_view temp_pattern) {
  std::string pattern =
      temp_pattern.empty() ? "." + BaseName(path) + "-*.tmp" : std::string(temp_pattern);
  auto tmp = CreateTemp(DirName(path), pattern);
  if (!tmp.Ok()) return tmp.Error();
  ScopeExit remove_temp([&] { ::unlink(tmp.Value().c_str()); });
  UniqueFd fd(::open(tmp.Value().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd) return PathError("open", tmp.Value(), errno);
  if (::fchmod(fd.Get(), perm) != 0) return PathError("chmod", tmp.Value(), errno);
  if (Error err = WriteAll(fd.Get(), tmp.Value(), data)) return err;
  if (::fsync(fd.Get()) != 0) return PathError("sync", tmp.Value(), errno);
  if (fd.Close() != 0) return PathError("close", tmp.Value(), errno);
  if (::rename(tmp.Value().c_str(), path.c_str()) != 0) return PathError("rename", path, errno);
  remove_temp.Dismiss();
  return Error();
}

Error RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Error();
  }
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {  // a file system without the flag: check, then rename
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
      err = EEXIST;
    } else if (::rename(from.c_str(), to.c_str()) == 0) {
      return Error();
    } else {
      err = errno;
    }
  }
  return PathError("rename", from + " " + to, err);
}

// ---- walk --------------------------------------------------------------------------------

const Error& SkipDir() {
  static const Error kE = Error::New("skip this directory");
  return kE;
}

const Error& SkipAll() {
  static const Error kE = Error::New("skip everything and stop the walk");
  return kE;
}

namespace {

FileType TypeOfMode(mode_t m) {
  if (S_ISREG(m)) return FileType::kRegular;
  if (S_ISDIR(m)) return FileType::kDirectory;
  if (S_ISLNK(m)) return FileType::kSymlink;
  return FileType::kOther;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

struct Entry {
  std::string name;
  unsigned char dtype;
};

// Entries of dir, sorted by name; err set when the directory cannot be read.
std::vector<Entry> ReadDir(const std::string& dir, Error& err) {
  std::vector<Entry> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    err = PathError("open", dir, errno);
    return out;
  }
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) err = PathError("readdirent", dir, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(Entry{std::string(name), e->d_type});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// Walks the directory at path (already reported). Returns SkipAll or a callback error to stop.
Error WalkDir(const std::string& path, const WalkFunc& fn) {
  Error read_err;
  auto entries = ReadDir(path, read_err);
  if (read_err) {
    Error e = fn(path, FileType::kDirectory, read_err);
    if (e) return Is(e, SkipDir()) ? Error() : e;
  }
  for (const auto& ent : entries) {
    std::string p = JoinPath(path, ent.name);
    FileType t;
    switch (ent.dtype) {
      case DT_REG:
        t = FileType::kRegular;
        break;
      case DT_DIR:
        t = FileType::kDirectory;
        break;
      case DT_LNK:
        t = FileType::kSymlink;
        break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
          Error e = fn(p, FileType::kUnknown, PathError("lstat", p, errno));
          if (e) {
            if (Is(e, SkipDir())) return Error();  // the rest of this directory
            return e;
          }
          continue;
        }
        t = TypeOfMode(st.st_mode);
        break;
      }
      default:
        t = FileType::kOther;
    }
    Error e = fn(p, t, Error());
    if (e) {
      if (Is(e, SkipDir())) {
        if (t == FileType::kDirectory) continue;
        return Error();  // a file asked to skip the rest of its directory
      }
      return e;
    }
    if (t == FileType::kDirectory) {
      if (Error sub = WalkDir(p, fn)) return sub;
    }
  }
  return Error();
}

}  // namespace

Error Walk(const std::string& root, const WalkFunc& fn) {
  struct stat st {};
  Error e;
  FileType t = FileType::kUnknown;
  if (::lstat(root.c_str(), &st) != 0) {
    e = fn(root, FileType::kUnknown, PathError("lstat", root, errno));
  } else {
    t = TypeOfMode(st.st_mode);
    e = fn(root, t, Error());
    if (!e && t == FileType::kDirectory) e = WalkDir(root, fn);
  }
  if (Is(e, SkipDir()) || Is(e, SkipAll())) return Error();
  return e;
}

// ---- temporary files ---------------------------------------------------------------------

std::string TempDir() {
  std::string d = Getenv("TMPDIR");
  return d.empty() ? "/tmp" : d;
}

namespace {

std::string RandomNumber() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::to_string(static_cast<uint32_t>(gen()));
}

// Splits pattern at its last "*"; error when it holds a slash.
Error SplitPattern(std::string_view op, std::string_view pattern, std::string& prefix,
                   std::string& suffix) {
  if (pattern.find('/') != std::string_view::npos)
    return Error::New(std::string(op) + " " + std::string(pattern) +
                      ": pattern contains path separator");
  auto star = pattern.rfind('*');
  if (star == std::string_view::npos) {
    prefix = pattern;
    suffix.clear();
  } else {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  return Error();
}

template <class MakeFn>
Result<std::string> CreateUnique(std::string dir, std::string_view op, std::string_view pattern,
                                 MakeFn make) {
  std::string prefix, suffix;
  if (auto err = SplitPattern(op, pattern, prefix, suffix)) return err;
  if (dir.empty()) dir = TempDir();
  if (dir.back() != '/') dir += '/';
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = dir + prefix + RandomNumber() + suffix;
    int e = make(path);
    if (e == 0) return path;
    if (e != EEXIST) return PathError(op == "createtemp" ? "open" : "mkdir", path, e);
  }
  return PathError(op == "createtemp" ? "open" : "mkdir", dir + prefix + "*" + suffix, EEXIST);
}

}  // namespace

Result<std::string> CreateTemp(const std::string& dir, std::string_view pattern) {
  return CreateUnique(dir, "createtemp", pattern, [](const std::string& p) {
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  });
}

Result<std::string> MkdirTemp(const std::string& dir, std::string_view pattern) {
  return CreateUnique(dir, "mkdirtemp", pattern, [](const std::string& p) {
    return ::mkdir(p.c_str(), 0700) == 0 ? 0 : errno;
  });
}

}  // namespace jprov::core
