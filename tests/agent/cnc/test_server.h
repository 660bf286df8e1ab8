#pragma once
// The server side of the sealing protocol, written directly on OpenSSL (not on the agent's own
// helpers) so that round trips check the agent against an independent implementation.
//
// Not thread-safe except where stated; tests use one per fixture.

#include <map>
#include <string>
#include <string_view>

#include "agent/cnc/messages/messages.h"

namespace ostrel::agent::cnc::testing {

namespace v1 = ::cnc::v1;

// An Ed25519 key pair made with OpenSSL, with a self-signed certificate holding it.
class ServerSigningKey {
 public:
  ServerSigningKey();
  ~ServerSigningKey();
  ServerSigningKey(const ServerSigningKey&) = delete;
  ServerSigningKey& operator=(const ServerSigningKey&) = delete;

  const std::string& CertificatePem() const { return certPem_; }
  std::string Sign(std::string_view message) const;  // thread-safe

 private:
  void* key_;  // EVP_PKEY*
  std::string certPem_;
};

// A self-signed certificate for a P-256 key (not an Ed25519 key).
std::string EcCertificatePem();

// True when `signature` is a valid Ed25519 signature of `message` by the raw public key.
bool VerifyEd25519(std::string_view rawPublicKey, std::string_view message, std::string_view signature);

// X25519 + HKDF-SHA256 (empty info) of a raw private and a raw public key: 32 bytes.
std::string DeriveKey(std::string_view rawPrivate, std::string_view rawPublic, std::string_view salt);
std::string AesGcmSeal(std::string_view key, std::string_view iv, std::string_view plaintext);
// Empty optional-like: returns false on a failed tag check.
bool AesGcmOpen(std::string_view key, std::string_view iv, std::string_view ciphertext,
                std::string* plaintext);
std::string Random(size_t n);

class TestServer {
 public:
  struct Opened {
    v1::Header header;
    v1::Payload payload;
    bool encrypted = false;
  };

  ServerSigningKey& Key() { return key_; }

  // Checks the agent's signature, parses the header and decrypts the payload with the server's
  // key of the transaction. Fails the calling test (and returns false) on any fault.
  bool Open(const v1::SealedMessage& message, std::string_view agentPublicKey, Opened* out);

  // A reply to `request`: echoes source, nonce and transaction, carries the server's X25519 key of
  // the transaction (made on first use), and encrypts the payload when `encrypt`.
  v1::SealedMessage Reply(const v1::Header& request, const v1::Payload& payload, bool encrypt);

  // Re-signs a message whose header bytes a test has changed.
  void Resign(v1::SealedMessage* message) const { message->set_signature(key_.Sign(message->header())); }

  // The server's raw X25519 private key of a transaction, made on first use.
  const std::string& TransactionKey(const std::string& transaction);

 private:
  ServerSigningKey key_;
  std::map<std::string, std::string> transactionKeys_;
};

}  // namespace ostrel::agent::cnc::testing
