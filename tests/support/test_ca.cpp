/*
 * Builds a throwaway certificate authority for a test run with OpenSSL. A self-signed CA on a
 * fresh P-256 key signs two leaf certificates, each with its own key. The certificates and keys
 * are written as PEM files into a mkdtemp folder that the destructor removes. trusted() keeps one
 * such CA for the whole process and points SSL_CERT_FILE at its certificate.
 */
#include "tests/support/test_ca.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace quorvane::test_support {

namespace {

// Deleters that let unique_ptr free OpenSSL keys and certificates on every path, including when
// broken() throws.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Every failure goes through here as an exception, so each caller needs no error return.
[[noreturn]] void broken(const std::string& what) { throw std::runtime_error("test CA: " + what); }

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) broken("no EC key");
  return key;
}

// Builds the extension from its text form. The context names the issuer and the subject, so "hash"
// and "keyid" values can be computed from their keys.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) broken(std::string("extension ") + OBJ_nid2sn(nid));
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`, signed by `issuer_key` (`issuer` null: by itself).
Cert make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                      bool authority, const std::string& names) {
  Cert cert(X509_new());
  // The version field counts from zero, so 2 means an X.509 v3 certificate, which the extensions
  // need.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the random 16-byte serial a positive ASN.1 integer.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  // An hour of slack either side of the test's clock; two days is plenty for one run.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Quorvane tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  // With no issuer the certificate names and signs itself, as the CA does.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (authority) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Only leaves name their issuer's key, and only they carry serverAuth and the subject
    // alternative names that hosts are matched against.
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, names.c_str());
  }
  // Self-signed when no issuer key is given.
  if (!X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256())) broken("signing failed");
  return cert;
}

void write_certificate(const std::string& path, X509* cert) {
  FILE* out = std::fopen(path.c_str(), "w");
  if (!out || !PEM_write_X509(out, cert)) broken("cannot write " + path);
  std::fclose(out);
}

void write_key(const std::string& path, EVP_PKEY* key) {
  FILE* out = std::fopen(path.c_str(), "w");
  if (!out || !PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr)) broken("cannot write " + path);
  std::fclose(out);
}

// Writes <file_name>.pem and <file_name>-key.pem into `folder`. The key file holds the private key
// unencrypted.
CertificateFiles make_leaf(const std::string& folder, const std::string& file_name, const std::string& host,
                           const std::string& names, X509* ca, EVP_PKEY* ca_key) {
  Key key = new_key();
  Cert cert = make_certificate(key.get(), host, ca, ca_key, false, names);
  CertificateFiles files{folder + "/" + file_name + ".pem", folder + "/" + file_name + "-key.pem"};
  write_certificate(files.certificate, cert.get());
  write_key(files.key, key.get());
  return files;
}

}  // namespace

// Order matters: the CA certificate and key must exist before the two leaves can be signed with
// them.
TestCa::TestCa(const std::string& name) {
  std::string pattern = "/tmp/qv-test-ca-XXXXXX";
  if (!::mkdtemp(pattern.data())) broken("no temporary folder");
  folder_ = pattern;
  Key ca_key = new_key();
  Cert ca = make_certificate(ca_key.get(), "Quorvane Test CA" + (name.empty() ? "" : " " + name), nullptr, nullptr,
                             true, "");
  ca_file_ = folder_ + "/ca.pem";
  write_certificate(ca_file_, ca.get());
  // The localhost leaf names both the DNS name and the loopback address, so clients connecting by
  // either one can match it.
  localhost_ = make_leaf(folder_, "localhost", "localhost", "DNS:localhost,IP:127.0.0.1", ca.get(), ca_key.get());
  other_host_ = make_leaf(folder_, "other", "other.example", "DNS:other.example", ca.get(), ca_key.get());
}

TestCa::~TestCa() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

// The inner static is built once, on the first call. SSL_CERT_FILE is set in that same step,
// before any caller gets the reference. The CA lives until the program exits.
const TestCa& TestCa::trusted() {
  static TestCa* ca = [] {
    static TestCa made("trusted");
    ::setenv("SSL_CERT_FILE", made.ca_file().c_str(), 1);
    return &made;
  }();
  return *ca;
}

}  // namespace quorvane::test_support
