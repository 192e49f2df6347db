/*
 * Layers a private table of changes over the inherited environment, which is only read. Every
 * access to the table holds one mutex. A key stored without a value hides the inherited one, and
 * that is why unsetting inserts an entry instead of erasing it. The full listing copies both
 * layers, merges them and then filters out the hidden keys.
 */
#include "core/env.h"
#include "core/mutex.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

extern char** environ;

namespace jprov::core {
namespace {

Mutex& TableMu() {
  static Mutex m;
  return m;
}

// Key → value, or nullopt for an unset key.
std::map<std::string, std::optional<std::string>, std::less<>>& Table() {
  // Never freed, so the map outlives the destructors of other statics. Callers hold TableMu()
  // while they use the reference.
  static auto* t = new std::map<std::string, std::optional<std::string>, std::less<>>();
  return *t;
}

// "A=b=c" gives "A" and "=C:=x" gives "=C:"; an entry without a separator is all key.
std::string_view KeyOf(std::string_view entry) {
  // A leading "=" belongs to the key (odd, but it is how such entries are named).
  auto eq = entry.find('=', entry.empty() ? 0 : 1);
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

}  // namespace

std::optional<std::string> LookupEnv(std::string_view key) {
  {
    MutexLock lk(TableMu());
    auto it = Table().find(key);
    // A hidden key returns nullopt here, before getenv can find the inherited value.
    if (it != Table().end()) return it->second;
  }
  // A string_view need not end in NUL, which getenv requires.
  std::string k(key);
  if (const char* v = std::getenv(k.c_str())) return std::string(v);
  return std::nullopt;
}

std::string Getenv(std::string_view key) { return LookupEnv(key).value_or(""); }

void Setenv(std::string_view key, std::string_view value) {
  MutexLock lk(TableMu());
  Table()[std::string(key)] = std::string(value);
}

void Unsetenv(std::string_view key) {
  MutexLock lk(TableMu());
  Table()[std::string(key)] = std::nullopt;
}

std::vector<std::string> Environ() {
  std::vector<std::string> inherited;
  for (char** e = environ; e && *e; ++e) inherited.emplace_back(*e);
  std::vector<std::string> extra;
  std::vector<std::string> unset;
  {
    MutexLock lk(TableMu());
    // Strings are copied out, so the merge below runs without the lock.
    for (const auto& [k, v] : Table()) {
      if (v)
        extra.push_back(k + "=" + *v);
      else
        unset.push_back(k);
    }
  }
  auto out = MergeEnv(inherited, extra);
  if (!unset.empty()) {
    std::vector<std::string> kept;
    kept.reserve(out.size());
    for (auto& e : out) {
      bool drop = false;
      for (const auto& u : unset) drop = drop || KeyOf(e) == u;
      if (!drop) kept.push_back(std::move(e));
    }
    out.swap(kept);
  }
  return out;
}

// Base goes through the same put, so its own duplicates collapse as well: A=1, B=2, A=3 becomes
// A=3, B=2.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  out.reserve(base.size() + extra.size());
  std::unordered_map<std::string, size_t> index;  // key → position in out
  auto put = [&](const std::string& entry) {
    std::string key(KeyOf(entry));
    auto it = index.find(key);
    if (it != index.end()) {
      out[it->second] = entry;
    } else {
      index.emplace(std::move(key), out.size());
      out.push_back(entry);
    }
  };
  for (const auto& e : base) put(e);
  for (const auto& e : extra) put(e);
  return out;
}

}  // namespace jprov::core
