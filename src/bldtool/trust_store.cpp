#include "bldtool/trust_store.h"

#include <fcntl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/env.h"
#include "core/format.h"
#include "core/fs.h"
#include "core/process.h"

namespace jprov::bldtool {
namespace {

constexpr std::string_view kPemStart = "\n-----BEGIN ";
constexpr std::string_view kPemEnd = "\n-----END ";
constexpr std::string_view kPemEndOfLine = "-----";

// The line up to the next line feed with trailing blanks, tabs and carriage returns cut, and
// what follows the line feed.
std::string_view getLine(std::string_view data, std::string_view* rest) {
  size_t at = data.find('\n');
  std::string_view line = data;
  if (at == std::string_view::npos) {
    *rest = data.substr(data.size());
  } else {
    line = data.substr(0, at);
    *rest = data.substr(at + 1);
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
    line.remove_suffix(1);
  return line;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; blanks, tabs, carriage returns and line feeds are ignored.
std::optional<std::string> base64Decode(std::string_view in) {
  std::string clean;
  clean.reserve(in.size());
  for (char c : in)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') clean += c;
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        if (!last || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    unsigned n =
        (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

std::string base64Encode(std::string_view in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    unsigned n = (unsigned(uint8_t(in[i])) << 16) | (unsigned(uint8_t(in[i + 1])) << 8) |
                 unsigned(uint8_t(in[i + 2]));
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i < in.size()) {
    unsigned n = unsigned(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) n |= unsigned(uint8_t(in[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

core::Error statPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return core::PathError("stat", path, errno);
  return core::Error();
}

core::Error wrapf(std::string text, const core::Error& cause) {
  return core::Error::WithText(std::move(text) + cause.message(), cause);
}

// Removes a temporary file when it goes out of scope.
struct removeOnExit {
  std::string path;
  ~removeOnExit() { ::unlink(path.c_str()); }
};

}  // namespace

std::string TrustStorePassword() {
  auto v = core::LookupEnv(TrustStorePasswordEnv);
  return v && !v->empty() ? *v : std::string(DefaultTrustStorePassword);
}

std::vector<std::string> MavenTrustStoreArgs(const std::string& trustStorePath) {
  return {"-Djavax.net.ssl.trustStore=" + trustStorePath,
          "-Djavax.net.ssl.trustStorePassword=" + TrustStorePassword()};
}

std::optional<pemBlock> decodePEM(std::string_view data, std::string_view* rest) {
  std::string_view r = data;
  for (;;) {
    if (r.substr(0, kPemStart.size() - 1) == kPemStart.substr(1)) {
      r.remove_prefix(kPemStart.size() - 1);
    } else if (size_t at = r.find(kPemStart); at != std::string_view::npos) {
      r.remove_prefix(at + kPemStart.size());
    } else {
      *rest = data;
      return std::nullopt;
    }
    std::string_view typeLine = getLine(r, &r);
    if (typeLine.size() < kPemEndOfLine.size() ||
        typeLine.substr(typeLine.size() - kPemEndOfLine.size()) != kPemEndOfLine)
      continue;
    typeLine.remove_suffix(kPemEndOfLine.size());

    // Headers ("Key: value" lines) up to the first line without a colon.
    bool headers = false;
    bool ranOut = false;
    for (;;) {
      if (r.empty()) {
        ranOut = true;
        break;
      }
      std::string_view next;
      std::string_view line = getLine(r, &next);
      if (line.find(':') == std::string_view::npos) break;
      headers = true;
      r = next;
    }
    if (ranOut) {
      *rest = data;
      return std::nullopt;
    }
    size_t endIndex, endTrailerIndex;
    if (!headers && r.substr(0, kPemEnd.size() - 1) == kPemEnd.substr(1)) {
      endIndex = 0;
      endTrailerIndex = kPemEnd.size() - 1;
    } else {
      endIndex = r.find(kPemEnd);
      if (endIndex == std::string_view::npos) continue;
      endTrailerIndex = endIndex + kPemEnd.size();
    }
    std::string_view endTrailer = r.substr(endTrailerIndex);
    size_t endTrailerLen = typeLine.size() + kPemEndOfLine.size();
    if (endTrailer.size() < endTrailerLen) continue;
    std::string_view restOfEndLine = endTrailer.substr(endTrailerLen);
    endTrailer = endTrailer.substr(0, endTrailerLen);
    if (endTrailer.substr(0, typeLine.size()) != typeLine ||
        endTrailer.substr(typeLine.size()) != kPemEndOfLine)
      continue;
    std::string_view ignored;
    if (!getLine(restOfEndLine, &ignored).empty()) continue;
    auto bytes = base64Decode(r.substr(0, endIndex));
    if (!bytes) continue;
    getLine(r.substr(endIndex + kPemEnd.size() - 1), rest);
    return pemBlock{std::string(typeLine), std::move(*bytes)};
  }
}

std::string encodePEM(const pemBlock& block) {
  std::string b64 = base64Encode(block.bytes);
  std::string out = "-----BEGIN " + block.type + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END " + block.type + "-----\n";
  return out;
}

core::Result<std::string> javaHomeDir() {
  std::string home = core::Getenv("JAVA_HOME");
  if (!home.empty()) return home;
  auto java = core::LookPath("java");
  if (!java.ok())
    return wrapf("JAVA_HOME is not set and java was not found on PATH: ", java.error());
  core::Command cmd(java.value(), {"-XshowSettings:properties", "-version"});
  auto res = cmd.combinedOutput();
  if (!res.ok())
    return wrapf("failed to determine java.home from " + java.value() + ": ", res.error);
  constexpr std::string_view key = "java.home =";
  std::string_view out = res.output;
  for (;;) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    if (size_t at = line.find(key); at != std::string_view::npos) {
      return core::CleanToolValue(line.substr(at + key.size()));
    }
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return core::Error::New("could not determine java.home from " + java.value());
}

core::Result<std::string> defaultCacertsPath() {
  auto home = javaHomeDir();
  if (!home.ok()) return home.error();
  std::string path = core::CleanPath(home.value() + "/lib/security/cacerts");
  if (auto err = statPath(path)) return wrapf("JDK cacerts not found at " + path + ": ", err);
  return path;
}

std::string keytoolPath() {
  auto home = javaHomeDir();
  if (home.ok()) {
    std::string path = core::CleanPath(home.value() + "/bin/keytool");
    if (!statPath(path)) return path;
  }
  return "keytool";
}

core::Error importCert(const std::string& trustStorePath, std::string_view pem, int index,
                       const core::Logger& log) {
  auto tmp = core::CreateTemp("", "trelvane-ca-*.pem");
  if (!tmp.ok()) return wrapf("failed creating temp cert file: ", tmp.error());
  removeOnExit cleanup{tmp.value()};
  {
    int fd = ::open(tmp.value().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
      return wrapf("failed writing temp cert file: ", core::PathError("open", tmp.value(), errno));
    std::string_view left = pem;
    while (!left.empty()) {
      ssize_t n = ::write(fd, left.data(), left.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        auto err = core::PathError("write", tmp.value(), errno);
        ::close(fd);
        return wrapf("failed writing temp cert file: ", err);
      }
      left.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0)
      return wrapf("failed writing temp cert file: ", core::PathError("close", tmp.value(), errno));
  }
  std::string alias = "trelvane-ca-" + std::to_string(index);
  core::Command cmd(keytoolPath(),
                    {"-importcert", "-noprompt", "-trustcacerts", "-keystore", trustStorePath,
                     "-storepass", TrustStorePassword(), "-alias", alias, "-file", tmp.value()});
  auto res = cmd.combinedOutput();
  if (!res.ok()) {
    return core::Error::WithText("keytool failed importing CA " + core::Quote(alias) +
                                     " into truststore: " + res.error.message() +
                                     ", output: " + core::CleanToolOutput(res.output),
                                 res.error);
  }
  log.v(5).info("imported CA certificate into truststore", "alias", alias);
  return core::Error();
}

core::Result<std::string> BuildTrustStore(const std::string& caBundlePath,
                                          const std::string& destDir, const core::Logger& log) {
  auto bundle = core::ReadFile(caBundlePath);
  if (!bundle.ok())
    return wrapf("failed reading CA certificate bundle " + caBundlePath + ": ", bundle.error());
  auto cacerts = defaultCacertsPath();
  if (!cacerts.ok()) return cacerts.error();
  if (auto err = core::MkdirAll(destDir, 0755))
    return wrapf("failed creating truststore directory " + destDir + ": ", err);
  std::string storePath = core::CleanPath(destDir + "/truststore.jks");
  if (auto err = core::CopyFile(cacerts.value(), storePath))
    return wrapf("failed copying JDK cacerts from " + cacerts.value() + ": ", err);

  int imported = 0;
  std::string_view rest = bundle.value();
  for (;;) {
    auto block = decodePEM(rest, &rest);
    if (!block) break;
    if (block->type != "CERTIFICATE") continue;
    const auto* der = reinterpret_cast<const unsigned char*>(block->bytes.data());
    const unsigned char* p = der;
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size()));
    bool whole = cert && p == der + block->bytes.size();
    X509_free(cert);
    if (!whole) {
      auto cause = core::Error::New(cert ? "x509: trailing data" : "x509: malformed certificate");
      return wrapf("invalid certificate in CA bundle " + caBundlePath + ": ", cause);
    }
    if (auto err = importCert(storePath, encodePEM(*block), imported, log)) return err;
    ++imported;
  }
  if (rest.find("-----BEGIN") != std::string_view::npos)
    return core::Error::New("malformed certificate block in CA bundle " + caBundlePath);
  if (imported == 0)
    return core::Error::New("no PEM certificates found in CA bundle " + caBundlePath);
  log.info("built Maven/JDTLS truststore from custom CA bundle", "path", storePath, "certificates",
           imported);
  return storePath;
}

}  // namespace jprov::bldtool
