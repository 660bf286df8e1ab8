#pragma once
// The cryptography of the management server's side of the command channel, written directly on
// OpenSSL rather than on the agent's own helpers: the agent's tests run their sealing against this
// code, so a fault shared by both sides would not hide behind a round trip.
//
// Byte strings are std::string. Raw keys are the 32-byte forms of RFC 8032 / RFC 7748.
//
// Thread-safety: the functions keep no state; SigningKey is immutable after construction and may
// be used from any number of threads.

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ostrel::devserver {

// The server's Ed25519 signing key and a self-signed certificate that carries it (the agent takes
// only the key from the certificate).
class SigningKey {
 public:
  // A new key from the system's secure random source.
  [[nodiscard]] static core::Result<std::unique_ptr<SigningKey>> Generate();
  // The first PEM block of `pem` as PKCS #8; fails unless it holds an Ed25519 key.
  [[nodiscard]] static core::Result<std::unique_ptr<SigningKey>> FromPem(std::string_view pem);
  // Loads `path`; when it does not exist, generates a key and writes it there (PKCS #8 PEM, mode
  // 0600, written whole so that a crash never leaves half a key).
  [[nodiscard]] static core::Result<std::unique_ptr<SigningKey>> LoadOrCreate(const std::string& path);

  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  const std::string& PublicKey() const { return publicKey_; }
  const std::string& CertificatePem() const { return certificatePem_; }
  // PKCS #8 PEM ("PRIVATE KEY") of the key.
  [[nodiscard]] core::Result<std::string> PrivateKeyPem() const;
  // A pure Ed25519 signature, 64 bytes.
  [[nodiscard]] core::Result<std::string> Sign(std::string_view message) const;

 private:
  static core::Result<std::unique_ptr<SigningKey>> fromPkey(void* key);
  explicit SigningKey(void* key) : key_(key) {}
  void* key_;  // EVP_PKEY*, owned
  std::string publicKey_;
  std::string certificatePem_;
};

// A self-signed certificate for a new key that is not Ed25519 (P-256), for negative tests.
[[nodiscard]] core::Result<std::string> NonEd25519CertificatePem();

// True when `signature` is a valid pure Ed25519 signature of `message` under the raw public key.
bool VerifyEd25519(std::string_view rawPublicKey, std::string_view message, std::string_view signature);

// A new raw X25519 private key, and the raw public key of a raw private key.
[[nodiscard]] core::Result<std::string> NewX25519PrivateKey();
[[nodiscard]] core::Result<std::string> X25519PublicKey(std::string_view rawPrivate);

// X25519 of the two raw keys (an all-zero shared secret is refused), then HKDF-SHA256 with `salt`
// and empty info: 32 bytes.
[[nodiscard]] core::Result<std::string> DeriveKey(std::string_view rawPrivate, std::string_view rawPublic,
                                                  std::string_view salt);

// AES-256-GCM, 12-byte IV, no additional data, 16-byte tag appended. A failed tag check is the
// error "message authentication failed".
[[nodiscard]] core::Result<std::string> AesGcmSeal(std::string_view key, std::string_view iv,
                                                   std::string_view plaintext);
[[nodiscard]] core::Result<std::string> AesGcmOpen(std::string_view key, std::string_view iv,
                                                   std::string_view ciphertext);

[[nodiscard]] core::Result<std::string> RandomBytes(size_t n);

// The agent certificate name of a raw Ed25519 public key: the UUIDv5, in the agents' namespace, of
// the lower-case hexadecimal SHA-256 of the key's DER SubjectPublicKeyInfo.
[[nodiscard]] core::Result<std::string> AgentCertificateName(std::string_view rawPublicKey);

// What an enrolment's certificate request proves: the Ed25519 key that signed it and the common
// name it asks for.
struct CertificateRequest {
  std::string commonName;
  std::string publicKey;  // raw, 32 bytes
};

// Parses a PEM PKCS #10 request and checks its signature with its own key, which must be Ed25519.
[[nodiscard]] core::Result<CertificateRequest> ParseCertificateRequest(std::string_view pem);

}  // namespace ostrel::devserver
