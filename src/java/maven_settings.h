// The Maven global settings file that carries the engine's local repository and proxies to
// every Maven run (inside and outside the language server): <home>/.analyze/globalSettings.xml,
// updated in place (children of other kinds stay), owner-only because it may hold a proxy
// password. redactProxyURL hides proxy credentials in log lines.
// Thread rules: pure functions, except BuildSettingsFile, whose read-modify-write of the shared
// file is not locked (the last complete write wins; a write never leaves a torn file).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "records/records.h"

namespace jprov::java {

struct MavenProxyEntry {      // child elements in this order, each left out when empty
  std::string id;             // "id": "<protocol>-proxy-<n>"
  std::string active;         // "active"
  std::string protocol;       // "protocol": "http" or "https"
  std::string host;           // "host", without port
  std::string port;           // "port"; default 443 for https URLs, else 80
  std::string username;       // "username"
  std::string password;       // "password", only when the URL gives one
  std::string non_proxy_hosts;  // "nonProxyHosts": the NoProxy entries joined with "|"
};

// Any other child element of "settings": its name and inner XML (attributes are not kept).
struct MavenExtraEntry {
  std::string name;
  std::string inner_xml;
};

struct MavenSettings {                                  // root element "settings"
  std::string xmlns;                                    // attribute "xmlns"
  std::string xmlns_xsi;                                 // attribute "xmlns:xsi"
  std::string xsi_schema_location;                        // attribute "xsi:schemaLocation"
  std::string local_repository;                          // "localRepository"
  std::optional<std::vector<MavenProxyEntry>> proxies;  // "proxies" of "proxy" elements
  std::vector<MavenExtraEntry> extra;                   // everything else, in file order
};

inline constexpr const char* kMavenSettingsNamespace = "http://maven.apache.org/SETTINGS/1.0.0";
inline constexpr const char* kXmlSchemaInstanceNamespace =
    "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr const char* kMavenSettingsSchemaLocation =
    "http://maven.apache.org/SETTINGS/1.0.0 https://maven.apache.org/xsd/settings-1.0.0.xsd";

// The user's home directory ($HOME). Error: "$HOME is not defined".
core::Result<std::string> UserHomeDir();

// Writes <homeDir>/.analyze/globalSettings.xml (homeDir empty: UserHomeDir()) and returns its
// path. A non-empty localRepoPath replaces localRepository; a proxy replaces the proxies (none
// usable: removed). A missing or malformed file starts from an empty record. The file is
// replaced whole and is rw------- whatever it was before.
core::Result<std::string> BuildSettingsFile(const std::string& local_repo_path,
                                            const std::optional<provider::Proxy>& proxy,
                                            const std::string& home_dir = "");

// Errors: not well-formed XML, or a root element other than "settings".
core::Result<MavenSettings> ParseMavenSettings(std::string_view data);
// "http" first (number 1), then "https" (the next number); both with the same NoProxy.
std::vector<MavenProxyEntry> BuildMavenProxyEntries(const std::optional<provider::Proxy>& proxy);
// nullopt when the URL does not parse or has no host.
std::optional<MavenProxyEntry> BuildMavenProxyEntryStruct(std::string_view proxy_url,
                                                          std::string_view protocol, int number,
                                                          std::string_view no_proxy);
// The file's text: declaration line, the element indented by two blanks, final line feed. The
// three attributes are set (xmlns kept when it already holds a value).
core::Result<std::string> MarshalMavenSettings(MavenSettings settings);
// "" for "", "[invalid URL]" when it does not parse, the user information replaced by the user
// "[REDACTED]" (no password), else the URL in standard form.
std::string RedactProxyUrl(std::string_view proxy_url);

}  // namespace jprov::java
