#pragma once
// Verification of a downloaded release against the update-signing key: RSASSA-PSS with SHA-256 as
// the message hash and MGF1-SHA-256, the salt length read from the signature itself, over the
// SHA-256 digest of the whole file. A signature with the older PKCS #1 v1.5 padding does not
// verify.
//
// Thread-safety: keeps no state.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ostrel::agent::install {

// Logs "Verifying signature of downloaded file", then either "Signature is valid" (true) or one
// error-level line naming the step that failed (false): "Failed to read the agent file from disk",
// "Public key is not a valid PEM block", "Impossible to parse public key", "Impossible to assert
// public key type", "Impossible to decode base64 signature", "Signature verification failed".
bool ValidateSignature(const std::string& path, std::string_view signatureBase64,
                       std::string_view publicKeyPEM);

// Standard alphabet with padding, nothing else allowed (no white space); nullopt when malformed.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace ostrel::agent::install
