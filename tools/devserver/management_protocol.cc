/*
 * Seals replies to agents and opens their requests, keeping one X25519 private key per
 * transaction. Reply creates or reuses that key and sends its public half; the agent can then
 * encrypt to it, and Open looks the key up again to decrypt. The keys sit in a list ordered by
 * recent use, with a map from transaction to list node, both guarded by mu_, until Forget or the
 * size limit removes them.
 */
#include "devserver/management_protocol.h"

#include <algorithm>

namespace ostrel::devserver {

// At least one entry is allowed, so TransactionKey cannot evict the key it has just added.
ServerProtocol::ServerProtocol(std::shared_ptr<const SigningKey> key, size_t maxTransactions)
    : key_(std::move(key)), maxTransactions_(std::max<size_t>(maxTransactions, 1)) {}

core::Result<std::string> ServerProtocol::TransactionKey(const std::string& transaction) {
  {
    std::lock_guard lock(mu_);
    if (auto it = keys_.find(transaction); it != keys_.end()) {
      // Moves the node to the front without invalidating iterators, so the map entry stays
      // correct.
      order_.splice(order_.begin(), order_, it->second);
      return it->second->second;
    }
  }
  // Generated with the lock released, so other threads are not held up; that is why the lookup is
  // repeated afterwards.
  auto fresh = NewX25519PrivateKey();
  if (!fresh.ok()) return fresh.error();
  std::lock_guard lock(mu_);
  // Another request of the same transaction may have made one meanwhile: both must use one key.
  if (auto it = keys_.find(transaction); it != keys_.end()) return it->second->second;
  order_.emplace_front(transaction, std::move(*fresh));
  keys_[transaction] = order_.begin();
  // Drops the least recently used keys. With a limit of 2 and keys B, A in the list, adding C
  // evicts A, and encrypted messages for A no longer open.
  while (order_.size() > maxTransactions_) {
    keys_.erase(order_.back().first);
    order_.pop_back();
  }
  return order_.front().second;
}

bool ServerProtocol::HoldsTransaction(const std::string& transaction) const {
  std::lock_guard lock(mu_);
  return keys_.count(transaction) != 0;
}

size_t ServerProtocol::Transactions() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

void ServerProtocol::Forget(const std::string& transaction) {
  std::lock_guard lock(mu_);
  if (auto it = keys_.find(transaction); it != keys_.end()) {
    // The list node goes first, while the map entry still holds its iterator.
    order_.erase(it->second);
    keys_.erase(it);
  }
}

core::Result<Opened> ServerProtocol::Open(const v1::SealedMessage& message, std::string_view agentPublicKey) {
  // Checked over the header bytes as received, before parsing, because serializing them again
  // might not reproduce the same bytes.
  if (!VerifyEd25519(agentPublicKey, message.header(), message.signature())) {
    return ErrSignatureNotValid();
  }
  Opened out;
  if (!out.header.ParseFromString(message.header())) return core::Error::New("header does not parse");
  std::string plain = message.payload();
  // The presence of an IV alone marks a payload as encrypted; without one it is parsed as it is.
  out.encrypted = !out.header.payload_iv().empty();
  if (out.encrypted) {
    std::string priv;
    {
      std::lock_guard lock(mu_);
      auto it = keys_.find(out.header.transaction());
      // Open never creates a key: a new one could not decrypt what was sealed to another.
      if (it == keys_.end()) return core::Error::New("transaction key not found");
      priv = it->second->second;
    }
    auto key = DeriveKey(priv, out.header.public_key(), out.header.hkdf_salt());
    if (!key.ok()) return key.error();
    auto opened = AesGcmOpen(*key, out.header.payload_iv(), message.payload());
    if (!opened.ok()) return opened.error();
    plain = std::move(*opened);
  }
  if (!out.payload.ParseFromString(plain)) return core::Error::New("payload does not parse");
  return out;
}

core::Result<v1::SealedMessage> ServerProtocol::Reply(const v1::Header& request, const v1::Payload& payload,
                                                      bool encrypt) {
  auto priv = TransactionKey(request.transaction());
  if (!priv.ok()) return priv.error();
  auto pub = X25519PublicKey(*priv);
  if (!pub.ok()) return pub.error();
  v1::Header header;
  header.set_source(request.source());
  header.set_nonce(request.nonce());
  header.set_transaction(request.transaction());
  // Sent even in an unencrypted reply, so the agent can encrypt its next message.
  header.set_public_key(*pub);
  std::string body = payload.SerializeAsString();
  if (encrypt) {
    auto iv = RandomBytes(12);
    auto salt = RandomBytes(32);
    if (!iv.ok()) return iv.error();
    if (!salt.ok()) return salt.error();
    // A fresh salt gives each reply its own AES key, although the transaction's private key is
    // reused.
    auto key = DeriveKey(*priv, request.public_key(), *salt);
    if (!key.ok()) return key.error();
    auto sealed = AesGcmSeal(*key, *iv, body);
    if (!sealed.ok()) return sealed.error();
    header.set_payload_iv(std::move(*iv));
    header.set_hkdf_salt(std::move(*salt));
    body = std::move(*sealed);
  }
  v1::SealedMessage message;
  message.set_version(1);
  message.set_header(header.SerializeAsString());
  message.set_payload(std::move(body));
  // Signs the exact bytes being sent, so every header field must be set before this point.
  auto signature = key_->Sign(message.header());
  if (!signature.ok()) return signature.error();
  message.set_signature(std::move(*signature));
  return message;
}

}  // namespace ostrel::devserver
