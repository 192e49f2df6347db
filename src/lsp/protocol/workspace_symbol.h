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
struct PLocationMsg_workspace_symbol {
  std::string uri;
  friend bool operator==(const PLocationMsg_workspace_symbol&,
                         const PLocationMsg_workspace_symbol&) = default;
};

// 1 File ... 26 TypeParameter.
using SymbolKind = uint32_t;
namespace symbol_kind {
inline constexpr SymbolKind File = 1, Module = 2, Namespace = 3, Package = 4, Class = 5, Method = 6,
                            Property = 7, Field = 8, Constructor = 9, Enum = 10, Interface = 11,
                            Function = 12, Variable = 13, Constant = 14, String = 15, Number = 16,
                            Boolean = 17, Array = 18, Object = 19, Key = 20, Null = 21,
                            EnumMember = 22, Struct = 23, Event = 24, Operator = 25,
                            TypeParameter = 26;
}
using SymbolTag = uint32_t;

// "location": nothing (absent or null), a Location, or the uri-only form. Decoding tries
// Location first, so a bare {"uri":..} object becomes a Location with an all-zero range.
using WorkspaceSymbolLocation =
    std::variant<std::monostate, Location, PLocationMsg_workspace_symbol>;

struct WorkspaceSymbol {
  WorkspaceSymbolLocation location;
  nlohmann::json data;  // null: none
  std::string name;
  SymbolKind kind = 0;
  std::vector<SymbolTag> tags;
  std::string containerName;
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
core::Error Unmarshal(std::string_view text, ExecuteCommandParams& out);

// Encoding, with the members in wire order.
void to_json(nlohmann::ordered_json& j, const Position& v);
void to_json(nlohmann::ordered_json& j, const Range& v);
void to_json(nlohmann::ordered_json& j, const Location& v);
void to_json(nlohmann::ordered_json& j, const PLocationMsg_workspace_symbol& v);
// Throws (caught by jsonrpc2::Marshal) for a location that holds no valid alternative.
void to_json(nlohmann::ordered_json& j, const WorkspaceSymbol& v);
void to_json(nlohmann::ordered_json& j, const ExecuteCommandParams& v);

}  // namespace jprov::lsp::protocol
