// A certificate authority made for one test run with the OpenSSL API, and the leaf certificates it
// signs. Everything lives in a private temporary folder that goes away with the object: nothing is
// committed, so nothing expires in the tree.
#pragma once
#include <memory>
#include <string>

namespace quorvane::test_support {

// PEM files a TLS server loads: its certificate chain (the leaf) and its private key.
struct CertificateFiles {
  std::string certificate;
  std::string key;
};

class TestCa {
 public:
  // A fresh authority ("Quorvane Test CA" plus `name`), with two leaves signed by it.
  explicit TestCa(const std::string& name = "");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The authority's certificate: what a client trusts (SSL_CERT_FILE).
  const std::string& ca_file() const { return ca_file_; }
  // A leaf for the DNS name "localhost" and the address 127.0.0.1.
  const CertificateFiles& localhost() const { return localhost_; }
  // A leaf for another host, "other.example" only: valid, trusted, but not this host's.
  const CertificateFiles& other_host() const { return other_host_; }
  const std::string& folder() const { return folder_; }

  // One authority for the whole test program, made on first use and kept until exit; also points
  // SSL_CERT_FILE at it, so that OpenSSL's default verify paths trust it. Call it before the first
  // TLS context of the code under test is built.
  static const TestCa& trusted();

 private:
  std::string folder_, ca_file_;
  CertificateFiles localhost_, other_host_;
};

}  // namespace quorvane::test_support
