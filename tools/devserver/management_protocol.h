#pragma once
// The server's half of message sealing: checks a sealed request from an agent (its Ed25519
// signature over the header bytes as received, then the payload decrypted with the server's X25519
// key of the transaction), and seals replies under the transaction's keys: the request's nonce and
// transaction echoed, the server's public key of the transaction in the header, the payload
// encrypted with AES-256-GCM under a key derived from both sides' transaction keys.
//
// The server's transaction keys are made on the first reply of a transaction and kept until Forget,
// at most `maxTransactions` of them (the least recently used goes first), so that agents that never
// close their transactions cannot grow the table without bound.
//
// Thread-safety: every member may be called from any thread; the key table locks internally.

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/cnc/messages/messages.h"
#include "core/result.h"
#include "devserver/management_crypto.h"

namespace ostrel::devserver {

namespace v1 = ::cnc::v1;

// A request as the server reads it.
struct Opened {
  v1::Header header;
  v1::Payload payload;
  bool encrypted = false;
};

// The agent's signature does not verify: the request is not the agent's.
inline const core::Error& ErrSignatureNotValid() {
  static const core::Error kErr = core::Error::New("signature is not valid");
  return kErr;
}

class ServerProtocol {
 public:
  static constexpr size_t kDefaultMaxTransactions = 4096;

  explicit ServerProtocol(std::shared_ptr<const SigningKey> key,
                          size_t maxTransactions = kDefaultMaxTransactions);

  const SigningKey& Key() const { return *key_; }

  // Verifies the signature with the agent's raw Ed25519 key (ErrSignatureNotValid), parses the
  // header ("header does not parse"), decrypts an encrypted payload with the server's key of the
  // transaction ("transaction key not found", "message authentication failed") and parses the
  // payload ("payload does not parse").
  [[nodiscard]] core::Result<Opened> Open(const v1::SealedMessage& message, std::string_view agentPublicKey);

  // A signed reply to `request`, encrypted when `encrypt`.
  [[nodiscard]] core::Result<v1::SealedMessage> Reply(const v1::Header& request, const v1::Payload& payload,
                                                      bool encrypt);

  // The server's raw X25519 private key of a transaction, made on first use.
  [[nodiscard]] core::Result<std::string> TransactionKey(const std::string& transaction);
  bool HoldsTransaction(const std::string& transaction) const;
  size_t Transactions() const;
  void Forget(const std::string& transaction);

 private:
  const std::shared_ptr<const SigningKey> key_;
  const size_t maxTransactions_;
  mutable std::mutex mu_;
  // Most recently used first; the map points into the list.
  std::list<std::pair<std::string, std::string>> order_;                                  // guarded by mu_
  std::map<std::string, std::list<std::pair<std::string, std::string>>::iterator> keys_;  // guarded by mu_
};

}  // namespace ostrel::devserver
