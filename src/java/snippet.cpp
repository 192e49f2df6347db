// Code snippets and dependency locations of javaProvider: both read files only.
#include "java/snippet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/fs.h"
#include "core/unique_fd.h"
#include "core/uri.h"
#include "engine/encoding.h"
#include "java/provider.h"
#include "search/grep.h"
#include "core/mutex.h"

namespace jprov::java {

using core::Error;

namespace {

constexpr size_t kMaxSnippetLine = 64 * 1024;  // a line with its line feed

// Each line starts with its line feed, so a snippet begins with one and does not end with one.
// Number 9 at width 3 becomes two spaces, 9, two spaces and the text without its indentation.
void AppendLine(std::string& out, long long number, size_t width, std::string_view text) {
  std::string num = std::to_string(number);
  out += '\n';
  if (num.size() < width) out.append(width - num.size(), ' ');
  out += num;
  out += "  ";
  out.append(core::TrimSpace(text));
}

}  // namespace

// Line positions count from 0 and printed numbers from 1. With start 10, end 12 and 2 context
// lines, indices 8 to 14 are taken and shown as 9 to 15. Lines past the end of the file are left
// out, and an empty file gives an empty snippet.
core::Result<std::string> ScanFile(const std::string& path, const engine::Location& loc,
                                   std::string_view encoding, int context_lines,
                                   const core::Logger& log) {
  // Non-blocking, and regular files only: a FIFO or a device (/dev/zero) would hold the
  // handler for ever or grow without end.
  core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return core::PathError("open", path, errno);
  int fd = file.Get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("open " + path + ": not a regular file");

  std::unique_ptr<engine::Decoder> decoder;
  if (!encoding.empty()) {
    auto d = engine::Decoder::New(encoding);
    if (d.Ok()) {
      decoder = std::move(d).Value();
    } else {
      log.Error(d.Error(), "failed to convert file encoding, using original content", "file", path);
    }
  }
  // Reached with no encoding set or an unusable one; from here on decoder is not null, so the read
  // loop has one path.
  if (!decoder) decoder = std::move(engine::Decoder::New("")).Value();

  const long long ctx_lines = context_lines;
  const long long end_line = loc.end_position.line;
  const long long start_line = loc.start_position.line;
  const size_t width = std::to_string(end_line + ctx_lines).size();
  std::string snippet;
  // One line at a time, each within the line limit: the file is never read whole.
  long long i = 0;
  bool done = false;
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string text = core::ToValidUTF8(line);
    // Index end + context is the last line wanted. Setting done stops both loops, so the rest of
    // the file is not read.
    if (i - ctx_lines == end_line) {
      AppendLine(snippet, i + 1, width, text);
      done = true;
    } else if (i + ctx_lines >= start_line) {
      AppendLine(snippet, i + 1, width, text);
    }
    ++i;
  };
  std::string pending;  // decoded text not yet split into lines
  std::vector<char> buf(64 * 1024);
  bool eof = false;
  while (!done && !eof) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::PathError("read", path, errno);
    // A read of 0 bytes still feeds the decoder once, with eof set, so it learns that no more
    // input will follow.
    eof = n == 0;
    if (auto err =
            decoder->Feed(std::string_view(buf.data(), static_cast<size_t>(n)), eof, &pending))
      return err;
    size_t from = 0;
    for (size_t nl; !done && (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
      // A line of 65535 bytes plus its line feed just fits. A longer one ends the scan, and what
      // was gathered so far is returned without an error.
      if (nl - from >= kMaxSnippetLine) return snippet;
      take(std::string_view(pending).substr(from, nl - from));
    }
    pending.erase(0, from);
    if (done) break;
    if (pending.size() >= kMaxSnippetLine) return snippet;
    // A last line without a line feed is taken here; after a final line feed pending is empty, so
    // no extra line appears.
    if (eof && !pending.empty()) take(pending);
  }
  return snippet;
}

core::Result<std::string> JavaProvider::GetCodeSnip(const std::string& uri,
                                                    const engine::Location& loc) {
  const Error invalid = Error::New("invalid file uri, must be for trelvane-jdt");
  if (uri.find("file") == std::string::npos) return invalid;
  auto path = core::PathFromFileURI(uri);
  if (!path.Ok()) return invalid;
  // GetEncoding copies the name under its lock, so that lock is not held while the file is read.
  return ScanFile(*path, loc, GetEncoding(), context_lines_, log_);
}

core::Result<engine::Location> JavaProvider::GetLocation(const core::Context& ctx,
                                                         const provider::Dep& dep,
                                                         const std::string& dep_file) {
  log_.Info("getting dep location", "dep",
           core::LogValue::FromJson(nlohmann::json(dep)),
           "file", dep_file);
  const std::string key = dep.name + "-" + dep.version + "-" + dep.ResolvedIdentifier() + "-" +
                          (dep.indirect ? "true" : "false");
  auto at = [](int line) {
    engine::Location l;
    l.start_position.line = line;
    l.end_position.line = line;
    return l;
  };
  {
    // A shared lock lets cache hits run side by side. It is released before the search, so two
    // callers that both miss may search at once, and the later one to finish sets the entry.
    core::ReaderMutexLock lk(deps_mutex_);
    auto it = deps_location_cache_.find(key);
    if (it != deps_location_cache_.end()) {
      if (it->second == -1) {
        return Error::New("unable to get location for dep " + dep.name +
                          " due to a previous error");
      }
      return at(it->second);
    }
  }

  // Every outcome is stored, a failure as -1, so that a failed search is never repeated.
  int line = -1;
  // The destructor runs on each return below and reads line through its reference at that moment.
  // It needs key and line declared before it, and it takes deps_mutex_ exclusively, so no lock on
  // that mutex may be held when the function returns.
  struct Store {
    JavaProvider& p;
    const std::string& key;
    int& line;
    ~Store() {
      core::WriterMutexLock lk(p.deps_mutex_);
      p.deps_location_cache_[key] = line;
    }
  } stored{*this, key, line};

  const std::string prefix = "unable to get location for dep " + dep.name;
  if (!dep.HasExtras()) return Error::New(prefix + ", dep.Extras not set");
  std::string ids[2];  // artifactId, groupId
  const char* keys[2] = {"artifactId", "groupId"};
  for (int k = 0; k < 2; ++k) {
    auto v = dep.FindExtra(keys[k]);
    if (!v) return Error::New(prefix + ", missing dep.Extras key " + keys[k]);
    if (!v->is_string()) return Error::New(prefix + ", dep.Extras key " + keys[k] + " not a string");
    ids[k] = v->get<std::string>();
  }
  const std::string& artifact_id = ids[0];
  const std::string& group_id = ids[1];
  // A missing or non-text "pomPath" counts as empty: the given file is searched.
  std::string pom;
  auto pp = dep.FindExtra("pomPath");
  if (pp && pp->is_string()) pom = pp->get<std::string>();
  if (pom.empty()) pom = dep_file;
  if (pom.empty()) return Error::New(prefix + ", empty pom path");

  // Accepts the two elements in either order, because a POM may list artifactId before groupId.
  const std::string pattern = "(<groupId>" + group_id + "</groupId>|<artifactId>" + artifact_id +
                              "</artifactId>).*?(<artifactId>" + artifact_id +
                              "</artifactId>|<groupId>" + group_id + "</groupId>).*";
  auto found = search::MultilineGrep(ctx, 2, pom, pattern);
  if (!found.Ok()) {
    return Error::WithText(prefix + ", search error - " + found.Error().Message(), found.Error());
  }
  if (*found == -1) return Error::New(prefix + ", search error - no declaration in " + pom);
  // Must be set before returning, or the destructor of stored would save the -1 that marks a
  // failure.
  line = *found;
  return at(line);
}

}  // namespace jprov::java
