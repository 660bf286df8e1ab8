#include "agent/cnc/primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>

#include "core/uuid.h"

namespace ostrel::agent::cnc {

namespace {

constexpr size_t kGcmIvSize = 12;
constexpr size_t kGcmTagSize = 16;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Algorithms are fetched once: an implicit fetch on every call costs more than the operation.
EVP_KDF* hkdf() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

const EVP_CIPHER* aesGcm(size_t keySize) {
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* const aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  switch (keySize) {
    case 16:
      return aes128;
    case 24:
      return aes192;
    case 32:
      return aes256;
    default:
      return nullptr;
  }
}

core::Result<ossl::CipherCtxPtr> gcmContext(std::string_view key, std::string_view iv, bool encrypt) {
  const EVP_CIPHER* cipher = aesGcm(key.size());
  if (cipher == nullptr) return core::Error::New("invalid AES key size " + std::to_string(key.size()));
  if (iv.size() != kGcmIvSize)
    return core::Error::New("invalid AES-GCM nonce size " + std::to_string(iv.size()));
  ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, bytes(key), bytes(iv), encrypt ? 1 : 0, nullptr) != 1) {
    return ossl::LastError("failed to initialise AES-GCM");
  }
  return ctx;
}

}  // namespace

core::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > INT_MAX || RAND_bytes(bytes(out), static_cast<int>(n)) != 1) {
    return ossl::LastError("secure random source failed");
  }
  return out;
}

core::Result<std::string> GenerateNonce() { return GenerateNonceAt(std::chrono::system_clock::now()); }

core::Result<std::string> GenerateNonceAt(std::chrono::system_clock::time_point now) {
  auto random = RandomBytes(12);
  if (!random) return random.error();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const auto t = static_cast<uint32_t>(static_cast<uint64_t>(seconds));
  std::string nonce;
  nonce.reserve(16);
  nonce.push_back(static_cast<char>(t >> 24));
  nonce.push_back(static_cast<char>(t >> 16));
  nonce.push_back(static_cast<char>(t >> 8));
  nonce.push_back(static_cast<char>(t));
  nonce += *random;
  return nonce;
}

std::string GenerateTransactionID() { return core::Uuid::NewV4().String(); }

core::Result<std::shared_ptr<const X25519PrivateKey>> X25519PrivateKey::Generate() {
  ossl::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!key) return ossl::LastError("failed to generate an X25519 key");
  return fromPkey(std::move(key));
}

core::Result<std::shared_ptr<const X25519PrivateKey>> X25519PrivateKey::FromRaw(std::string_view raw) {
  if (raw.size() != 32)
    return core::Error::New("invalid X25519 private key: length " + std::to_string(raw.size()));
  ossl::PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(raw), raw.size()));
  if (!key) return ossl::LastError("invalid X25519 private key");
  return fromPkey(std::move(key));
}

core::Result<std::shared_ptr<const X25519PrivateKey>> X25519PrivateKey::fromPkey(ossl::PkeyPtr key) {
  std::string pub(32, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), bytes(pub), &len) != 1 || len != pub.size()) {
    return ossl::LastError("failed to read the X25519 public key");
  }
  return std::shared_ptr<const X25519PrivateKey>(
      new X25519PrivateKey(ossl::Share(std::move(key)), std::move(pub)));
}

core::Result<std::shared_ptr<const X25519PublicKey>> X25519PublicKey::Parse(std::string_view raw) {
  if (raw.size() != 32)
    return core::Error::New("invalid X25519 public key: length " + std::to_string(raw.size()));
  ossl::PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(raw), raw.size()));
  if (!key) return ossl::LastError("invalid X25519 public key");
  return std::shared_ptr<const X25519PublicKey>(new X25519PublicKey(ossl::Share(std::move(key))));
}

core::Result<std::shared_ptr<const Ed25519PublicKey>> Ed25519PublicKey::Parse(std::string_view raw) {
  if (raw.size() != 32)
    return core::Error::New("invalid Ed25519 public key: length " + std::to_string(raw.size()));
  ossl::PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(raw), raw.size()));
  if (!key) return ossl::LastError("invalid Ed25519 public key");
  return std::shared_ptr<const Ed25519PublicKey>(
      new Ed25519PublicKey(ossl::Share(std::move(key)), std::string(raw)));
}

core::Result<std::shared_ptr<const Ed25519PublicKey>> Ed25519PublicKey::FromPkey(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_is_a(key, "ED25519") != 1) return core::Error::New("not an Ed25519 key");
  std::string raw(32, '\0');
  size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, bytes(raw), &len) != 1 || len != raw.size()) {
    return ossl::LastError("failed to read the Ed25519 public key");
  }
  return Parse(raw);
}

bool Ed25519PublicKey::Verify(std::string_view message, std::string_view signature) const {
  ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  const bool ok =
      ctx && signature.size() == 64 &&
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

core::Result<std::string> GenerateHKDFKey(std::string_view secret, std::string_view salt) {
  if (hkdf() == nullptr) return ossl::LastError("HKDF is not available");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(hkdf()), &EVP_KDF_CTX_free);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string key(32, '\0');
  if (!ctx || EVP_KDF_derive(ctx.get(), bytes(key), key.size(), params) != 1) {
    return ossl::LastError("HKDF failed");
  }
  return key;
}

core::Result<std::string> GetEncryptionKey(const X25519PrivateKey& privateKey,
                                           const X25519PublicKey& publicKey, std::string_view salt) {
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey.Get(), nullptr));
  std::string secret(32, '\0');
  size_t len = secret.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), publicKey.Get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), bytes(secret), &len) != 1 || len != secret.size()) {
    // OpenSSL itself refuses an all-zero result, so a low-order peer key ends here.
    return ossl::LastError("X25519 key agreement failed");
  }
  static const std::string kZero(32, '\0');
  if (CRYPTO_memcmp(secret.data(), kZero.data(), kZero.size()) == 0) {
    return core::Error::New("X25519 shared secret is all zero");
  }
  auto key = GenerateHKDFKey(secret, salt);
  OPENSSL_cleanse(secret.data(), secret.size());
  return key;
}

core::Result<std::string> EncryptWithAESGCM(std::string_view key, std::string_view iv,
                                            std::string_view plaintext) {
  auto ctx = gcmContext(key, iv, true);
  if (!ctx) return ctx.error();
  if (plaintext.size() > INT_MAX - kGcmTagSize) return core::Error::New("AES-GCM plaintext too large");
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  int len = 0;
  int finalLen = 0;
  if (EVP_CipherUpdate(ctx->get(), bytes(out), &len, bytes(plaintext), static_cast<int>(plaintext.size())) !=
          1 ||
      EVP_CipherFinal_ex(ctx->get(), bytes(out) + len, &finalLen) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, bytes(out) + len + finalLen) != 1) {
    return ossl::LastError("AES-GCM encryption failed");
  }
  return out;
}

core::Result<std::string> DecryptWithAESGCM(std::string_view key, std::string_view iv,
                                            std::string_view ciphertext) {
  auto ctx = gcmContext(key, iv, false);
  if (!ctx) return ctx.error();
  if (ciphertext.size() < kGcmTagSize) return core::Error::New("message authentication failed");
  if (ciphertext.size() > INT_MAX) return core::Error::New("AES-GCM ciphertext too large");
  const size_t bodySize = ciphertext.size() - kGcmTagSize;
  std::string tag(ciphertext.substr(bodySize));
  std::string out(bodySize, '\0');
  int len = 0;
  int finalLen = 0;
  if (EVP_CipherUpdate(ctx->get(), bytes(out), &len, bytes(ciphertext), static_cast<int>(bodySize)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1) {
    return ossl::LastError("AES-GCM decryption failed");
  }
  if (EVP_CipherFinal_ex(ctx->get(), bytes(out) + len, &finalLen) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    ERR_clear_error();
    return core::Error::New("message authentication failed");
  }
  return out;
}

}  // namespace ostrel::agent::cnc
