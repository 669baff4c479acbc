// A throw-away certificate authority for tests that run TLS servers: a CA certificate and server
// certificates it signs, all as PEM text. Keys are P-256; certificates are valid from an hour ago
// for a day. Not thread-safe per object; separate objects are independent.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace vizuzado::testing {

struct CertificateAndKey {
  std::string cert_pem;
  std::string key_pem;
};

// Names a server certificate is issued for: DNS names and IP addresses (subjectAltName).
struct ServerNames {
  std::vector<std::string> dns;
  std::vector<std::string> ips;
};

class TestCA {
 public:
  static Result<TestCA> Create(const std::string& common_name = "vizuzado test CA");

  TestCA(TestCA&&) noexcept;
  TestCA& operator=(TestCA&&) noexcept;
  ~TestCA();

  const std::string& cert_pem() const;
  Result<CertificateAndKey> IssueServer(const ServerNames& names) const;
  // The same with a validity window of its own, as offsets from now (negative: in the past),
  // for a certificate that has expired or is not valid yet.
  Result<CertificateAndKey> IssueServer(const ServerNames& names, std::chrono::seconds not_before,
                                        std::chrono::seconds not_after) const;

 private:
  struct State;
  explicit TestCA(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vizuzado::testing
