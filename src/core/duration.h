// Durations in the unit-suffixed text form: "300ms", "1.5h", "2h45m", "-1m".
// Thread rules: pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace jprov::core {

// A sequence of decimal numbers, each with an optional fraction and a unit among "ns", "us"
// ("µs", "μs"), "ms", "s", "m", "h", with an optional sign in front; "0" alone is allowed.
// Errors: `time: invalid duration "abc"`, `time: missing unit in duration "15"`,
// `time: unknown unit "d" in duration "1d"`; out of the 64-bit nanosecond range is invalid.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The shortest form with h, m and s ("1h30m0s", "5m0s", "1.5s"); below a second in ms, µs
// or ns ("300ms", "1.5µs"); zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace jprov::core
