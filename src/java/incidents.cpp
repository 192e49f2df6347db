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

void removeAll(std::string& s, std::string_view what) {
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
bool isPackageLine(std::string_view line) {
  if (line.find("package") == std::string_view::npos) return false;
  if (line.find("//") != std::string_view::npos || line.find("/*") != std::string_view::npos)
    return false;
  std::string_view t = core::TrimSpace(line);
  return t.empty() || t.front() != '*';
}

std::vector<std::string_view> splitAll(std::string_view s, char sep) {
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

std::optional<bool> parseBool(std::string_view s) {
  static constexpr std::array<std::string_view, 6> yes{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> no{"0", "f", "F", "FALSE", "false", "False"};
  for (auto y : yes)
    if (s == y) return true;
  for (auto n : no)
    if (s == n) return false;
  return std::nullopt;
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::string symbolKindToString(protocol::SymbolKind kind) {
  static constexpr std::array<const char*, 26> names{
      "File",       "Module",      "Namespace", "Package",   "Class",        "Method",   "Property",
      "Field",      "Constructor", "Enum",      "Interface", "Function",     "Variable", "Constant",
      "String",     "Number",      "Boolean",   "Array",     "Object",       "Key",      "Null",
      "EnumMember", "Struct",      "Event",     "Operator",  "TypeParameter"};
  if (kind < 1 || kind > names.size()) return "";
  return names[kind - 1];
}

core::Result<std::string> readPackage(const std::string& path) {
  // Non-blocking so that a FIFO without a writer reads as empty instead of holding the query.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return core::PathError("open", path, errno);
  std::string buf(kMaxLine, '\0');
  size_t have = 0;  // bytes of buf in use; a partial line at the front
  bool eof = false;
  std::string pkg;
  while (!eof) {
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
      if (isPackageLine(line)) {
        pkg.assign(line);
        found = true;
        break;
      }
    }
    if (!found && eof && from < have) {  // the last line, without its line feed
      std::string_view line = data.substr(from);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (isPackageLine(line)) {
        pkg.assign(line);
        found = true;
      }
    }
    if (found) {
      removeAll(pkg, "package ");
      removeAll(pkg, ";");
      break;
    }
    if (from == 0 && have == kMaxLine) break;  // a line too long for the buffer
    std::memmove(buf.data(), buf.data() + from, have - from);
    have -= from;
  }
  // A file in another encoding costs its odd bytes, not the variable.
  return core::ToValidUTF8(pkg);
}

const std::string& incidentConverter::locationURI(const protocol::WorkspaceSymbol& symbol) {
  static const std::string none;
  if (const auto* loc = std::get_if<protocol::Location>(&symbol.location)) return loc->uri;
  if (const auto* only = std::get_if<protocol::PLocationMsg_workspace_symbol>(&symbol.location))
    return only->uri;
  return none;
}

core::Result<provider::IncidentContext> incidentConverter::convert(
    const protocol::WorkspaceSymbol& symbol) {
  auto src = getURI(locationURI(symbol));
  if (!src.ok()) return src.error();
  return build(symbol, *src);
}

provider::IncidentContext incidentConverter::build(const protocol::WorkspaceSymbol& symbol,
                                                   const sourceFile& src) {
  protocol::Range range;
  if (const auto* loc = std::get_if<protocol::Location>(&symbol.location)) range = loc->range;
  provider::IncidentContext inc;
  inc.FileURI = src.uri;
  inc.LineNumber = static_cast<int64_t>(range.start.line) + 1;
  inc.Variables = {
      {"kind", symbolKindToString(symbol.kind)},
      {"name", symbol.name},
      {"file", src.uri},
      {"package", src.package},
  };
  inc.IsDependencyIncident = hasPrefix(locationURI(symbol), kDependencyScheme);
  if (range.start.line != 0 || range.start.character != 0 || range.end.line != 0 ||
      range.end.character != 0) {
    engine::Location cl;
    cl.StartPosition.Line = static_cast<int>(range.start.line);
    cl.StartPosition.Character = static_cast<int>(range.start.character);
    cl.EndPosition.Line = static_cast<int>(range.end.line);
    cl.EndPosition.Character = static_cast<int>(range.end.character);
    inc.CodeLocation = cl;
  }
  return inc;
}

const sourceFile* incidentConverter::resolved(const std::string& locationURI) const {
  auto it = byURI_.find(locationURI);
  return it == byURI_.end() ? nullptr : &it->second;
}

core::Result<sourceFile> incidentConverter::getURI(const std::string& locationURI) {
  auto it = byURI_.find(locationURI);
  if (it != byURI_.end()) return it->second;
  auto r = resolve(locationURI);
  if (r.ok()) byURI_.emplace(locationURI, *r);
  return r;
}

core::Result<sourceFile> incidentConverter::resolve(const std::string& locationURI) {
  if (hasPrefix(locationURI, kDependencyScheme)) return resolveDependency(locationURI);

  auto u = core::ParseURL(locationURI);
  if (!u.ok()) return Error::Wrap(u.error(), "url.Parse");
  sourceFile out;
  if (u->scheme == "file") {
    core::URL canon;
    canon.scheme = "file";
    canon.path = u->path.empty() ? u->opaque : u->path;
    out.uri = canon.String();
    out.package = packageOf(canon.path);
    return out;
  }
  if (u->scheme == "http" || u->scheme == "https") {
    core::URL web;
    web.scheme = u->scheme;
    web.host = u->host;
    web.path = u->path;
    web.rawPath = u->rawPath;
    web.rawQuery = u->rawQuery;
    web.fragment = u->fragment;
    web.rawFragment = u->rawFragment;
    out.uri = web.String();
    log_.v(4).info("unable to get package name", "err",
                   Error::New("open " + out.uri + ": not a local file"));
    return out;
  }
  return Error::New("unknown scheme");
}

core::Result<sourceFile> incidentConverter::resolveDependency(const std::string& locationURI) {
  auto u = core::ParseURL(locationURI);
  if (!u.ok()) return u.error();
  auto sourceRange = parseBool(u->queryValue("source-range"));
  if (!sourceRange) return Error::New("unable to get trelvane-jdt source range query parameter");
  std::string packageName = u->queryValue("packageName");

  // The sources archive beside the class's archive, or the archive itself.
  std::string archiveBase = core::BaseName(u->path);
  std::string jarPath;
  if (*sourceRange) {
    std::string_view stem = archiveBase;
    if (stem.size() >= 4 && stem.substr(stem.size() - 4) == ".jar") stem.remove_suffix(4);
    std::string sources = std::string(stem) + "-sources.jar";
    jarPath = core::JoinPath({core::DirName(u->path), sources});
  } else {
    jarPath = core::JoinPath({core::DirName(u->path), archiveBase});
  }
  if (!jarPath.empty() && jarPath.front() == '\\') jarPath.erase(0, 1);

  std::string_view className = packageName;
  if (className.size() >= 6 && className.substr(className.size() - 6) == ".class")
    className.remove_suffix(6);
  std::string packagePath = core::JoinPath(splitAll(className, '.'));
  std::string javaFileName = core::BaseName(packagePath) + ".java";
  // A nested class lives in the file of its outer class.
  size_t dollar = javaFileName.find('$');
  if (dollar != std::string::npos && dollar > 0)
    javaFileName = javaFileName.substr(0, dollar) + ".java";

  if (!buildTool_) return Error::New("no build tool to find the source of " + packageName);
  auto location = buildTool_->GetSourceFileLocation(packagePath, jarPath, javaFileName);
  if (!location.ok()) return location.error();

  // A path with a literal "%" that is no escape stays as it is.
  auto decoded = core::PathUnescape(*location);
  std::string answer = decoded.ok() ? std::move(decoded).value() : *location;
  sourceFile out;
  out.uri = hasPrefix(answer, "file://") ? answer : core::FileURI(answer);
  auto path = core::PathFromFileURI(out.uri);
  if (path.ok()) {
    out.package = packageOf(*path);
  } else {
    log_.v(4).info("unable to get package name", "err", path.error());
  }
  return out;
}

std::string incidentConverter::packageOf(const std::string& path) {
  auto it = packageByPath_.find(path);
  if (it != packageByPath_.end()) return it->second;
  ++packageReads_;
  auto pkg = readPackage(path);
  if (!pkg.ok()) log_.v(4).info("unable to get package name", "err", pkg.error());
  std::string value = pkg.ok() ? std::move(pkg).value() : std::string();
  packageByPath_.emplace(path, value);
  return value;
}

namespace {

core::Result<Incidents> convertAll(const Symbols& symbols, incidentConverter& conv,
                                   bool modulesOnly) {
  Incidents out;
  out.reserve(symbols.size());
  for (const auto& s : symbols) {
    if (modulesOnly && s.kind != protocol::symbol_kind::Module) continue;
    auto inc = conv.convert(s);
    if (!inc.ok()) return inc.error();
    out.push_back(std::move(inc).value());
  }
  return out;
}

}  // namespace

core::Result<Incidents> filterTypesInheritance(const Symbols& symbols, incidentConverter& conv) {
  return convertAll(symbols, conv, false);
}
core::Result<Incidents> filterMethodSymbols(const Symbols& symbols, incidentConverter& conv) {
  return convertAll(symbols, conv, false);
}
core::Result<Incidents> filterModulesImports(const Symbols& symbols, incidentConverter& conv) {
  return convertAll(symbols, conv, true);
}
core::Result<Incidents> filterVariableDeclaration(const Symbols& symbols, incidentConverter& conv) {
  return convertAll(symbols, conv, false);
}
core::Result<Incidents> filterDefault(const Symbols& symbols, incidentConverter& conv) {
  return convertAll(symbols, conv, false);
}

namespace {

// Past this many symbols the incidents are built on several threads.
constexpr size_t kParallelSymbols = 20000;
constexpr unsigned kMaxConvertThreads = 4;

}  // namespace

core::Result<Incidents> ConvertSymbols(Symbols&& symbols, incidentConverter& conv,
                                       int locationType) {
  Symbols owned = std::move(symbols);
  const bool modulesOnly = filterForLocation(locationType) == filterModulesImports;
  const unsigned threads = std::min(kMaxConvertThreads, std::thread::hardware_concurrency());
  if (owned.size() < kParallelSymbols || threads < 2) {
    Incidents out;
    out.reserve(owned.size());
    for (auto& s : owned) {
      if (modulesOnly && s.kind != protocol::symbol_kind::Module) continue;
      auto inc = conv.convert(s);
      if (!inc.ok()) return inc.error();
      out.push_back(std::move(inc).value());
      s = protocol::WorkspaceSymbol();
    }
    return out;
  }

  // Every location first, in order and on this thread: each file is read once, and the first
  // symbol that cannot be resolved fails the query as it does one by one.
  const size_t per = (owned.size() + threads - 1) / threads;
  std::vector<size_t> first(threads + 1, 0);  // where each slice's incidents start in out
  for (size_t i = 0; i < owned.size(); ++i) {
    const auto& s = owned[i];
    if (modulesOnly && s.kind != protocol::symbol_kind::Module) continue;
    auto src = conv.getURI(incidentConverter::locationURI(s));
    if (!src.ok()) return src.error();
    ++first[i / per + 1];
  }
  for (unsigned t = 0; t < threads; ++t) first[t + 1] += first[t];
  // Then each thread builds the incidents of one slice in place, releasing its symbols.
  Incidents out(first[threads]);
  std::vector<core::Error> failures(threads);
  auto work = [&](unsigned t) {
    try {
      size_t at = first[t];
      size_t from = std::min(owned.size(), t * per), to = std::min(owned.size(), from + per);
      for (size_t i = from; i < to; ++i) {
        auto& s = owned[i];
        if (modulesOnly && s.kind != protocol::symbol_kind::Module) continue;
        const sourceFile* src = conv.resolved(incidentConverter::locationURI(s));
        if (!src) {  // resolved above; only a broken invariant gets here
          failures[t] = Error::New("no resolved location for a symbol");
          return;
        }
        out[at++] = incidentConverter::build(s, *src);
        s = protocol::WorkspaceSymbol();
      }
    } catch (const std::exception& e) {
      failures[t] = Error::New(std::string("converting symbols: ") + e.what());
    }
  };
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, t);
    work(0);
  }
  for (const auto& f : failures)
    if (f) return f;
  return out;
}

symbolFilter filterForLocation(int locationType) {
  switch (locationType) {
    case 1:
    case 5:
      return filterTypesInheritance;
    case 2:
    case 7:
      return filterMethodSymbols;
    case 8:
      return filterModulesImports;
    case 9:
      return filterVariableDeclaration;
    default:
      return filterDefault;
  }
}

}  // namespace jprov::java
