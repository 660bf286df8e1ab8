#pragma once
// The development certificate authority: at first start the server creates a CA and a server
// certificate for 127.0.0.1 and localhost signed by it, in its state directory, and reuses them
// afterwards. The agent trusts the server by naming the CA file in `CABundlePath`.
//
// Thread-safety: call from one thread at start-up.

#include <string>

#include "core/result.h"

namespace ostrel::devserver {

struct TlsFiles {
  std::string CACert{};      // "ca.pem"
  std::string ServerCert{};  // "server.pem"
  std::string ServerKey{};   // "server-key.pem", 0600
};

// Loads the files from `stateDirectory` when they are all there and the server certificate is
// still valid for at least a day; otherwise creates them anew (the directory too, 0700).
[[nodiscard]] core::Result<TlsFiles> EnsureDevelopmentCertificates(const std::string& stateDirectory);

}  // namespace ostrel::devserver
