// What the command line asks for, after parsing. Plain records; no thread rules.
#pragma once

#include <string>
#include <vector>

namespace jprov::client {

// How to reach a provider.
struct ConnectOptions {
  std::string address;          // "HOST:PORT" or "unix:PATH"; empty: start a provider of our own
  bool tls = false;             // TLS with the system's roots (implied by tls_ca)
  std::string tls_ca;           // PEM file of the authorities that sign the provider's certificate
  std::string tls_server_name;  // name the certificate is checked against, when not the host
  std::string token;            // bearer token (needs TLS)
  std::string provider_log;     // where our own provider's log goes; empty: discarded at the end
  int provider_log_level = 5;
  int connect_timeout_s = 20;
  bool quiet = false;  // no status lines on standard error
};

enum class OutputFormat { kText, kJson, kYaml };

struct AnalyzeOptions {
  std::string project;
  std::vector<std::string> conditions;  // YAML texts from --condition
  std::string rules_file;
  std::string mode = "full";
  std::vector<std::string> settings;  // KEY=VALUE
  OutputFormat output = OutputFormat::kText;
  int context_lines = 2;  // lines shown around an incident in text output
};

struct DepsOptions {
  std::string project;
  bool tree = false;
  std::string mode = "source-only";
  std::vector<std::string> settings;
  OutputFormat output = OutputFormat::kText;
};

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitCallFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

}  // namespace jprov::client
