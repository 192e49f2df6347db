// Number and text forms shared by the logger, JSON-RPC ids and progress tokens, and the text
// clean-ups applied to everything read from outside (tool output, file and archive names).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace jprov::core {

// A double as "%v"/"%g" write it: shortest round-trip digits, exponent form when the
// decimal exponent is below -4 or at least 6 (2500000 -> "2.5e+06", 0.5 -> "0.5", 3 -> "3").
std::string FormatFloat(double v);

// True when s is valid UTF-8.
bool ValidUTF8(std::string_view s);

// s with every byte that does not start or continue a valid UTF-8 sequence replaced by U+FFFD
// (one replacement per bad byte); valid text comes back unchanged.
std::string ToValidUTF8(std::string_view s);

// s without leading and trailing blanks (space, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);

// s without terminal escape sequences (CSI "ESC [ ... final", OSC "ESC ] ... BEL|ESC \\",
// two-byte "ESC x") and without surrounding blanks: a value read back from a tool's output.
std::string CleanToolValue(std::string_view s);

// Tool output as an error may quote it: terminal escape sequences removed (as CleanToolValue),
// other control characters but tab and line feed dropped, invalid UTF-8 replaced; blanks kept.
std::string CleanToolOutput(std::string_view s);

// The last max_lines non-blank lines of a tool's output, cleaned as CleanToolOutput and joined by
// line feeds, at most max_bytes long (cut at the front, on a character boundary, marked "..."):
// what a failure message can carry of a long run.
std::string ToolOutputTail(std::string_view s, size_t max_lines = 10, size_t max_bytes = 2048);

// A command line for a log: the arguments joined with blanks inside "[...]", secrets masked as
// "****": the value of "-D<key>=<value>" when the key names a password, secret or token, the
// argument after "-storepass"/"-keypass"/"-password", and the password of "scheme://user:pw@".
std::string RedactedCommandLine(const std::vector<std::string>& args);

}  // namespace jprov::core
