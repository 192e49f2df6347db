// Code snippets and dependency locations of javaProvider: both read files only.
#include "java/snippet.h"

#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/strings.h"
#include "core/uri.h"
#include "engine/encoding.h"
#include "java/provider.h"
#include "provider/grep.h"

namespace jprov::java {

using core::Error;

namespace {

constexpr size_t kMaxLine = 64 * 1024;  // a line with its line feed

void appendLine(std::string& out, long long number, size_t width, std::string_view text) {
  std::string num = std::to_string(number);
  out += '\n';
  if (num.size() < width) out.append(width - num.size(), ' ');
  out += num;
  out += "  ";
  out.append(core::TrimBlanks(text));
}

}  // namespace

core::Result<std::string> scanFile(const std::string& path, const engine::Location& loc,
                                   std::string_view encoding, int contextLines,
                                   const core::Logger& log) {
  std::string content;
  bool have = false;
  if (!encoding.empty()) {
    engine::FileContent fc = engine::OpenFileWithEncoding(path, encoding);
    if (fc.err) {
      log.error(fc.err, "failed to convert file encoding, using original content", "file", path);
    } else {
      content = std::move(fc.bytes);
      have = true;
    }
  }
  if (!have) {
    auto raw = core::ReadFile(path);
    if (!raw.ok()) return raw.error();
    content = std::move(raw).value();
  }

  const long long ctxLines = contextLines;
  const long long endLine = loc.EndPosition.Line;
  const long long startLine = loc.StartPosition.Line;
  const size_t width = std::to_string(endLine + ctxLines).size();
  std::string snippet;
  std::string_view rest = content;
  for (long long i = 0; !rest.empty(); ++i) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.size() >= kMaxLine) break;
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (i - ctxLines == endLine) {
      appendLine(snippet, i + 1, width, line);
      return snippet;
    }
    if (i + ctxLines >= startLine) appendLine(snippet, i + 1, width, line);
  }
  return snippet;
}

core::Result<std::string> javaProvider::GetCodeSnip(const std::string& uri,
                                                    const engine::Location& loc) {
  const Error invalid = Error::New("invalid file uri, must be for trelvane-jdt");
  if (uri.find("file") == std::string::npos) return invalid;
  auto path = core::PathFromFileURI(uri);
  if (!path.ok()) return invalid;
  return scanFile(*path, loc, getEncoding(), contextLines, Log);
}

core::Result<engine::Location> javaProvider::GetLocation(const core::Context& ctx,
                                                         const provider::Dep& dep,
                                                         const std::string& depFile) {
  Log.info("getting dep location", "dep", core::LogValue::Json(nlohmann::json(dep).dump()), "file",
           depFile);
  const std::string key = dep.Name + "-" + dep.Version + "-" + dep.ResolvedIdentifier + "-" +
                          (dep.Indirect ? "true" : "false");
  auto at = [](int line) {
    engine::Location l;
    l.StartPosition.Line = line;
    l.EndPosition.Line = line;
    return l;
  };
  {
    std::shared_lock<std::shared_mutex> lk(depsMutex);
    auto it = depsLocationCache.find(key);
    if (it != depsLocationCache.end()) {
      if (it->second == -1) {
        return Error::New("unable to get location for dep " + dep.Name +
                          " due to a previous error");
      }
      return at(it->second);
    }
  }

  // Every outcome is stored, a failure as -1, so that a failed search is never repeated.
  int line = -1;
  struct store {
    javaProvider& p;
    const std::string& key;
    int& line;
    ~store() {
      std::unique_lock<std::shared_mutex> lk(p.depsMutex);
      p.depsLocationCache[key] = line;
    }
  } stored{*this, key, line};

  const std::string prefix = "unable to get location for dep " + dep.Name;
  if (dep.Extras.empty()) return Error::New(prefix + ", dep.Extras not set");
  std::string ids[2];  // artifactId, groupId
  const char* keys[2] = {"artifactId", "groupId"};
  for (int k = 0; k < 2; ++k) {
    auto it = dep.Extras.find(keys[k]);
    if (it == dep.Extras.end()) return Error::New(prefix + ", missing dep.Extras key " + keys[k]);
    if (!it->second.is_string())
      return Error::New(prefix + ", dep.Extras key " + keys[k] + " not a string");
    ids[k] = it->second.get<std::string>();
  }
  const std::string& artifactId = ids[0];
  const std::string& groupId = ids[1];
  // A missing or non-text "pomPath" counts as empty: the given file is searched.
  std::string pom;
  auto pp = dep.Extras.find("pomPath");
  if (pp != dep.Extras.end() && pp->second.is_string()) pom = pp->second.get<std::string>();
  if (pom.empty()) pom = depFile;
  if (pom.empty()) return Error::New(prefix + ", empty pom path");

  const std::string pattern = "(<groupId>" + groupId + "</groupId>|<artifactId>" + artifactId +
                              "</artifactId>).*?(<artifactId>" + artifactId +
                              "</artifactId>|<groupId>" + groupId + "</groupId>).*";
  auto found = provider::MultilineGrep(ctx, 2, pom, pattern);
  if (!found.ok()) {
    return Error::WithText(prefix + ", search error - " + found.error().message(), found.error());
  }
  if (*found == -1) return Error::New(prefix + ", search error - no declaration in " + pom);
  line = *found;
  return at(line);
}

}  // namespace jprov::java
