// The trust store for Maven and the language server: the JDK's CA store ("cacerts") copied to
// "truststore.jks" with every certificate of a user's PEM bundle imported by the JDK's keytool
// under the aliases "trelvane-ca-0", "trelvane-ca-1", ...
//
// Store password: the environment variable TRELVANE_TRUSTSTORE_PASSWORD, default "changeit"
// (the JDK's default password of its cacerts store). The copied store keeps the JDK's password,
// so the setting must equal the password of the JDK's store. It goes to keytool and, through
// MavenTrustStoreArgs, to Maven and the language server; it is never logged.
//
// Thread rules: all functions are safe from any thread (they share only the file system).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/log.h"

namespace jprov::bldtool {

inline constexpr const char* kTrustStorePasswordEnv = "TRELVANE_TRUSTSTORE_PASSWORD";
inline constexpr const char* kDefaultTrustStorePassword = "changeit";

// The store password setting (see above).
std::string TrustStorePassword();

// "-Djavax.net.ssl.trustStore=<path>", "-Djavax.net.ssl.trustStorePassword=<password>".
std::vector<std::string> MavenTrustStoreArgs(const std::string& trust_store_path);

// Builds <destDir>/truststore.jks and returns its path. Errors: "failed reading CA certificate
// bundle %s: %w", those of defaultCacertsPath, "failed creating truststore directory %s: %w",
// "failed copying JDK cacerts from %s: %w", "invalid certificate in CA bundle %s: %w",
// "malformed certificate block in CA bundle %s", "no PEM certificates found in CA bundle %s",
// and those of importCert. A partly built store may remain.
core::Result<std::string> BuildTrustStore(const std::string& ca_bundle_path,
                                          const std::string& dest_dir, const core::Logger& log);

// Imports one PEM certificate as "trelvane-ca-<index>" through a temporary file
// "trelvane-ca-*.pem", removed on every path. Errors: "failed creating temp cert file: %w",
// "failed writing temp cert file: %w", "keytool failed importing CA %q into truststore: %w,
// output: %s".
core::Error ImportCert(const std::string& trust_store_path, std::string_view pem, int index,
                       const core::Logger& log);

// <java home>/lib/security/cacerts, which must exist: "JDK cacerts not found at %s: %w".
core::Result<std::string> DefaultCacertsPath();
// JAVA_HOME, else the java.home that the java launcher on PATH reports. Errors: "JAVA_HOME is
// not set and java was not found on PATH: %w", "failed to determine java.home from %s: %w",
// "could not determine java.home from %s".
core::Result<std::string> JavaHomeDir();
// <java home>/bin/keytool when that file exists, else "keytool" (looked up on PATH).
std::string KeytoolPath();

// One PEM block: its type ("CERTIFICATE", "PRIVATE KEY", ...) and decoded bytes.
struct PemBlock {
  std::string type;
  std::string bytes;
};
// The next PEM block of data (OpenSSL's reader), skipping text around blocks; *rest is what
// follows it. nullopt when there is no further block or the next one does not decode (*rest
// is then data, so a broken block is still visible to the caller).
std::optional<PemBlock> DecodePem(std::string_view data, std::string_view* rest);
// The block written back as PEM text (64 base64 characters a line, no headers).
std::string EncodePem(const PemBlock& block);

}  // namespace jprov::bldtool
