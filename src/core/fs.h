// File helpers: copy and move, directory creation, a lexical-order walk, temporary files and
// directories from name patterns, and lexical path cleaning.
// Errors read "<op> <path>: <reason>" and reach ErrNotExist()/ErrExist()/ErrPermission() via is().
// Thread rules: all functions are safe from any thread (the file system itself is shared).
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace jprov::core {

// The shortest path naming the same file by lexical processing alone: repeated slashes, "."
// elements and "name/.." pairs are removed, ".." at the root dropped, no trailing slash; ""
// becomes ".".
std::string CleanPath(std::string_view path);
// The non-empty elements joined with "/" and cleaned; "" when every element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);
std::string JoinPath(const std::vector<std::string_view>& elems);
// All but the last element of path, cleaned; "." when path has no slash.
std::string DirName(std::string_view path);
// The last element of path, trailing slashes ignored; "." for "", "/" for a path of slashes.
std::string BaseName(std::string_view path);
// path made absolute against the working directory, cleaned.
Result<std::string> AbsPath(const std::string& path);

// The whole content of a file; errors as "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

// Creates dir and any missing parents with permissions perm (before the file-creation mask).
// An existing directory is success; an existing non-directory gives "mkdir <p>: not a directory".
Error MkdirAll(const std::string& dir, unsigned perm = 0755);

// Creates dst's parent directories (rwxr-xr-x), copies all bytes of src into a new file beside
// dst (rw-rw-rw- before the file-creation mask) and renames it over dst, so that whatever dst
// was (a file, a symbolic link into a place that is not ours) its entry is replaced and never
// written through; both files are closed, and the new file removed on failure, on every path.
// A src that is a directory, or that is the very file dst names, is refused before dst is
// touched.
Error CopyFile(const std::string& src, const std::string& dst);
// CopyFile, then removes src. The source stays when the copy fails.
Error MoveFile(const std::string& src, const std::string& dst);

// Creates path (it must not exist: O_EXCL, rw-r--r-- before the mask) holding data. An existing
// file is left as it is ("open <path>: file exists"); a file this call created is removed again
// when writing it fails.
Error WriteNewFile(const std::string& path, std::string_view data);
// Writes data into path, created (mode perm before the mask) or truncated; a symbolic link at
// path is refused, not followed. The close error is reported.
Error WriteFile(const std::string& path, std::string_view data, unsigned perm = 0644);
// Replaces path with data so that no reader ever sees it half written: a new file beside it
// (named by tempPattern, "." + the base name + "-*.tmp" when empty) gets mode perm exactly,
// whatever the file-creation mask, is written, synced and renamed over path. Whatever path was
// (a file, a link) its entry is replaced, never written through. The new file is removed on
// failure.
Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned perm,
                      std::string_view temp_pattern = {});
// Renames from to to unless to exists ("rename <from> <to>: file exists"), so a file already
// there is never replaced.
Error RenameNoReplace(const std::string& from, const std::string& to);
// Writes all of data to fd (path names it in errors), going on after short writes and EINTR.
Error WriteAll(int fd, const std::string& path, std::string_view data);

enum class FileType { kRegular, kDirectory, kSymlink, kOther, kUnknown };

// Returned by a walk callback to skip a directory (or, for a file, the rest of its directory).
const Error& SkipDir();
// Returned by a walk callback to end the walk at once; Walk then returns success.
const Error& SkipAll();

// Called for root and every entry below it. path is root joined with the entry's relative
// path. err is success, or the error of reading the entry (type Unknown) or of reading the
// directory at path (a second call for that directory, after the first one succeeded).
using WalkFunc = std::function<Error(const std::string& path, FileType type, const Error& err)>;

// Walks the tree at root depth-first, entries of a directory in lexical (byte) order, a
// directory reported before its entries. Symbolic links are reported, never followed (root
// included). A callback error other than SkipDir/SkipAll ends the walk and is returned.
Error Walk(const std::string& root, const WalkFunc& fn);

// The directory for temporary files: $TMPDIR, else "/tmp".
std::string TempDir();

// Creates a new file in dir (empty: TempDir()) named by pattern, its last "*" replaced by a
// random decimal number ("trelvane-ca-*.pem" → "trelvane-ca-2891336453.pem"; without "*" the
// number is appended). The file is made with O_EXCL (rw------- before the mask) and closed;
// the path is returned. A pattern with a slash gives
// "createtemp <pattern>: pattern contains path separator".
Result<std::string> CreateTemp(const std::string& dir, std::string_view pattern);
// The same for a directory (rwx------ before the mask), "mkdirtemp" in the pattern error.
Result<std::string> MkdirTemp(const std::string& dir, std::string_view pattern);

}  // namespace jprov::core
