#pragma once
// The agent's signing key as the command channel uses it: a public key and a signing operation,
// so that the key may live elsewhere than in process memory.
//
// Thread-safety: implementations must allow concurrent calls.

#include <string>
#include <string_view>

#include "core/result.h"

namespace ostrel::agent::cnc {

class Signer {
 public:
  virtual ~Signer() = default;
  // The raw Ed25519 public key, 32 bytes.
  virtual const std::string& PublicKey() const = 0;
  // A pure Ed25519 signature (no pre-hash) of `message`, 64 bytes.
  [[nodiscard]] virtual core::Result<std::string> Sign(std::string_view message) const = 0;
};

}  // namespace ostrel::agent::cnc
