// The program's environment: the inherited one plus a table of our own changes. The program
// never calls setenv (it races with every getenv of other threads and libraries); variables it
// sets for its children (proxy settings) go into this table, which every child started through
// core::Command inherits.
// Thread rules: all functions are thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jprov::core {

// The value of key: our table first, then the inherited environment.
std::optional<std::string> LookupEnv(std::string_view key);
// The value of key, empty when unset.
std::string Getenv(std::string_view key);
// Sets key in our table (the inherited environment is left alone).
void Setenv(std::string_view key, std::string_view value);
// Marks key as unset in our table, hiding an inherited value.
void Unsetenv(std::string_view key);

// The whole environment as "K=V" entries: inherited entries in their order with our values
// replacing theirs, then our new keys in key order; unset keys left out.
std::vector<std::string> Environ();

// base with extra applied: an entry of extra replaces the base entry of the same key in its
// place, new keys are appended in order; a later duplicate within extra wins.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::string>& extra);

}  // namespace jprov::core
