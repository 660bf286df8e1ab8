#include "agent/cnc/signing_key.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <climits>

#include "agent/cnc/private_file.h"
#include "platform/whole_file.h"

namespace ostrel::agent::cnc {

namespace {

// Wipes key material held in a std::string once it is no longer needed.
class Wiped {
 public:
  explicit Wiped(std::string& s) : s_(s) {}
  ~Wiped() { OPENSSL_cleanse(s_.data(), s_.size()); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  std::string& s_;
};

}  // namespace

bool PrivateKey::IsEd25519() const { return key_ && EVP_PKEY_is_a(key_.get(), "ED25519") == 1; }

core::Result<std::shared_ptr<const Ed25519PrivateKey>> Ed25519PrivateKey::Generate() {
  ossl::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return ossl::LastError("failed to generate an Ed25519 key");
  return FromKey(PrivateKey(ossl::Share(std::move(key))));
}

core::Result<std::shared_ptr<const Ed25519PrivateKey>> Ed25519PrivateKey::FromKey(const PrivateKey& key) {
  if (!key.IsEd25519()) return core::Error::New("key type is not ED25519");
  std::string pub(32, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.Get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 ||
      len != pub.size()) {
    return ossl::LastError("failed to read the Ed25519 public key");
  }
  return std::shared_ptr<const Ed25519PrivateKey>(new Ed25519PrivateKey(key, std::move(pub)));
}

core::Result<std::string> Ed25519PrivateKey::Sign(std::string_view message) const {
  ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.Get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != sig.size()) {
    return ossl::LastError("failed to sign with the Ed25519 key");
  }
  return sig;
}

core::Result<std::string> PrivateKeyAsPem(const PrivateKey& key) {
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key.Get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return ossl::LastError("failed to encode the private key");
  }
  std::string pem = ossl::BioContents(bio.get());
  // The memory BIO held the key in clear: wipe it before it is freed.
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(bio.get(), &mem);
  if (mem != nullptr && mem->data != nullptr) OPENSSL_cleanse(mem->data, mem->length);
  return pem;
}

core::Result<PrivateKey> PrivateKeyFromPem(std::string_view pem) {
  std::string der;
  Wiped wipe(der);
  if (!ossl::FirstPemBlock(pem, &der))
    return core::Error::New("failed to parse PEM block containing the key");
  if (der.size() > LONG_MAX) return core::Error::New("failed to parse PKCS #8 private key");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return ossl::LastError("failed to parse PKCS #8 private key");
  ossl::PkeyPtr key(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key) return ossl::LastError("failed to parse PKCS #8 private key");
  return PrivateKey(ossl::Share(std::move(key)));
}

core::Result<std::shared_ptr<const Ed25519PrivateKey>> ED25519PrivateKeyFromPem(std::string_view pem) {
  auto key = PrivateKeyFromPem(pem);
  if (!key) return key.error();
  return Ed25519PrivateKey::FromKey(*key);
}

core::Result<std::shared_ptr<const Ed25519PrivateKey>> LoadPemSigningKey(const std::filesystem::path& path) {
  auto content = platform::ReadWholeFile(path.string());
  if (!content) return content.error();
  Wiped wipe(*content);
  return ED25519PrivateKeyFromPem(*content);
}

core::Result<std::shared_ptr<const Ed25519PrivateKey>> CreateSigningKey(const std::filesystem::path& path) {
  auto key = Ed25519PrivateKey::Generate();
  if (!key) return key.error();
  auto pem = PrivateKeyAsPem((*key)->Key());
  if (!pem) return pem.error();
  Wiped wipe(*pem);
  if (core::Error err = WritePrivateFile(path, *pem, ExistingFile::kKeep)) {
    if (err.Code() == EEXIST) return LoadPemSigningKey(path);
    return err;
  }
  return key;
}

core::Result<std::shared_ptr<const Ed25519PrivateKey>> LoadOrCreateSigningKey(
    const std::filesystem::path& path) {
  auto key = LoadPemSigningKey(path);
  if (!key && key.error().Code() == ENOENT) return CreateSigningKey(path);
  return key;
}

}  // namespace ostrel::agent::cnc
