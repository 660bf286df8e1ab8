#pragma once
// A certificate authority and a server certificate for 127.0.0.1, made at test time and written as
// PEM files.

#include <string>

namespace ostrel::testing {

struct TestPKI {
  std::string caCertPath;
  std::string serverCertPath;
  std::string serverKeyPath;
};

// Writes ca.pem, server.pem and server.key under `dir`. Throws on failure.
TestPKI MakeTestPKI(const std::string& dir);

}  // namespace ostrel::testing
