// A certificate authority made by the test, and server certificates it
// issues, written as PEM files into a directory.
#pragma once

#include <string>
#include <vector>

namespace orv::test {

struct ServerFiles {
  std::string cert;
  std::string key;
};

class TestCa {
 public:
  // Creates the CA key and self-signed certificate in `dir`, named `stem`.
  TestCa(const std::string& dir, const std::string& stem);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_file() const { return cert_file_; }

  // A server certificate for the DNS names, valid from now + not_before_s to
  // now + not_after_s (seconds).
  ServerFiles issue(const std::string& stem, const std::vector<std::string>& dns_names, long not_before_s = -3600,
                    long not_after_s = 86400) const;

 private:
  std::string dir_;
  std::string cert_file_;
  void* key_ = nullptr;   // EVP_PKEY*
  void* cert_ = nullptr;  // X509*
};

}  // namespace orv::test
