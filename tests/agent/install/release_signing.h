#pragma once
// Release signing for tests: a throwaway RSA key pair made once per test program, and the
// signatures a release server would publish (RSA-PSS with SHA-256 and a chosen salt length), or
// the older PKCS #1 v1.5 padding that the agent must refuse.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ostrel::agent::install::testing {

enum class Padding { kPSSDigestSalt, kPSSMaxSalt, kPKCS1v15 };

class ReleaseKey {
 public:
  // 2048 bits: the agent checks the padding and the key type, not the size, and a smaller key
  // keeps each test program's start quick.
  static const ReleaseKey& Shared() {
    static const ReleaseKey key(2048);
    return key;
  }
  explicit ReleaseKey(unsigned bits)
      : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{bits}), &EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("RSA key generation failed");
  }

  std::string PublicPEM() const {
    std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new(BIO_s_mem()), &BIO_free_all);
    PEM_write_bio_PUBKEY(bio.get(), key_.get());
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
  }

  std::string Sign(std::string_view message, Padding padding = Padding::kPSSDigestSalt) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key_.get()) != 1) {
      throw std::runtime_error("sign init");
    }
    if (padding != Padding::kPKCS1v15) {
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256());
      EVP_PKEY_CTX_set_rsa_pss_saltlen(
          pctx, padding == Padding::kPSSMaxSalt ? RSA_PSS_SALTLEN_MAX : RSA_PSS_SALTLEN_DIGEST);
    }
    size_t len = 0;
    EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    std::string sig(len, '\0');
    if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
      throw std::runtime_error("sign");
    }
    sig.resize(len);
    return sig;
  }

  std::string SignBase64(std::string_view message, Padding padding = Padding::kPSSDigestSalt) const {
    const std::string sig = Sign(message, padding);
    std::string out(4 * ((sig.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(sig.data()), static_cast<int>(sig.size()));
    out.resize(static_cast<size_t>(n));
    return out;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
};

}  // namespace ostrel::agent::install::testing
