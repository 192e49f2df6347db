// The bearer-token check in front of every call of a TLS server that has a JWT secret.
// Thread rules: Process runs on gRPC's threads concurrently; it shares only the read-only
// secret and the logger.
#pragma once

#include <grpcpp/security/auth_metadata_processor.h>

#include <string>

#include "core/error.h"
#include "core/log.h"

namespace jprov::provider {

// Claims read after verification; absent ones are nullopt.
struct TokenClaims {
  std::string audience_json = "null";  // a JSON list, or null
  std::string issuer;
  std::string subject;
  std::string name = "<nil>";
};

// Verifies a compact JWT signed with HS256/384/512 and the secret's bytes; "exp" and "nbf"
// are honoured without leeway when present. The error text says what failed.
core::Result<TokenClaims> VerifyToken(const std::string& token, const std::string& secret);

// The check itself: one "authorization" value, an optional "Bearer " prefix, a valid token.
// Failures end the call with status UNKNOWN and the text; the token never reaches a log line.
class AuthUnaryInterceptor final : public grpc::AuthMetadataProcessor {
 public:
  AuthUnaryInterceptor(std::string secret, core::Logger log)
      : secret_(std::move(secret)), log_(std::move(log)) {}
  bool IsBlocking() const override { return false; }
  grpc::Status Process(const InputMetadata& md, grpc::AuthContext* ctx, OutputMetadata* consumed,
                       OutputMetadata* response) override;

 private:
  std::string secret_;
  core::Logger log_;
};

}  // namespace jprov::provider
