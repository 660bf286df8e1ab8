#pragma once
// The development server's side of the sealing protocol (devserver/management_protocol.h), which is
// written directly on OpenSSL and not on the agent's own helpers, adapted for tests: every failure
// fails the calling test instead of returning an error.
//
// Not thread-safe except where stated; tests use one per fixture.

#include <memory>
#include <string>
#include <string_view>

#include "agent/cnc/messages/messages.h"
#include "devserver/management_protocol.h"

namespace ostrel::agent::cnc::testing {

namespace v1 = ::cnc::v1;

// An Ed25519 key pair with a self-signed certificate holding it.
class ServerSigningKey {
 public:
  ServerSigningKey();

  const std::string& CertificatePem() const { return key_->CertificatePem(); }
  std::string Sign(std::string_view message) const;  // thread-safe
  const std::shared_ptr<const devserver::SigningKey>& Shared() const { return key_; }

 private:
  std::shared_ptr<const devserver::SigningKey> key_;
};

// A self-signed certificate for a P-256 key (not an Ed25519 key).
std::string EcCertificatePem();

// `n` bytes from the secure random source.
std::string Random(size_t n);

class TestServer {
 public:
  using Opened = devserver::Opened;

  TestServer() : protocol_(key_.Shared()) {}

  ServerSigningKey& Key() { return key_; }

  // Checks the agent's signature, parses the header and decrypts the payload with the server's
  // key of the transaction. Fails the calling test (and returns false) on any fault.
  bool Open(const v1::SealedMessage& message, std::string_view agentPublicKey, Opened* out);

  // A reply to `request`: echoes source, nonce and transaction, carries the server's X25519 key of
  // the transaction (made on first use), and encrypts the payload when `encrypt`.
  v1::SealedMessage Reply(const v1::Header& request, const v1::Payload& payload, bool encrypt);

  // The server's raw X25519 private key of `transaction` (made on first use), for tests that seal a
  // reply of their own making; Forget drops it.
  std::string TransactionKey(const std::string& transaction);
  void Forget(const std::string& transaction) { protocol_.Forget(transaction); }

  // Re-signs a message whose header bytes a test has changed.
  void Resign(v1::SealedMessage* message) const { message->set_signature(key_.Sign(message->header())); }

 private:
  ServerSigningKey key_;
  devserver::ServerProtocol protocol_;
};

}  // namespace ostrel::agent::cnc::testing
