// The initialisation handshake: "initialize" params and result, "initialized" params.
// Only the members this system sends or reads exist here.
// Thread rules: plain values; the functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace jprov::lsp::protocol {

struct WindowClientCapabilities {
  bool work_done_progress = false;  // left out when false
};

// Only "window" is written.
struct ClientCapabilities {
  WindowClientCapabilities window;
};

// Written as {"processId":0,"rootUri":..,"capabilities":..,["initializationOptions":..,]
// "extendedClientCapabilities":..}: no "clientInfo", "locale", "rootPath", "trace",
// "workDoneToken" or "workspaceFolders".
struct InitializeParams {
  int32_t process_id = 0;  // always written, as a number
  std::string root_uri;    // always written
  ClientCapabilities capabilities;
  nlohmann::json initialization_options;  // null: left out
  // A JDT Language Server extension beside "capabilities"; always written.
  nlohmann::json extended_client_capabilities = nlohmann::json::object();
};

struct InitializedParams {};  // {}

struct ServerInfo {
  std::string name;
  std::string version;
};

// The server's capabilities as received. Decoding checks each standard member against the
// kinds of its alternatives (a bool or an options object, ...); the contents of option objects
// are not looked at, since nothing in this system uses them.
struct ServerCapabilities {
  nlohmann::json raw;  // null: absent
};

struct InitializeResult {
  ServerCapabilities capabilities;
  std::optional<ServerInfo> server_info;
};

core::Error FromJSON(const nlohmann::json& j, ServerCapabilities& out);
core::Error FromJSON(const nlohmann::json& j, InitializeResult& out);
core::Error Unmarshal(std::string_view text, InitializeResult& out);
core::Error FromJSON(const nlohmann::json& j, InitializeParams& out);
core::Error Unmarshal(std::string_view text, InitializeParams& out);

void to_json(nlohmann::ordered_json& j, const ClientCapabilities& v);
void to_json(nlohmann::ordered_json& j, const InitializeParams& v);
void to_json(nlohmann::ordered_json& j, const InitializedParams& v);
void to_json(nlohmann::ordered_json& j, const InitializeResult& v);

}  // namespace jprov::lsp::protocol
