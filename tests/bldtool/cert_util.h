// Self-signed test certificates and keys made with OpenSSL, as PEM text.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

namespace jprov::bldtool::testing {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

// Takes over bio: the bytes are copied first because data points into memory that BIO_free
// releases. MakeCert can therefore reuse its BIO variable after each call.
inline std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// A CA certificate with the given common name, valid for a day.
inline TestCert MakeCert(const std::string& common_name, long serial) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // X.509 versions are encoded from zero, so 2 means version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Starting a minute in the past keeps a small clock difference from making the certificate not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  // Subject and issuer are the same name, and it must be set before X509_sign, because the
  // signature covers it.
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  TestCert out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  out.cert_pem = BioText(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = BioText(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace jprov::bldtool::testing
