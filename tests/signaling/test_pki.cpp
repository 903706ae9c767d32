/*
 * Makes throwaway P-256 certificates with OpenSSL and writes them as PEM files. The TestCa
 * constructor builds a self-signed CA and keeps its key and certificate in memory, and issue()
 * uses both to sign server certificates. Either path creates a key, fills in a certificate, adds
 * extensions, signs and then writes; signing has to come after the extensions because the
 * signature covers them. Failures caught by check() surface as std::runtime_error.
 */
#include "test_pki.h"

#include <cstdio>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace orv::test {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  return key;
}

// For a self-signed certificate, issuer is cert itself. The context gives values such as "hash"
// and "keyid" the certificates they are computed from.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the local extension is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate that the caller owns. from and to are seconds relative to now,
// so -3600 means valid since an hour ago; a null issuer makes the certificate name itself as
// issuer.
X509* new_cert(const std::string& common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long from,
               long to, long serial) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), from);
  X509_gmtime_adj(X509_getm_notAfter(cert), to);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

// Writes the certificate when there is one, otherwise the private key, unencrypted.
void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "open");
  const bool ok = cert ? PEM_write_X509(file, cert) == 1
                       : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closed before the result is checked, because check() may throw.
  std::fclose(file);
  check(ok, "write");
}

}  // namespace

TestCa::TestCa(const std::string& dir, const std::string& stem) : dir_(dir), cert_file_(dir + "/" + stem + ".pem") {
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(stem + " test CA", key, nullptr, nullptr, -3600, 86400 * 30, 1);
  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // issue() refers to this identifier through "keyid", so the CA needs it before it signs
  // anything.
  add_extension(cert, cert, NID_subject_key_identifier, "hash");
  check(X509_sign(cert, key, EVP_sha256()) > 0, "sign CA");
  write_pem(cert_file_, cert, nullptr);
  key_ = key;
  cert_ = cert;
}

TestCa::~TestCa() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

ServerFiles TestCa::issue(const std::string& stem, const std::vector<std::string>& dns_names, long not_before_s,
                          long not_after_s) const {
  // One counter for all TestCa objects; the first certificate issued gets serial 101.
  static long serial = 100;
  auto* ca = static_cast<X509*>(cert_);
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(dns_names.empty() ? stem : dns_names.front(), key, ca, static_cast<EVP_PKEY*>(key_),
                        not_before_s, not_after_s, ++serial);
  std::string san;
  // The names "a" and "b" become "DNS:a,DNS:b". Without names there is no such extension, and the
  // common name falls back to stem.
  for (const auto& name : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + name;
  if (!san.empty()) add_extension(cert, ca, NID_subject_alt_name, san.c_str());
  add_extension(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert, ca, NID_ext_key_usage, "serverAuth");
  add_extension(cert, ca, NID_authority_key_identifier, "keyid");
  check(X509_sign(cert, static_cast<EVP_PKEY*>(key_), EVP_sha256()) > 0, "sign server");
  ServerFiles files{dir_ + "/" + stem + ".crt", dir_ + "/" + stem + ".key"};
  write_pem(files.cert, cert, nullptr);
  write_pem(files.key, nullptr, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return files;
}

}  // namespace orv::test
