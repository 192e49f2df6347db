/*
 * Turns the language server's symbols into incidents: a symbol's location is resolved to a source
 * file, the file's package line is read, and both are combined with the symbol's name, kind and
 * range. IncidentConverter caches resolved locations by URI and package lines by path, so many
 * symbols in one file cost one read. ConvertSymbols builds the incidents at once, on several
 * threads for a large answer, while DeferSymbols resolves at once and builds each incident on
 * request. Resolving changes the caches and stays on one thread; building from a resolved location
 * does not touch them.
 */
#include "java/incidents.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include "bldtool/build_tool.h"
#include "core/format.h"
#include "core/fs.h"
#include "core/unique_fd.h"
#include "core/uri.h"

namespace jprov::java {

using core::Error;
namespace protocol = lsp::protocol;

namespace {

constexpr std::string_view kDependencyScheme = "trelvane-jdt";
constexpr size_t kMaxLine = 64 * 1024;  // a line with its line feed

// Works in one pass, so text that only forms by closing a gap stays: taking "package " out of
// "packpackage age x" leaves "package x". what must not be empty, or the loop would never advance.
void RemoveAll(std::string& s, std::string_view what) {
  std::string out;
  out.reserve(s.size());
  size_t from = 0;
  for (size_t at; (at = s.find(what, from)) != std::string::npos; from = at + what.size()) {
    out.append(s, from, at - from);
  }
  out.append(s, from, std::string::npos);
  s = std::move(out);
}

// The package line test; line is without its line feed (and without a CR before it).
bool IsPackageLine(std::string_view line) {
  if (line.find("package") == std::string_view::npos) return false;
  if (line.find("//") != std::string_view::npos || line.find("/*") != std::string_view::npos)
    return false;
  std::string_view t = core::TrimSpace(line);
  return t.empty() || t.front() != '*';
}

// The pieces are views into s, so its text must outlive them. An empty s gives one empty piece.
std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t from = 0;;) {
    size_t at = s.find(sep, from);
    out.push_back(
        s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  return out;
}

// Gives no value for other spellings, the empty string included, so the caller can tell an
// unreadable flag from false.
std::optional<bool> ParseBool(std::string_view s) {
  static constexpr std::array<std::string_view, 6> kYes{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kNo{"0", "f", "F", "FALSE", "false", "False"};
  for (auto y : kYes)
    if (s == y) return true;
  for (auto n : kNo)
    if (s == n) return false;
  return std::nullopt;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::string_view SymbolKindToString(protocol::SymbolKind kind) {
  static constexpr std::array<const char*, 26> kNames{
      "File",       "Module",      "Namespace", "Package",   "Class",        "Method",   "Property",
      "Field",      "Constructor", "Enum",      "Interface", "Function",     "Variable", "Constant",
      "String",     "Number",      "Boolean",   "Array",     "Object",       "Key",      "Null",
      "EnumMember", "Struct",      "Event",     "Operator",  "TypeParameter"};
  // Kinds count from 1, the array from 0: 5 gives kNames[4], "Class". Kinds outside 1 to 26 give
  // an empty name.
  if (kind < 1 || kind > kNames.size()) return "";
  return kNames[kind - 1];
}

// Returns the text of the first package line without "package " and ";", so "package a.b;" gives
// "a.b"; a file with no such line gives an empty string. Only a failed open is an error.
core::Result<std::string> ReadPackage(const std::string& path) {
  // Non-blocking so that a FIFO without a writer reads as empty instead of holding the query.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return core::PathError("open", path, errno);
  std::string buf(kMaxLine, '\0');
  size_t have = 0;  // bytes of buf in use; a partial line at the front
  bool eof = false;
  std::string pkg;
  while (!eof) {
    // Appends after the partial line carried over from the last round. There is always room: a
    // full buffer either ended the loop or was moved down below, so a result of 0 means the end of
    // the file and not a request for 0 bytes.
    ssize_t n = ::read(fd.Get(), buf.data() + have, kMaxLine - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof = true;  // a read error ends the reading as the end of the file does
    } else {
      have += static_cast<size_t>(n);
    }
    std::string_view data(buf.data(), have);
    size_t from = 0;
    bool found = false;
    for (size_t nl; (nl = data.find('\n', from)) != std::string_view::npos; from = nl + 1) {
      std::string_view line = data.substr(from, nl - from);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (IsPackageLine(line)) {
        pkg.assign(line);
        found = true;
        break;
      }
    }
    if (!found && eof && from < have) {  // the last line, without its line feed
      std::string_view line = data.substr(from);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (IsPackageLine(line)) {
        pkg.assign(line);
        found = true;
      }
    }
    if (found) {
      RemoveAll(pkg, "package ");
      RemoveAll(pkg, ";");
      break;
    }
    if (from == 0 && have == kMaxLine) break;  // a line too long for the buffer
    // Carries the unfinished line to the front; memmove because the two ranges may overlap. With
    // 100 bytes in use and the last line feed at 79, from is 80, 20 bytes move and have becomes
    // 20.
    std::memmove(buf.data(), buf.data() + from, have - from);
    have -= from;
  }
  // A file in another encoding costs its odd bytes, not the variable.
  return core::ToValidUTF8(pkg);
}

const std::string& IncidentConverter::LocationUri(const protocol::WorkspaceSymbol& symbol) {
  // Static so that a reference can be returned for a symbol without a URI. Otherwise the reference
  // points into the symbol and ends with it.
  static const std::string kNone;
  if (const auto* loc = std::get_if<protocol::Location>(&symbol.location)) return loc->uri;
  if (const auto* only = std::get_if<protocol::PLocationMsgWorkspaceSymbol>(&symbol.location))
    return only->uri;
  return kNone;
}

core::Result<provider::IncidentContext> IncidentConverter::Convert(
    const protocol::WorkspaceSymbol& symbol) {
  auto src = GetUri(LocationUri(symbol));
  if (!src.Ok()) return src.Error();
  return Build(symbol, *src);
}

void IncidentConverter::BuildView(const protocol::WorkspaceSymbol& symbol, const SourceFile& src,
                                  provider::IncidentView& out) {
  protocol::Range range;
  if (const auto* loc = std::get_if<protocol::Location>(&symbol.location)) range = loc->range;
  out.file_uri = src.uri;
  // The protocol counts lines from 0, line_number from 1: a start line of 41 gives 42.
  // code_location below keeps the protocol's own numbers.
  out.line_number = static_cast<int64_t>(range.start.line) + 1;
  // Keys ascending, as the answer's map has them.
  out.variables.clear();
  out.variables.emplace_back("file", src.uri);
  out.variables.emplace_back("kind", SymbolKindToString(symbol.kind));
  out.variables.emplace_back("name", symbol.name);
  out.variables.emplace_back("package", src.package);
  // Decided by the URI the server sent, because src.uri has already been turned into that of the
  // source file.
  out.is_dependency_incident = HasPrefix(LocationUri(symbol), kDependencyScheme);
  out.code_location.reset();
  // A range of all zeros counts as no range and leaves code_location empty.
  if (range.start.line != 0 || range.start.character != 0 || range.end.line != 0 ||
      range.end.character != 0) {
    engine::Location cl;
    cl.start_position.line = static_cast<int>(range.start.line);
    cl.start_position.character = static_cast<int>(range.start.character);
    cl.end_position.line = static_cast<int>(range.end.line);
    cl.end_position.character = static_cast<int>(range.end.character);
    out.code_location = cl;
  }
}

provider::IncidentContext IncidentConverter::Build(const protocol::WorkspaceSymbol& symbol,
                                                   const SourceFile& src) {
  provider::IncidentView view;
  BuildView(symbol, src, view);
  return provider::IncidentFromView(view);
}

// Looks up without resolving or inserting, so several threads may call it while nobody adds
// locations. Null means that Find has not resolved this URI.
const SourceFile* IncidentConverter::Resolved(const std::string& location_uri) const {
  auto it = by_uri_.find(location_uri);
  return it == by_uri_.end() ? nullptr : &it->second;
}

core::Result<SourceFile> IncidentConverter::GetUri(const std::string& location_uri) {
  auto found = Find(location_uri);
  if (!found.Ok()) return found.Error();
  return **found;
}

// Callers keep the returned pointer while more locations are added, so by_uri_ has to be a
// container whose elements stay in place, as those of std::map and std::unordered_map do. Failures
// are not cached; the next request tries again.
core::Result<const SourceFile*> IncidentConverter::Find(const std::string& location_uri) {
  auto it = by_uri_.find(location_uri);
  if (it != by_uri_.end()) return &it->second;
  auto r = Resolve(location_uri);
  if (!r.Ok()) return r.Error();
  return &by_uri_.emplace(location_uri, std::move(r).Value()).first->second;
}

core::Result<SourceFile> IncidentConverter::Resolve(const std::string& location_uri) {
  if (HasPrefix(location_uri, kDependencyScheme)) return ResolveDependency(location_uri);

  auto u = core::ParseURL(location_uri);
  if (!u.Ok()) return Error::Wrap(u.Error(), "url.Parse");
  SourceFile out;
  if (u->scheme == "file") {
    // Rebuilt from scheme and path alone, so a host, query or fragment does not reach the
    // incident's URI. The opaque part stands in when the path is empty.
    core::URL canon;
    canon.scheme = "file";
    canon.path = u->path.empty() ? u->opaque : u->path;
    out.uri = canon.String();
    out.package = PackageOf(canon.path);
    return out;
  }
  if (u->scheme == "http" || u->scheme == "https") {
    core::URL web;
    web.scheme = u->scheme;
    web.host = u->host;
    web.path = u->path;
    web.raw_path = u->raw_path;
    web.raw_query = u->raw_query;
    web.fragment = u->fragment;
    web.raw_fragment = u->raw_fragment;
    out.uri = web.String();
    // A web location has no local file to read: it keeps its URI and an empty package, and the
    // query goes on.
    log_.V(4).Info("unable to get package name", "err",
                   Error::New("open " + out.uri + ": not a local file"));
    return out;
  }
  return Error::New("unknown scheme");
}

// Finds the source file of a class inside an archive: the URI's path names the archive and its
// query the class. The build tool turns these into a file location, from which the package is
// read.
core::Result<SourceFile> IncidentConverter::ResolveDependency(const std::string& location_uri) {
  auto u = core::ParseURL(location_uri);
  if (!u.Ok()) return u.Error();
  auto source_range = ParseBool(u->QueryValue("source-range"));
  // Required, not defaulted, because the flag decides which archive is asked for.
  if (!source_range) return Error::New("unable to get trelvane-jdt source range query parameter");
  std::string package_name = u->QueryValue("packageName");

  // The sources archive beside the class's archive, or the archive itself.
  std::string archive_base = core::BaseName(u->path);
  std::string jar_path;
  if (*source_range) {
    // For /r/a-1.0.jar the flag true gives /r/a-1.0-sources.jar; false keeps /r/a-1.0.jar.
    std::string_view stem = archive_base;
    if (stem.size() >= 4 && stem.substr(stem.size() - 4) == ".jar") stem.remove_suffix(4);
    std::string sources = std::string(stem) + "-sources.jar";
    jar_path = core::JoinPath({core::DirName(u->path), sources});
  } else {
    jar_path = core::JoinPath({core::DirName(u->path), archive_base});
  }
  if (!jar_path.empty() && jar_path.front() == '\\') jar_path.erase(0, 1);

  std::string_view class_name = package_name;
  if (class_name.size() >= 6 && class_name.substr(class_name.size() - 6) == ".class")
    class_name.remove_suffix(6);
  // For "a.b.C$D.class" the suffix is gone by now, the path becomes a/b/C$D and the file name
  // C$D.java, which is cut to C.java below. The package path passed to the build tool keeps the
  // "$D".
  std::string package_path = core::JoinPath(SplitAll(class_name, '.'));
  std::string java_file_name = core::BaseName(package_path) + ".java";
  // A nested class lives in the file of its outer class.
  size_t dollar = java_file_name.find('$');
  // A name that starts with "$" is kept whole; cutting it there would leave just ".java".
  if (dollar != std::string::npos && dollar > 0)
    java_file_name = java_file_name.substr(0, dollar) + ".java";

  // Tested this late because file and web locations resolve without a build tool.
  if (!build_tool_) return Error::New("no build tool to find the source of " + package_name);
  auto location = build_tool_->GetSourceFileLocation(ctx_, package_path, jar_path, java_file_name);
  if (!location.Ok()) return location.Error();

  // A path with a literal "%" that is no escape stays as it is.
  auto decoded = core::PathUnescape(*location);
  std::string answer = decoded.Ok() ? std::move(decoded).Value() : *location;
  SourceFile out;
  // The build tool's answer may be a plain path or already a file URI; both end as a URI. If that
  // cannot be turned back into a path, the package stays empty and the location is still used.
  out.uri = HasPrefix(answer, "file://") ? answer : core::FileURI(answer);
  auto path = core::PathFromFileURI(out.uri);
  if (path.Ok()) {
    out.package = PackageOf(*path);
  } else {
    log_.V(4).Info("unable to get package name", "err", path.Error());
  }
  return out;
}

// Keyed by path, so different URIs that lead to the same file share one read. A file that cannot
// be read is cached with an empty package, so it is tried and logged once.
std::string IncidentConverter::PackageOf(const std::string& path) {
  auto it = package_by_path_.find(path);
  if (it != package_by_path_.end()) return it->second;
  ++package_reads_;
  auto pkg = ReadPackage(path);
  if (!pkg.Ok()) log_.V(4).Info("unable to get package name", "err", pkg.Error());
  std::string value = pkg.Ok() ? std::move(pkg).Value() : std::string();
  package_by_path_.emplace(path, value);
  return value;
}

namespace {

core::Result<Incidents> ConvertAll(const Symbols& symbols, IncidentConverter& conv,
                                   bool modules_only) {
  Incidents out;
  out.reserve(symbols.size());
  for (const auto& s : symbols) {
    // Skipped before its location is resolved, so a symbol that is filtered out cannot fail the
    // query.
    if (modules_only && s.kind != protocol::symbol_kind::kModule) continue;
    auto inc = conv.Convert(s);
    if (!inc.Ok()) return inc.Error();
    out.push_back(std::move(inc).Value());
  }
  return out;
}

}  // namespace

core::Result<Incidents> FilterTypesInheritance(const Symbols& symbols, IncidentConverter& conv) {
  return ConvertAll(symbols, conv, false);
}
core::Result<Incidents> FilterMethodSymbols(const Symbols& symbols, IncidentConverter& conv) {
  return ConvertAll(symbols, conv, false);
}
// The only filter that drops symbols. ConvertSymbols and DeferSymbols recognise it by comparing
// function pointers, so it has to remain a function of its own.
core::Result<Incidents> FilterModulesImports(const Symbols& symbols, IncidentConverter& conv) {
  return ConvertAll(symbols, conv, true);
}
core::Result<Incidents> FilterVariableDeclaration(const Symbols& symbols, IncidentConverter& conv) {
  return ConvertAll(symbols, conv, false);
}
core::Result<Incidents> FilterDefault(const Symbols& symbols, IncidentConverter& conv) {
  return ConvertAll(symbols, conv, false);
}

namespace {

// Past this many symbols the incidents are built on several threads.
constexpr size_t kParallelSymbols = 20000;
constexpr unsigned kMaxConvertThreads = 4;

}  // namespace

core::Result<Incidents> ConvertSymbols(Symbols&& symbols, IncidentConverter& conv,
                                       int location_type) {
  Symbols owned = std::move(symbols);
  const bool modules_only = FilterForLocation(location_type) == FilterModulesImports;
  // hardware_concurrency may return 0 when the count is unknown; the test for fewer than two
  // threads then takes the simple loop and keeps the division by threads below from seeing a 0.
  const unsigned threads = std::min(kMaxConvertThreads, std::thread::hardware_concurrency());
  if (owned.size() < kParallelSymbols || threads < 2) {
    Incidents out;
    out.reserve(owned.size());
    for (auto& s : owned) {
      if (modules_only && s.kind != protocol::symbol_kind::kModule) continue;
      auto inc = conv.Convert(s);
      if (!inc.Ok()) return inc.Error();
      out.push_back(std::move(inc).Value());
      // Releases the symbol as soon as its incident exists, so that the full contents of both
      // lists are not held together.
      s = protocol::WorkspaceSymbol();
    }
    return out;
  }

  // Every location first, in order and on this thread: each file is read once, and the first
  // symbol that cannot be resolved fails the query as it does one by one.
  const size_t per = (owned.size() + threads - 1) / threads;
  // The slice size is rounded up: 20001 symbols on 4 threads give per = 5001 and slices of 5001,
  // 5001, 5001 and 4998.
  std::vector<size_t> first(threads + 1, 0);  // where each slice's incidents start in out
  for (size_t i = 0; i < owned.size(); ++i) {
    const auto& s = owned[i];
    if (modules_only && s.kind != protocol::symbol_kind::kModule) continue;
    auto src = conv.Find(IncidentConverter::LocationUri(s));
    if (!src.Ok()) return src.Error();
    // Slice k is counted in first[k + 1], so the running sum below turns counts into start
    // positions. Counts of 3, 0 and 2 give 0, 3, 3, 5, and the last entry is the size of out.
    ++first[i / per + 1];
  }
  for (unsigned t = 0; t < threads; ++t) first[t + 1] += first[t];
  // Then each thread builds the incidents of one slice in place, releasing its symbols.
  Incidents out(first[threads]);
  // One slot per thread, so a failure is recorded without a lock.
  std::vector<core::Error> failures(threads);
  // Runs at the same time in all threads: each writes only its own slice of owned, its own stretch
  // of out and its own failure slot, and the converter is only read. The module test must match
  // the one used for counting, or the slices would run into each other in out.
  auto work = [&](unsigned t) {
    // An exception that leaves a thread's function ends the process through std::terminate, so it
    // becomes an Error here.
    try {
      size_t at = first[t];
      size_t from = std::min(owned.size(), t * per), to = std::min(owned.size(), from + per);
      for (size_t i = from; i < to; ++i) {
        auto& s = owned[i];
        if (modules_only && s.kind != protocol::symbol_kind::kModule) continue;
        const SourceFile* src = conv.Resolved(IncidentConverter::LocationUri(s));
        if (!src) {  // resolved above; only a broken invariant gets here
          failures[t] = Error::New("no resolved location for a symbol");
          return;
        }
        out[at++] = IncidentConverter::Build(s, *src);
        s = protocol::WorkspaceSymbol();
      }
    } catch (const std::exception& e) {
      failures[t] = Error::New(std::string("converting symbols: ") + e.what());
    }
  };
  {
    // The calling thread takes slice 0. The jthreads join when pool leaves this block, so failures
    // and out are complete before they are read.
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, t);
    work(0);
  }
  for (const auto& f : failures)
    if (f) return f;
  return out;
}

namespace {

// Holds resolved symbols and builds an incident when asked. symbols_ and sources_ are paired by
// index; releasing an entry blanks the symbol but removes nothing, so the size and the other
// indexes stay as they are.
class DeferredIncidents final : public provider::IncidentSource {
 public:
  DeferredIncidents(Symbols symbols, std::vector<const SourceFile*> sources,
                    IncidentConverter conv)
      : symbols_(std::move(symbols)), sources_(std::move(sources)), conv_(std::move(conv)) {}

  size_t Size() const override { return symbols_.size(); }

  // Good for one call per index, since the symbol is blank afterwards. View leaves it in place and
  // relies on the caller to call Release.
  provider::IncidentContext Take(size_t i) override {
    provider::IncidentContext inc = IncidentConverter::Build(symbols_[i], *sources_[i]);
    Release(i);
    return inc;
  }

  bool View(size_t i, provider::IncidentView& out) override {
    IncidentConverter::BuildView(symbols_[i], *sources_[i], out);
    return true;
  }

  void Release(size_t i) override { symbols_[i] = protocol::WorkspaceSymbol(); }

 private:
  Symbols symbols_;
  std::vector<const SourceFile*> sources_;  // into conv_'s resolved locations, one per symbol
  // Owns what sources_ points to, so it has to live as long. The pointers are taken before the
  // converter is moved in here, which relies on its map keeping its elements in place when moved.
  IncidentConverter conv_;
};

}  // namespace

core::Result<std::shared_ptr<provider::IncidentSource>> DeferSymbols(Symbols&& symbols,
                                                                    IncidentConverter&& conv,
                                                                    int location_type) {
  Symbols owned = std::move(symbols);
  const bool modules_only = FilterForLocation(location_type) == FilterModulesImports;
  // All locations are resolved now, so that a failure reaches the caller of the query; Take
  // returns a plain incident and could not report it.
  std::vector<const SourceFile*> sources;
  sources.reserve(owned.size());
  size_t kept = 0;
  for (size_t i = 0; i < owned.size(); ++i) {
    auto& s = owned[i];
    if (modules_only && s.kind != protocol::symbol_kind::kModule) continue;
    auto src = conv.Find(IncidentConverter::LocationUri(s));
    if (!src.Ok()) return src.Error();
    sources.push_back(*src);
    // Kept symbols close up in order, in step with sources; the test avoids moving a symbol onto
    // itself.
    if (kept != i) owned[kept] = std::move(s);
    ++kept;
  }
  // Cuts off skipped and moved-from symbols. With a capacity of 1000, keeping 200 shrinks the
  // buffer below, keeping 300 does not.
  owned.resize(kept);
  // A copy into an exact buffer would hold both at once: only worth it when most were dropped.
  if (kept < owned.capacity() / 4) owned.shrink_to_fit();
  return std::shared_ptr<provider::IncidentSource>(
      std::make_shared<DeferredIncidents>(std::move(owned), std::move(sources), std::move(conv)));
}

// Only 8 changes which symbols are kept; the other filters all run the same conversion, and
// numbers not listed take the default.
SymbolFilter FilterForLocation(int location_type) {
  switch (location_type) {
    case 1:
    case 5:
      return FilterTypesInheritance;
    case 2:
    case 7:
      return FilterMethodSymbols;
    case 8:
      return FilterModulesImports;
    case 9:
      return FilterVariableDeclaration;
    default:
      return FilterDefault;
  }
}

}  // namespace jprov::java
