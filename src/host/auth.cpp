/*
 * Checks the bearer token that comes with a gRPC call. Process takes the authorization value from
 * the metadata, strips the prefix and hands the rest to VerifyToken, which splits it into three
 * segments, decodes header and claims, has libjwt check the signature and then tests the dates.
 * Claims are copied out after all of that has passed, and Process logs them. A failure returns at
 * once with a text that becomes the status message.
 */
#include "host/auth.h"

#include <jwt.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/format.h"

namespace jprov::provider {

namespace {

// Base64url without padding (padding tolerated), as compact JWTs carry it.
bool B64urlDecode(const std::string& in, std::string& out) {
  out.clear();
  unsigned val = 0;
  int bits = 0;
  for (char c : in) {
    int d;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '-') d = 62;
    else if (c == '_') d = 63;
    else if (c == '=') break;
    else return false;
    // Six bits come in per character and a byte goes out once eight are held. "TQ" gives 19 and
    // 16, together 0x4D0, so 0x4D is written and the four bits left over are dropped.
    val = (val << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
    }
  }
  return true;
}

core::Error Malformed(const std::string& why) {
  return core::Error::New("token is malformed: " + why);
}

// A claim as "%v" writes it.
std::string ClaimText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return core::FormatFloat(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "<nil>";
  return v.dump();
}

// A numeric date claim; non-numbers are an error.
bool NumericDate(const nlohmann::json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

}  // namespace

core::Result<TokenClaims> VerifyToken(const std::string& token, const std::string& secret) {
  size_t d1 = token.find('.');
  // Without a first dot, d2 copies npos; searching from npos + 1 would wrap round to 0. Exactly
  // two dots pass, so "a.b" and "a.b.c.d" are both refused.
  size_t d2 = d1 == std::string::npos ? d1 : token.find('.', d1 + 1);
  if (d1 == std::string::npos || d2 == std::string::npos || token.find('.', d2 + 1) != std::string::npos)
    return Malformed("token contains an invalid number of segments");
  std::string header_raw, payload_raw;
  if (!B64urlDecode(token.substr(0, d1), header_raw))
    return Malformed("could not base64 decode header");
  if (!B64urlDecode(token.substr(d1 + 1, d2 - d1 - 1), payload_raw))
    return Malformed("could not base64 decode claim");
  // With exceptions switched off, bad JSON yields a discarded value, which the is_object test
  // refuses along with arrays and scalars.
  nlohmann::json header = nlohmann::json::parse(header_raw, nullptr, false);
  if (!header.is_object()) return Malformed("could not JSON decode header");
  nlohmann::json claims = nlohmann::json::parse(payload_raw, nullptr, false);
  if (!claims.is_object()) return Malformed("could not JSON decode claim");

  std::string alg = header.contains("alg") && header["alg"].is_string() ? header["alg"].get<std::string>() : "";
  if (alg != "HS256" && alg != "HS384" && alg != "HS512")
    return core::Error::New("token is unverifiable: signing method " + (alg.empty() ? std::string("(none)") : alg) +
                            " is invalid");

  // The signature: libjwt checks the HMAC of the first two segments with the secret's bytes.
  jwt_t* jwt = nullptr;
  int rc = jwt_decode(&jwt, token.c_str(), reinterpret_cast<const unsigned char*>(secret.data()),
                      static_cast<int>(secret.size()));
  if (rc != 0 || !jwt) {
    if (jwt) jwt_free(jwt);
    return core::Error::New("token signature is invalid: signature is invalid");
  }
  // The algorithm as libjwt read it is tested too, so acceptance does not rest on the header parse
  // above alone. It must be read before jwt_free ends the handle.
  jwt_alg_t used = jwt_get_alg(jwt);
  jwt_free(jwt);
  if (used != JWT_ALG_HS256 && used != JWT_ALG_HS384 && used != JWT_ALG_HS512)
    return core::Error::New("token is unverifiable: signing method " + alg + " is invalid");

  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  double t = 0;
  if (claims.contains("exp")) {
    if (!NumericDate(claims["exp"], t)) return Malformed("could not JSON decode claim");
    // The bounds are half open: a token is expired at the very second of "exp" and already valid
    // at that of "nbf".
    if (now >= t) return core::Error::New("token has invalid claims: token is expired");
  }
  if (claims.contains("nbf")) {
    if (!NumericDate(claims["nbf"], t)) return Malformed("could not JSON decode claim");
    if (now < t) return core::Error::New("token has invalid claims: token is not valid yet");
  }

  TokenClaims out;
  if (claims.contains("aud")) {
    const auto& aud = claims["aud"];
    // A single audience "a" is logged in list form as ["a"]. Any other type than string or list
    // leaves the default "null".
    if (aud.is_string()) out.audience_json = nlohmann::json::array({aud}).dump();
    else if (aud.is_array()) out.audience_json = aud.dump();
  }
  if (claims.contains("iss") && claims["iss"].is_string()) out.issuer = claims["iss"].get<std::string>();
  if (claims.contains("sub") && claims["sub"].is_string()) out.subject = claims["sub"].get<std::string>();
  if (claims.contains("name")) out.name = ClaimText(claims["name"]);
  return out;
}

grpc::Status AuthUnaryInterceptor::Process(const InputMetadata& md, grpc::AuthContext*,
                                           OutputMetadata*, OutputMetadata*) {
  auto fail = [](const std::string& text) { return grpc::Status(grpc::StatusCode::UNKNOWN, text); };
  auto range = md.equal_range("authorization");
  size_t n = static_cast<size_t>(std::distance(range.first, range.second));
  if (n != 1) return fail("unauthorized");
  // A gRPC string_ref need not end in a zero byte, so the copy uses its length.
  std::string token(range.first->second.data(), range.first->second.size());
  // The prefix is case-sensitive. "Bearer " alone leaves an empty token, which VerifyToken refuses
  // for its missing dots.
  if (token.size() > 6 && token.compare(0, 7, "Bearer ") == 0) token.erase(0, 7);
  auto claims = VerifyToken(token, secret_);
  if (!claims) return fail(claims.Error().Message());
  log_.Info("user making request", "audience", core::LogValue::Json(claims->audience_json), "issuer",
            claims->issuer, "subject", claims->subject, "name", claims->name);
  return grpc::Status::OK;
}

}  // namespace jprov::provider
