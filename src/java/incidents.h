// Incidents from the symbols of a rule query: the source-file URI of each symbol (a class inside
// a dependency archive, "trelvane-jdt" URI, is resolved to the file of its sources archive), the
// package read from that file, the symbol-kind names, and the five result filters.
// Thread rules: an incidentConverter belongs to one rule query and is used by one thread; the
// free functions keep no state and are safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "lsp/protocol/workspace_symbol.h"
#include "records/records.h"

namespace jprov::bldtool {
class BuildTool;
}

namespace jprov::java {

// The member name of the LSP symbol-kind enumeration ("Class" for 5); "" outside 1..26.
std::string_view SymbolKindToString(lsp::protocol::SymbolKind kind);

// The package of a Java source file: the first line that contains "package", contains neither
// "//" nor "/*" and does not begin with "*" once trimmed, with every "package " and every ";"
// removed (nothing else trimmed). "" without such a line; a line of 64 KiB or more ends the
// reading. Only the file's opening fails ("open <path>: <reason>").
core::Result<std::string> ReadPackage(const std::string& path);

// What getURI finds for a symbol's location URI.
struct SourceFile {
  std::string package;  // "" when the file names no package or cannot be read
  std::string uri;      // the source file's URI ("file", or "http(s)" as given)
};

// Converts the symbols of one query. Each location URI is resolved once and each file's package
// read once, however many symbols point there.
class IncidentConverter {
 public:
  // buildTool may be null (then a "trelvane-jdt" URI fails); it must outlive the converter.
  // ctx bounds the work a dependency's source may need (decompiling, unpacking).
  IncidentConverter(bldtool::BuildTool* build_tool, core::Logger log,
                    core::Context ctx = core::Context::Background())
      : build_tool_(build_tool), log_(std::move(log)), ctx_(std::move(ctx)) {}

  core::Result<provider::IncidentContext> Convert(const lsp::protocol::WorkspaceSymbol& symbol);
  // The location URI of a symbol ("" when it has none).
  static const std::string& LocationUri(const lsp::protocol::WorkspaceSymbol& symbol);
  // The incident of a symbol whose location URI getURI has already resolved to src. Keeps no
  // state: safe from several threads at once.
  static provider::IncidentContext Build(const lsp::protocol::WorkspaceSymbol& symbol,
                                         const SourceFile& src);
  // The same incident as views into symbol and src (out's storage is reused).
  static void BuildView(const lsp::protocol::WorkspaceSymbol& symbol, const SourceFile& src,
                        provider::IncidentView& out);
  // What getURI resolved locationURI to earlier; null when it did not. Reads only: safe from
  // several threads while nothing calls getURI or convert.
  const SourceFile* Resolved(const std::string& location_uri) const;
  // Errors: URL parse errors, "url.Parse: %w", "unknown scheme", "unable to get trelvane-jdt
  // source range query parameter", and those of the build tool's GetSourceFileLocation.
  core::Result<SourceFile> GetUri(const std::string& location_uri);
  // GetUri without the copy: the resolved location, kept as long as the converter (moving the
  // converter keeps it where it is).
  core::Result<const SourceFile*> Find(const std::string& location_uri);

  // Files whose package was read (for tests of the once-per-query rule).
  int PackageReads() const { return package_reads_; }

 private:
  core::Result<SourceFile> Resolve(const std::string& location_uri);
  core::Result<SourceFile> ResolveDependency(const std::string& location_uri);
  std::string PackageOf(const std::string& path);

  bldtool::BuildTool* build_tool_;
  core::Logger log_;
  core::Context ctx_;
  std::unordered_map<std::string, SourceFile> by_uri_;
  std::unordered_map<std::string, std::string> package_by_path_;
  int package_reads_ = 0;
};

// The result filters: each converts the symbols in order; the first conversion error fails the
// whole list. filterModulesImports keeps only symbols of kind Module; the others keep all.
using Incidents = std::vector<provider::IncidentContext>;
using Symbols = std::vector<lsp::protocol::WorkspaceSymbol>;
core::Result<Incidents> FilterTypesInheritance(const Symbols& symbols, IncidentConverter& conv);
core::Result<Incidents> FilterMethodSymbols(const Symbols& symbols, IncidentConverter& conv);
core::Result<Incidents> FilterModulesImports(const Symbols& symbols, IncidentConverter& conv);
core::Result<Incidents> FilterVariableDeclaration(const Symbols& symbols, IncidentConverter& conv);
core::Result<Incidents> FilterDefault(const Symbols& symbols, IncidentConverter& conv);

// The filter of a location-kind number: 1, 5 inheritance; 2, 7 methods; 8 imports; 9 variable
// declarations; any other the default.
using SymbolFilter = core::Result<Incidents> (*)(const Symbols&, IncidentConverter&);
SymbolFilter FilterForLocation(int location_type);

// What filterForLocation(locationType) gives, for symbols the caller no longer needs: each one
// is released as soon as it is converted, so that a large answer is not held twice. Many
// symbols are converted on several threads, once every location has been resolved in order.
core::Result<Incidents> ConvertSymbols(Symbols&& symbols, IncidentConverter& conv,
                                       int location_type);

// ConvertSymbols with the incidents built later, one at a time, as they are taken: every
// location is resolved now and in order (the same errors), and the symbols kept until then.
core::Result<std::shared_ptr<provider::IncidentSource>> DeferSymbols(Symbols&& symbols,
                                                                    IncidentConverter&& conv,
                                                                    int location_type);

}  // namespace jprov::java
