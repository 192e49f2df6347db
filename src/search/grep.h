// Multi-line search: the first window of consecutive lines of a file in which a regular
// expression matches. Thread rules: pure function; safe from any thread.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"

namespace jprov::search {

// The 1-based number of the first line of the first window (of min(window, 5) lines, tabs
// removed and blanks trimmed, joined with line feeds) in which "(?s)"+pattern matches; -1 when
// nothing matches. The file is read line by line, never whole. Errors (the line is then -1):
// "failed to open file - %w", "bad pattern - %w", "aborting search in file %s, timed out",
// "invalid window size %d" (below 1), and a read error such as a line over 64 KiB.
core::Result<int> MultilineGrep(const core::Context& ctx, int window, const std::string& path,
                                const std::string& pattern);

}  // namespace jprov::search
