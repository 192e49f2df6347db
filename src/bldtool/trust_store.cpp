/*
 * Adds the certificates of a PEM bundle to a copy of the JDK's CA store. BuildTrustStore drives
 * the work: it reads the bundle, locates the JDK's store through DefaultCacertsPath and
 * JavaHomeDir, copies it, then takes the bundle apart with DecodePem. Each certificate is checked
 * with OpenSSL, written back by EncodePem and passed to ImportCert, which runs one keytool process
 * for it. The copy must exist before the first import, and the first error ends the build.
 */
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

// Succeeds for whatever exists at path, a directory included. A set Error tests as true, so
// !StatPath(path) reads as "it exists".
core::Error StatPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return core::PathError("stat", path, errno);
  return core::Error();
}

// Joins text and the cause's message as they are, so text must end with its own ": ".
core::Error Wrapf(std::string text, const core::Error& cause) {
  return core::Error::WithText(std::move(text) + cause.Message(), cause);
}

}  // namespace

// A variable set to the empty string counts as unset. The environment is read on each call, so
// keytool and the Java arguments agree only while it stays unchanged.
std::string TrustStorePassword() {
  auto v = core::LookupEnv(kTrustStorePasswordEnv);
  return v && !v->empty() ? *v : std::string(kDefaultTrustStorePassword);
}

std::vector<std::string> MavenTrustStoreArgs(const std::string& trust_store_path) {
  return {"-Djavax.net.ssl.trustStore=" + trust_store_path,
          "-Djavax.net.ssl.trustStorePassword=" + TrustStorePassword()};
}

// data is a view passed by value, so the caller may pass the same variable as data and *rest. On
// success *rest begins at the first byte the reader has not consumed: with 3000 bytes of data and
// 1000 pending, at offset 2000.
std::optional<PemBlock> DecodePem(std::string_view data, std::string_view* rest) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
  *rest = data;
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* bytes = nullptr;
  long len = 0;
  // Running out of blocks is an error to OpenSSL too, so a complete walk ends in a failed read.
  // The mark limits the clean-up to errors of this read.
  ERR_set_mark();
  bool ok = PEM_read_bio(bio.get(), &name, &header, &bytes, &len) == 1;
  ERR_pop_to_mark();  // a failed read leaves nothing on this thread's error queue
  if (!ok) return std::nullopt;
  PemBlock block{name, std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(bytes);
  *rest = data.substr(data.size() - static_cast<size_t>(BIO_pending(bio.get())));
  return block;
}

std::string EncodePem(const PemBlock& block) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio ||
      PEM_write_bio(bio.get(), block.type.c_str(), "",
                    reinterpret_cast<const unsigned char*>(block.bytes.data()),
                    static_cast<long>(block.bytes.size())) <= 0)
    return {};
  // out points into the BIO's own buffer, which has no terminator and goes with bio on return, so
  // the text is copied by length.
  char* out = nullptr;
  long n = BIO_get_mem_data(bio.get(), &out);
  return std::string(out, static_cast<size_t>(n));
}

// JAVA_HOME is taken unchecked. Without it, java is run on each call, so once more for every
// certificate that ImportCert handles.
core::Result<std::string> JavaHomeDir() {
  std::string home = core::Getenv("JAVA_HOME");
  if (!home.empty()) return home;
  auto java = core::LookPath("java");
  if (!java.Ok())
    return Wrapf("JAVA_HOME is not set and java was not found on PATH: ", java.Error());
  // The launcher prints these settings to standard error, hence the combined output.
  core::Command cmd(java.Value(), {"-XshowSettings:properties", "-version"});
  auto res = cmd.CombinedOutput();
  if (!res.Ok())
    return Wrapf("failed to determine java.home from " + java.Value() + ": ", res.error);
  constexpr std::string_view kEy = "java.home =";
  std::string_view out = res.output;
  for (;;) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    if (size_t at = line.find(kEy); at != std::string_view::npos) {
      return core::CleanToolValue(line.substr(at + kEy.size()));
    }
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return core::Error::New("could not determine java.home from " + java.Value());
}

core::Result<std::string> DefaultCacertsPath() {
  auto home = JavaHomeDir();
  if (!home.Ok()) return home.Error();
  std::string path = core::CleanPath(home.Value() + "/lib/security/cacerts");
  if (auto err = StatPath(path)) return Wrapf("JDK cacerts not found at " + path + ": ", err);
  return path;
}

// Has no error result: if no Java home is found, a failure only shows when the bare name is run.
std::string KeytoolPath() {
  auto home = JavaHomeDir();
  if (home.Ok()) {
    std::string path = core::CleanPath(home.Value() + "/bin/keytool");
    if (!StatPath(path)) return path;
  }
  return "keytool";
}

core::Error ImportCert(const std::string& trust_store_path, std::string_view pem, int index,
                       const core::Logger& log) {
  auto tmp = core::CreateTemp("", "trelvane-ca-*.pem");
  if (!tmp.Ok()) return Wrapf("failed creating temp cert file: ", tmp.Error());
  core::ScopeExit remove_temp([&] { ::unlink(tmp.Value().c_str()); });
  if (auto err = core::WriteFile(tmp.Value(), pem, 0600))
    return Wrapf("failed writing temp cert file: ", err);
  std::string alias = "trelvane-ca-" + std::to_string(index);
  // Without -noprompt keytool would ask whether to trust the certificate. The alias must be new to
  // the store, as keytool refuses one already in use.
  core::Command cmd(KeytoolPath(),
                    {"-importcert", "-noprompt", "-trustcacerts", "-keystore", trust_store_path,
                     "-storepass", TrustStorePassword(), "-alias", alias, "-file", tmp.Value()});
  auto res = cmd.CombinedOutput();
  if (!res.Ok()) {
    return core::Error::WithText("keytool failed importing CA " + core::Quote(alias) +
                                     " into truststore: " + res.error.Message() +
                                     ", output: " + core::CleanToolOutput(res.output),
                                 res.error);
  }
  log.V(5).Info("imported CA certificate into truststore", "alias", alias);
  return core::Error();
}

core::Result<std::string> BuildTrustStore(const std::string& ca_bundle_path,
                                          const std::string& dest_dir, const core::Logger& log) {
  auto bundle = core::ReadFile(ca_bundle_path);
  if (!bundle.Ok())
    return Wrapf("failed reading CA certificate bundle " + ca_bundle_path + ": ", bundle.Error());
  auto cacerts = DefaultCacertsPath();
  if (!cacerts.Ok()) return cacerts.Error();
  if (auto err = core::MkdirAll(dest_dir, 0755))
    return Wrapf("failed creating truststore directory " + dest_dir + ": ", err);
  std::string store_path = core::CleanPath(dest_dir + "/truststore.jks");
  if (auto err = core::CopyFile(cacerts.Value(), store_path))
    return Wrapf("failed copying JDK cacerts from " + cacerts.Value() + ": ", err);

  int imported = 0;
  std::string_view rest = bundle.Value();
  for (;;) {
    auto block = DecodePem(rest, &rest);
    if (!block) break;
    // Other blocks, such as private keys, are passed over and do not use up an index.
    if (block->type != "CERTIFICATE") continue;
    const auto* der = reinterpret_cast<const unsigned char*>(block->bytes.data());
    // d2i_X509 moves p past what it parsed. For a block of 900 bytes whose certificate ends at
    // 890, p stops short of the end and the block is refused as having trailing data.
    const unsigned char* p = der;
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size()));
    bool whole = cert && p == der + block->bytes.size();
    X509_free(cert);
    if (!whole) {
      auto cause = core::Error::New(cert ? "x509: trailing data" : "x509: malformed certificate");
      return Wrapf("invalid certificate in CA bundle " + ca_bundle_path + ": ", cause);
    }
    if (auto err = ImportCert(store_path, EncodePem(*block), imported, log)) return err;
    ++imported;
  }
  // DecodePem gives nullopt both at the end and at a broken block; a BEGIN line left in rest tells
  // them apart. Testing this before the count reports a lone broken certificate as malformed, not
  // as absent.
  if (rest.find("-----BEGIN") != std::string_view::npos)
    return core::Error::New("malformed certificate block in CA bundle " + ca_bundle_path);
  if (imported == 0)
    return core::Error::New("no PEM certificates found in CA bundle " + ca_bundle_path);
  log.Info("built Maven/JDTLS truststore from custom CA bundle", "path", store_path, "certificates",
           imported);
  return store_path;
}

}  // namespace jprov::bldtool
