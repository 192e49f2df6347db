#include "bldtool/trust_store.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/env.h"
#include "core/format.h"
#include "core/fs.h"
#include "core/process.h"
#include "core/unique_fd.h"

namespace jprov::bldtool {
namespace {

core::Error statPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return core::PathError("stat", path, errno);
  return core::Error();
}

core::Error wrapf(std::string text, const core::Error& cause) {
  return core::Error::WithText(std::move(text) + cause.message(), cause);
}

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
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
  *rest = data;
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* bytes = nullptr;
  long len = 0;
  ERR_set_mark();
  bool ok = PEM_read_bio(bio.get(), &name, &header, &bytes, &len) == 1;
  ERR_pop_to_mark();  // a failed read leaves nothing on this thread's error queue
  if (!ok) return std::nullopt;
  pemBlock block{name, std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(bytes);
  *rest = data.substr(data.size() - static_cast<size_t>(BIO_pending(bio.get())));
  return block;
}

std::string encodePEM(const pemBlock& block) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio ||
      PEM_write_bio(bio.get(), block.type.c_str(), "",
                    reinterpret_cast<const unsigned char*>(block.bytes.data()),
                    static_cast<long>(block.bytes.size())) <= 0)
    return {};
  char* out = nullptr;
  long n = BIO_get_mem_data(bio.get(), &out);
  return std::string(out, static_cast<size_t>(n));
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
  core::ScopeExit removeTemp([&] { ::unlink(tmp.value().c_str()); });
  if (auto err = core::WriteFile(tmp.value(), pem, 0600))
    return wrapf("failed writing temp cert file: ", err);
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
