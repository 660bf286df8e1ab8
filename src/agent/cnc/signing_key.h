#pragma once
// The agent's long-lived Ed25519 signing key and its key file "signing_key.pem": one PEM block of
// type "PRIVATE KEY" holding the unencrypted PKCS #8 DER encoding of the key, mode 0600.
//
// Thread-safety: keys are immutable after construction and may be shared between threads. The
// file operations are plain functions with no shared state.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "agent/cnc/openssl_util.h"
#include "agent/cnc/signer.h"
#include "core/result.h"

namespace ostrel::agent::cnc {

inline constexpr std::string_view kSigningKeyFileName = "signing_key.pem";

// A private key of any type, as PKCS #8 may hold it.
class PrivateKey {
 public:
  explicit PrivateKey(ossl::SharedPkey key) : key_(std::move(key)) {}
  EVP_PKEY* Get() const { return key_.get(); }
  const ossl::SharedPkey& Shared() const { return key_; }
  bool IsEd25519() const;

 private:
  ossl::SharedPkey key_;
};

class Ed25519PrivateKey final : public Signer {
 public:
  // A new key from the system's secure random source.
  [[nodiscard]] static core::Result<std::shared_ptr<const Ed25519PrivateKey>> Generate();
  // Fails with "key type is not ED25519" for any other key type.
  [[nodiscard]] static core::Result<std::shared_ptr<const Ed25519PrivateKey>> FromKey(const PrivateKey& key);

  const std::string& PublicKey() const override { return publicKey_; }
  [[nodiscard]] core::Result<std::string> Sign(std::string_view message) const override;
  const PrivateKey& Key() const { return key_; }

 private:
  Ed25519PrivateKey(PrivateKey key, std::string publicKey)
      : key_(std::move(key)), publicKey_(std::move(publicKey)) {}
  PrivateKey key_;
  std::string publicKey_;
};

// PKCS #8 DER inside a PEM block of type "PRIVATE KEY".
[[nodiscard]] core::Result<std::string> PrivateKeyAsPem(const PrivateKey& key);
// Decodes the first PEM block (whatever its type) and parses it as PKCS #8. No block gives
// "failed to parse PEM block containing the key".
[[nodiscard]] core::Result<PrivateKey> PrivateKeyFromPem(std::string_view pem);
// PrivateKeyFromPem, then requires an Ed25519 key ("key type is not ED25519").
[[nodiscard]] core::Result<std::shared_ptr<const Ed25519PrivateKey>> ED25519PrivateKeyFromPem(
    std::string_view pem);

// Reads the key file and parses it with ED25519PrivateKeyFromPem. A missing file gives an error
// whose code is ENOENT.
[[nodiscard]] core::Result<std::shared_ptr<const Ed25519PrivateKey>> LoadPemSigningKey(
    const std::filesystem::path& path);
// Generates a key and writes it to `path` with mode 0600. A write failure is returned and the key
// is not used. When another process creates the file first, its key is loaded and returned, so
// that both end up with the key on disk.
[[nodiscard]] core::Result<std::shared_ptr<const Ed25519PrivateKey>> CreateSigningKey(
    const std::filesystem::path& path);
// LoadPemSigningKey; when the file does not exist, CreateSigningKey. Other failures are returned.
[[nodiscard]] core::Result<std::shared_ptr<const Ed25519PrivateKey>> LoadOrCreateSigningKey(
    const std::filesystem::path& path);

}  // namespace ostrel::agent::cnc
