#pragma once
// The cryptographic building blocks of message sealing: nonces, transaction identifiers, X25519
// key agreement, HKDF-SHA256 and AES-GCM. Byte strings are std::string.
//
// Thread-safety: every function may be called from any thread; X25519 keys are immutable.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "agent/cnc/openssl_util.h"
#include "core/result.h"

namespace ostrel::agent::cnc {

// `n` bytes from the system's secure random source; a short read is an error.
[[nodiscard]] core::Result<std::string> RandomBytes(size_t n);

// 16 bytes: the Unix time in seconds truncated to 32 bits, big-endian, then 12 random bytes.
[[nodiscard]] core::Result<std::string> GenerateNonce();
// GenerateNonce at a given time (the clock is a parameter for tests).
[[nodiscard]] core::Result<std::string> GenerateNonceAt(std::chrono::system_clock::time_point now);

// A random (version 4) UUID in its 36-character lower-case form. A failure of the random source is
// a fault of the host the agent cannot work around: it throws.
std::string GenerateTransactionID();

// An X25519 key pair of one side of one transaction.
class X25519PrivateKey {
 public:
  [[nodiscard]] static core::Result<std::shared_ptr<const X25519PrivateKey>> Generate();
  // A key from its raw 32-byte scalar.
  [[nodiscard]] static core::Result<std::shared_ptr<const X25519PrivateKey>> FromRaw(std::string_view raw);
  // The raw 32-byte public key.
  const std::string& PublicKey() const { return publicKey_; }
  EVP_PKEY* Get() const { return key_.get(); }

 private:
  static core::Result<std::shared_ptr<const X25519PrivateKey>> fromPkey(ossl::PkeyPtr key);
  X25519PrivateKey(ossl::SharedPkey key, std::string publicKey)
      : key_(std::move(key)), publicKey_(std::move(publicKey)) {}
  ossl::SharedPkey key_;
  std::string publicKey_;
};

// The other side's X25519 public key.
class X25519PublicKey {
 public:
  // `raw` must be exactly 32 bytes.
  [[nodiscard]] static core::Result<std::shared_ptr<const X25519PublicKey>> Parse(std::string_view raw);
  EVP_PKEY* Get() const { return key_.get(); }

 private:
  explicit X25519PublicKey(ossl::SharedPkey key) : key_(std::move(key)) {}
  ossl::SharedPkey key_;
};

// A peer's Ed25519 public key, for signature checks.
class Ed25519PublicKey {
 public:
  // `raw` must be exactly 32 bytes.
  [[nodiscard]] static core::Result<std::shared_ptr<const Ed25519PublicKey>> Parse(std::string_view raw);
  // The key of an OpenSSL key object; fails unless it is an Ed25519 key.
  [[nodiscard]] static core::Result<std::shared_ptr<const Ed25519PublicKey>> FromPkey(EVP_PKEY* key);
  // True when `signature` is a valid pure Ed25519 signature of `message` under this key.
  bool Verify(std::string_view message, std::string_view signature) const;
  const std::string& Raw() const { return raw_; }

 private:
  Ed25519PublicKey(ossl::SharedPkey key, std::string raw) : key_(std::move(key)), raw_(std::move(raw)) {}
  ossl::SharedPkey key_;
  std::string raw_;
};

// 32 bytes of HKDF-SHA256 (RFC 5869) of `secret` with `salt` and empty info.
[[nodiscard]] core::Result<std::string> GenerateHKDFKey(std::string_view secret, std::string_view salt);

// The X25519 shared secret of the two keys, through GenerateHKDFKey with `salt`. A shared secret of
// all zero bytes (a low-order public key) is refused.
[[nodiscard]] core::Result<std::string> GetEncryptionKey(const X25519PrivateKey& privateKey,
                                                         const X25519PublicKey& publicKey,
                                                         std::string_view salt);

// AES-GCM with a 12-byte IV, no additional data, the 16-byte tag appended to the ciphertext. The
// key size (16, 24 or 32 bytes) selects AES-128, -192 or -256.
[[nodiscard]] core::Result<std::string> EncryptWithAESGCM(std::string_view key, std::string_view iv,
                                                          std::string_view plaintext);
// A failed tag check is the error "message authentication failed".
[[nodiscard]] core::Result<std::string> DecryptWithAESGCM(std::string_view key, std::string_view iv,
                                                          std::string_view ciphertext);

}  // namespace ostrel::agent::cnc
