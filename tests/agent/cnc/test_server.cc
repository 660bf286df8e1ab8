#include "agent/cnc/test_server.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace ostrel::agent::cnc::testing {

namespace {

const unsigned char* u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test server: ") + what);
}

std::string selfSignedPem(EVP_PKEY* key, const EVP_MD* md) {
  X509* cert = X509_new();
  check(cert != nullptr, "X509_new");
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test server"),
                             -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  check(X509_sign(cert, key, md) > 0, "X509_sign");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  X509_free(cert);
  return pem;
}

EVP_PKEY* keygen(int id) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(id, nullptr);
  EVP_PKEY* key = nullptr;
  check(ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1, "keygen");
  EVP_PKEY_CTX_free(ctx);
  return key;
}

std::string rawPublic(EVP_PKEY* key) {
  std::string out(32, '\0');
  size_t len = out.size();
  check(EVP_PKEY_get_raw_public_key(key, u(out), &len) == 1, "raw public key");
  return out;
}

}  // namespace

ServerSigningKey::ServerSigningKey() : key_(keygen(EVP_PKEY_ED25519)) {
  certPem_ = selfSignedPem(static_cast<EVP_PKEY*>(key_), nullptr);
}

ServerSigningKey::~ServerSigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string ServerSigningKey::Sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = sig.size();
  check(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
            EVP_DigestSign(ctx, u(sig), &len, u(message), message.size()) == 1,
        "sign");
  EVP_MD_CTX_free(ctx);
  return sig;
}

std::string EcCertificatePem() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  check(key != nullptr, "EC keygen");
  std::string pem = selfSignedPem(key, EVP_sha256());
  EVP_PKEY_free(key);
  return pem;
}

bool VerifyEd25519(std::string_view rawPublicKey, std::string_view message, std::string_view signature) {
  EVP_PKEY* key =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u(rawPublicKey), rawPublicKey.size());
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, u(signature), signature.size(), u(message), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

std::string DeriveKey(std::string_view rawPrivate, std::string_view rawPublic, std::string_view salt) {
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u(rawPrivate), rawPrivate.size());
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u(rawPublic), rawPublic.size());
  check(priv && pub, "X25519 keys");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
  std::string secret(32, '\0');
  size_t len = secret.size();
  check(EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, pub) == 1 &&
            EVP_PKEY_derive(ctx, u(secret), &len) == 1,
        "X25519");
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(priv);
  EVP_PKEY_free(pub);

  // HKDF through the EVP_PKEY interface, a different route from the agent's EVP_KDF one.
  EVP_PKEY_CTX* kdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::string key(32, '\0');
  size_t keyLen = key.size();
  check(kdf && EVP_PKEY_derive_init(kdf) == 1 && EVP_PKEY_CTX_set_hkdf_md(kdf, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(kdf, u(salt), static_cast<int>(salt.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(kdf, u(secret), static_cast<int>(secret.size())) == 1 &&
            EVP_PKEY_derive(kdf, u(key), &keyLen) == 1,
        "HKDF");
  EVP_PKEY_CTX_free(kdf);
  return key;
}

std::string AesGcmSeal(std::string_view key, std::string_view iv, std::string_view plaintext) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plaintext.size() + 16, '\0');
  int len = 0, fin = 0;
  check(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, u(key), u(iv)) == 1 &&
            EVP_EncryptUpdate(ctx, u(out), &len, u(plaintext), static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, u(out) + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, u(out) + len + fin) == 1,
        "AES-GCM seal");
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

bool AesGcmOpen(std::string_view key, std::string_view iv, std::string_view ciphertext,
                std::string* plaintext) {
  if (ciphertext.size() < 16) return false;
  const size_t n = ciphertext.size() - 16;
  std::string tag(ciphertext.substr(n));
  plaintext->assign(n, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  const bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, u(key), u(iv)) == 1 &&
                  EVP_DecryptUpdate(ctx, u(*plaintext), &len, u(ciphertext), static_cast<int>(n)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx, u(*plaintext) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

std::string Random(size_t n) {
  std::string out(n, '\0');
  check(RAND_bytes(u(out), static_cast<int>(n)) == 1, "random");
  return out;
}

const std::string& TestServer::TransactionKey(const std::string& transaction) {
  auto it = transactionKeys_.find(transaction);
  if (it != transactionKeys_.end()) return it->second;
  EVP_PKEY* key = keygen(EVP_PKEY_X25519);
  std::string raw(32, '\0');
  size_t len = raw.size();
  check(EVP_PKEY_get_raw_private_key(key, u(raw), &len) == 1, "raw private key");
  EVP_PKEY_free(key);
  return transactionKeys_[transaction] = raw;
}

bool TestServer::Open(const v1::SealedMessage& message, std::string_view agentPublicKey, Opened* out) {
  if (!VerifyEd25519(agentPublicKey, message.header(), message.signature())) {
    ADD_FAILURE() << "agent signature does not verify";
    return false;
  }
  if (!out->header.ParseFromString(message.header())) {
    ADD_FAILURE() << "header does not parse";
    return false;
  }
  std::string plain = message.payload();
  out->encrypted = !out->header.payload_iv().empty();
  if (out->encrypted) {
    const std::string key = DeriveKey(TransactionKey(out->header.transaction()), out->header.public_key(),
                                      out->header.hkdf_salt());
    if (!AesGcmOpen(key, out->header.payload_iv(), message.payload(), &plain)) {
      ADD_FAILURE() << "payload does not decrypt";
      return false;
    }
  }
  if (!out->payload.ParseFromString(plain)) {
    ADD_FAILURE() << "payload does not parse";
    return false;
  }
  return true;
}

v1::SealedMessage TestServer::Reply(const v1::Header& request, const v1::Payload& payload, bool encrypt) {
  const std::string& priv = TransactionKey(request.transaction());
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u(priv), priv.size());
  v1::Header header;
  header.set_source(request.source());
  header.set_nonce(request.nonce());
  header.set_transaction(request.transaction());
  header.set_public_key(rawPublic(key));
  EVP_PKEY_free(key);
  std::string body = payload.SerializeAsString();
  if (encrypt) {
    header.set_payload_iv(Random(12));
    header.set_hkdf_salt(Random(32));
    body = AesGcmSeal(DeriveKey(priv, request.public_key(), header.hkdf_salt()), header.payload_iv(), body);
  }
  v1::SealedMessage message;
  message.set_version(1);
  message.set_header(header.SerializeAsString());
  message.set_payload(body);
  message.set_signature(key_.Sign(message.header()));
  return message;
}

}  // namespace ostrel::agent::cnc::testing
