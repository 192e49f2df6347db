// Locations and workspace symbols: what "workspace/executeCommand" answers with for a rule
// query, and the command's params.
// Thread rules: plain values; the functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace jprov::lsp::protocol {

// Zero-based.
struct Position {
  uint32_t line = 0;
  uint32_t character = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct Range {
  Position start;
  Position end;
  friend bool operator==(const Range&, const Range&) = default;
};

struct Location {
  std::string uri;
  Range range;
  friend bool operator==(const Location&, const Location&) = default;
};

// A symbol location whose range the server resolves later: only "uri".
struct PLocationMsgWorkspaceSymbol {
  std::string uri;
  friend bool operator==(const PLocationMsgWorkspaceSymbol&,
                         const PLocationMsgWorkspaceSymbol&) = default;
};

// 1 File ... 26 TypeParameter.
using SymbolKind = uint32_t;
namespace symbol_kind {
inline constexpr SymbolKind kFile = 1, kModule = 2, kNamespace = 3, kPackage = 4, kClass = 5, kMethod = 6,
                            kProperty = 7, kField = 8, kConstructor = 9, kEnum = 10, kInterface = 11,
                            kFunction = 12, kVariable = 13, kConstant = 14, kString = 15, kNumber = 16,
                            kBoolean = 17, kArray = 18, kObject = 19, kKey = 20, kNull = 21,
                            kEnumMember = 22, kStruct = 23, kEvent = 24, kOperator = 25,
                            kTypeParameter = 26;
}
using SymbolTag = uint32_t;

// "location": nothing (absent or null), a Location, or the uri-only form. Decoding tries
// Location first, so a bare {"uri":..} object becomes a Location with an all-zero range.
using WorkspaceSymbolLocation =
    std::variant<std::monostate, Location, PLocationMsgWorkspaceSymbol>;

struct WorkspaceSymbol {
  WorkspaceSymbolLocation location;
  nlohmann::json data;  // null: none
  std::string name;
  SymbolKind kind = 0;
  std::vector<SymbolTag> tags;
  std::string container_name;
};

struct ExecuteCommandParams {
  std::string command;
  std::vector<nlohmann::json> arguments;  // left out when empty
};

// Decoding (found by argument-dependent lookup from jsonrpc2's Await and Unmarshal).
core::Error FromJSON(const nlohmann::json& j, ExecuteCommandParams& out);
core::Error Unmarshal(std::string_view text, WorkspaceSymbol& out);
// A list decodes element by element, never holding a tree of the whole text; a JSON null
// gives an empty list.
core::Error Unmarshal(std::string_view text, std::vector<WorkspaceSymbol>& out);
// The same for validated text (a decoded message's result), not checked again.
core::Error UnmarshalValidated(std::string_view validated, std::vector<WorkspaceSymbol>& out);
core::Error Unmarshal(std::string_view text, ExecuteCommandParams& out);

// Encoding, with the members in wire order.
void to_json(nlohmann::ordered_json& j, const Position& v);
void to_json(nlohmann::ordered_json& j, const Range& v);
void to_json(nlohmann::ordered_json& j, const Location& v);
void to_json(nlohmann::ordered_json& j, const PLocationMsgWorkspaceSymbol& v);
// Throws (caught by jsonrpc2::Marshal) for a location that holds no valid alternative.
void to_json(nlohmann::ordered_json& j, const WorkspaceSymbol& v);
void to_json(nlohmann::ordered_json& j, const ExecuteCommandParams& v);

}  // namespace jprov::lsp::protocol
