#pragma once
// CryptoManager owns every key of the command channel and turns payloads into signed, optionally
// encrypted SealedMessages and back.
//
// Keys: the agent's long-lived Ed25519 signing key (its public key gives the agent certificate
// name); the server's Ed25519 signing key, fetched from the server's certificate; and per
// transaction one X25519 key pair on each side, from which the AES-256-GCM key of the payloads is
// derived. The first message of a transaction travels in clear; once the server's reply has been
// unsealed, later messages of that transaction are encrypted. Signatures cover the header bytes.
//
// Thread-safety: Seal, Unseal, RemoveTransaction, LoadServerSigningKey and Enroll may be called
// from any number of threads at once. The transaction caches lock internally; the server key is an
// immutable value replaced as a whole under a lock, so a check always sees one complete key.
// Ownership: the medium is shared with the other users of the channel and kept alive by the manager.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/cnc/lru_cache.h"
#include "agent/cnc/medium.h"
#include "agent/cnc/messages/messages.h"
#include "agent/cnc/primitives.h"
#include "agent/cnc/signer.h"
#include "core/result.h"

namespace ostrel::agent::cnc {

struct CryptoManagerConfig {
  // The agent's signing key; required.
  std::shared_ptr<const Signer> agentSigningKey;
  // Returns a fresh nonce; GenerateNonce when empty. Called from concurrent Seals, so it must be
  // safe to call from several threads at once.
  std::function<core::Result<std::string>()> nonceGenerator;
};

// A sealed request and the nonce of its header, against which the reply is checked.
struct Sealed {
  ::cnc::v1::SealedMessage message;
  std::string nonce;
};

// A reply's decoded payload and the transaction named in its header.
struct Unsealed {
  ::cnc::v1::Payload payload;
  std::string transaction;
};

class CryptoManager {
 public:
  static constexpr size_t kTransactionCacheSize = 128;

  CryptoManager(const CryptoManager&) = delete;
  CryptoManager& operator=(const CryptoManager&) = delete;

  const std::string& AgentCertificateName() const { return agentCertificateName_; }

  // Fetches the server certificate ("GET /v1/xdr-agent/cert") and makes its Ed25519 key the server
  // key, replacing any earlier one. On failure the earlier key stays.
  [[nodiscard]] core::Error LoadServerSigningKey();

  // Seals a serialised Payload under `transaction`, creating the agent's key of the transaction
  // when absent and encrypting when the server's key of the transaction is known.
  [[nodiscard]] core::Result<Sealed> Seal(std::string_view payload, const std::string& transaction);

  // Checks a reply against the nonce that Seal returned for the request, records the server's
  // transaction key and decodes the payload. Fails, in this order of checks, with the server-key
  // load error, "signature is not valid", a header parse error, "source is not valid", "nonce is not
  // valid", a public-key error, "transaction key not found", "message authentication failed", a
  // payload parse error.
  [[nodiscard]] core::Result<Unsealed> Unseal(const ::cnc::v1::SealedMessage& message,
                                              std::string_view expectedNonce);

  // Forgets both keys of the transaction; absent entries are no error.
  void RemoveTransaction(const std::string& transaction);

  // Sends the enrolment (a certificate request for the agent key) with the given poll payload,
  // under a transaction of its own that is removed afterwards.
  [[nodiscard]] core::Error Enroll(::cnc::v1::Payload payload);

  // True when either cache holds a key of the transaction.
  bool HoldsTransaction(const std::string& transaction) const;

 private:
  friend core::Result<std::shared_ptr<CryptoManager>> NewCryptoManager(CryptoManagerConfig config,
                                                                       std::shared_ptr<Medium> medium);
  CryptoManager(CryptoManagerConfig config, std::shared_ptr<Medium> medium, std::string name);

  core::Result<std::shared_ptr<const X25519PrivateKey>> getTransactionPrivateKey(
      const std::string& transaction, bool create);
  core::Result<::cnc::v1::Header> verifyAndUnsealHeader(const ::cnc::v1::SealedMessage& message,
                                                        std::string_view expectedNonce);
  std::shared_ptr<const Ed25519PublicKey> serverSigningKey() const;

  const CryptoManagerConfig config_;
  const std::shared_ptr<Medium> medium_;
  const std::string agentCertificateName_;

  mutable std::mutex serverKeyMu_;
  std::shared_ptr<const Ed25519PublicKey> serverSigningKey_;  // guarded by serverKeyMu_; null until loaded

  LruCache<std::string, std::shared_ptr<const X25519PrivateKey>> transactionPrivateKeys_;
  LruCache<std::string, std::shared_ptr<const X25519PublicKey>> transactionPublicKeys_;
};

// Computes the agent certificate name from the signer's public key and creates the two caches. Does
// not contact the server. Fails with "signing key must be provided" or "medium must be provided".
[[nodiscard]] core::Result<std::shared_ptr<CryptoManager>> NewCryptoManager(CryptoManagerConfig config,
                                                                            std::shared_ptr<Medium> medium);

}  // namespace ostrel::agent::cnc
