// Path helpers of the file search: lexical cleaning and relative paths (POSIX rules),
// containment, shell-style globs, and the one normaliser used to compare file paths with file
// URIs. Thread rules: pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/fs.h"

namespace jprov::search {

// "file:///D:/Work/A%20B.java" -> "d:/work/a b.java"; a URI whose scheme has two or more
// characters is returned unchanged. Lower-casing is ASCII only.
std::string NormalizePathForComparison(std::string_view path);

// True when target is base itself or lies below it (lexically; no file-system access).
bool IsWithinBase(std::string_view base, std::string_view target);

// Lexical cleaning: repeated separators collapsed, "." and ".." resolved; "" gives ".".
using core::CleanPath;
// target relative to base, both cleaned; nullopt when one is absolute and the other is not,
// or when base climbs out of what target shares with it.
std::optional<std::string> RelPath(std::string_view base, std::string_view target);
// The last element ("" -> ".", "/" -> "/", trailing separators ignored).
std::string BaseName(std::string_view path);

// Shell-style match of the whole name: "*" any run and "?" any one character, neither crossing
// "/"; "[...]" a class of characters and ranges, "[^...]" its complement; "\" escapes.
// nullopt when the pattern is malformed (anywhere, whatever the name).
std::optional<bool> GlobMatch(std::string_view pattern, std::string_view name);
// The two halves of GlobMatch, for a pattern used many times: GlobMatchValid requires a
// pattern for which GlobValid is true.
bool GlobValid(std::string_view pattern);
bool GlobMatchValid(std::string_view pattern, std::string_view name);

}  // namespace jprov::search
