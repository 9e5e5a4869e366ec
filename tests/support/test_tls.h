#pragma once
// Throwaway certificates made at test time: a CA and a server certificate it
// signed, so TLS clients can be tested with verification on (trusting the
// CA) and refused (not trusting it, or a name the certificate lacks).

#include <string>
#include <vector>

#include "base/error.h"

namespace kelm::test {

// A server's certificate and private key, PEM text.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

struct TestPki {
  std::string ca_cert_pem;
  TlsIdentity server;
};

// A fresh P-256 CA and a server certificate valid for the given DNS names and
// IP addresses (one day, starting an hour ago).
Result<TestPki> MakeTestPki(const std::vector<std::string>& dns_names = {"localhost"},
                            const std::vector<std::string>& ip_addresses = {"127.0.0.1"});

}  // namespace kelm::test
