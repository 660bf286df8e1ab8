#pragma once
// The agent's identity on the command channel: the agent certificate name derived from its public
// key, and the certificate request it enrols with.
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>

#include "agent/cnc/signer.h"
#include "core/result.h"

namespace ostrel::agent::cnc {

// The namespace of the name-based UUIDs of the agent (shared with the spool directories).
inline constexpr std::string_view kAgentNamespace = "542d6c2c-99c9-4809-bdd3-e4886894e07a";

// The UUIDv5 (in kAgentNamespace) of the lower-case hexadecimal SHA-256 of the DER
// SubjectPublicKeyInfo of `ed25519PublicKey` (raw, 32 bytes), in its 36-character form.
[[nodiscard]] core::Result<std::string> GetCommonNameFromPublicKey(std::string_view ed25519PublicKey);

// PEM text ("CERTIFICATE REQUEST") of a PKCS #10 request whose subject holds only the common name
// `name`, with no attributes or extensions, signed by `signer` with pure Ed25519.
[[nodiscard]] core::Result<std::string> BuildCSR(std::string_view name, const Signer& signer);

}  // namespace ostrel::agent::cnc
