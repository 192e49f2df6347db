// Code snippets: the numbered lines of a source file around a code location.
// Thread rules: pure function over the file; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/log.h"
#include "engine/location.h"

namespace jprov::java {

// The lines from loc.StartPosition.Line - contextLines to loc.EndPosition.Line + contextLines
// (0-based), each as "\n", its 1-based number right-aligned in the width of the decimal digits
// of EndPosition.Line + contextLines, two blanks and the line without surrounding blanks. The
// file is converted from encoding when one is given (falling back to its bytes, logged); a line
// of 64 KiB or more ends the snippet. Fails only when the file cannot be read.
core::Result<std::string> ScanFile(const std::string& path, const engine::Location& loc,
                                   std::string_view encoding, int context_lines,
                                   const core::Logger& log);

}  // namespace jprov::java
