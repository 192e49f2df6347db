// Dotted numeric versions ("8.14.1", "v1.2.3-rc.1"): parsing and ordering.
// Thread rules: plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace jprov::core {

struct Version {
  std::vector<uint64_t> segments;  // at least one; "1.2" is {1, 2}
  std::string prerelease;          // text after the first "-" ("rc.1"); empty for a release
  std::string metadata;            // text after "+" ("build.5"); ignored by comparison
};

// Accepts an optional leading "v" or "V", one or more dot-separated decimal segments (each
// non-empty, each fitting 64 bits), then optionally "-" and a pre-release text of
// [0-9A-Za-z.-], then optionally "+" and a metadata text of the same characters.
// Errors: `malformed version: "<text>"` (empty text, "1..2", "1.", ".1", "1.x", a bad suffix).
Result<Version> ParseVersion(std::string_view text);

// -1, 0 or 1. Segments compare as integers, a missing trailing segment counting as 0
// ("1.2" == "1.2.0"). With equal segments a pre-release is lower than the release
// ("1.0-rc1" < "1.0"); two pre-releases compare by their dot-separated identifiers,
// numeric ones as integers and below alphanumeric ones, others byte-wise, and a shorter list
// lower when it is a prefix of the longer. Metadata plays no role.
int CompareVersions(const Version& a, const Version& b);

// Parses both texts with ParseVersion and compares them. A text that does not parse counts as
// the zero version (older than any release, equal to "0"); callers that must tell a malformed
// version apart call ParseVersion themselves.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace jprov::core
