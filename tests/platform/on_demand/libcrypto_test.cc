// The libcrypto functions defined by ostrel_libcrypto_on_demand, in a program linked as the agent
// is, against the real library opened on first use: known answers where the standards give them,
// round trips where keys are random, and the variadic key generation with each kind of argument.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/on_demand/load_death_test.h"

namespace ostrel::platform {
namespace {

using testing::LibraryLoadDeathTest;

bool libcryptoMapped() { return testing::LibraryMapped("libcrypto.so.3"); }

std::string hex(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

TEST_F(LibraryLoadDeathTest, OpensLibcryptoAtTheFirstCallOnly) {
  EXPECT_EXIT(
      {
        if (libcryptoMapped()) ::_exit(1);
        if (EVP_sha256() == nullptr) ::_exit(2);
        ::_exit(libcryptoMapped() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LibraryLoadDeathTest, AnIncompleteLibcryptoEndsTheProcessAtTheFirstCall) {
  testing::ScopedLibraryPath fake(OSTREL_FAKE_LIBCRYPTO_DIR);
  unsigned char byte = 0;
  EXPECT_EXIT(RAND_bytes(&byte, 1), ::testing::ExitedWithCode(127),
              "^ostrel: cannot load libcrypto\\.so\\.3: .*undefined symbol: ASN1_BIT_STRING_free\n$");
}

TEST(LibcryptoDigestTest, DigestsAndHMACMatchTheirStandardVectors) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  ASSERT_EQ(EVP_Digest("abc", 3, md, &size, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(hex(md, size), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr), 1);
  ASSERT_EQ(EVP_DigestUpdate(ctx.get(), "a", 1), 1);
  ASSERT_EQ(EVP_DigestUpdate(ctx.get(), "bc", 2), 1);
  ASSERT_EQ(EVP_DigestFinal_ex(ctx.get(), md, &size), 1);
  EXPECT_EQ(hex(md, size), "a9993e364706816aba3e25717850c26c9cd0d89d");

  const std::string data = "what do ya want for nothing?";
  ASSERT_NE(HMAC(EVP_sha256(), "Jefe", 4, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                 md, &size),
            nullptr);
  EXPECT_EQ(hex(md, size), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(LibcryptoKdfTest, HKDFMatchesItsStandardVector) {
  std::vector<unsigned char> ikm(22, 0x0b), salt, info;
  for (unsigned char b = 0x00; b <= 0x0c; ++b) salt.push_back(b);
  for (unsigned char b = 0xf0; b <= 0xf9; ++b) info.push_back(b);
  // Fetched once and kept, as the agent does (the agent never frees it either).
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  ASSERT_NE(kdf, nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", digest, 0),
      OSSL_PARAM_construct_octet_string("key", ikm.data(), ikm.size()),
      OSSL_PARAM_construct_octet_string("salt", salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string("info", info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  unsigned char okm[42];
  EXPECT_EQ(EVP_KDF_derive(ctx, okm, sizeof okm, params), 1);
  EXPECT_EQ(hex(okm, sizeof okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EVP_KDF_CTX_free(ctx);
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

TEST(LibcryptoKeyTest, GeneratesEachKindOfKeyWithTheArgumentItsTypeTakes) {
  struct Case {
    const char* type;
    Key key;
  };
  Case cases[] = {
      {"ED25519", Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free)},
      {"X25519", Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), EVP_PKEY_free)},
      {"EC", Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free)},
      {"RSA", Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}), EVP_PKEY_free)},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.key, nullptr) << c.type;
    EXPECT_EQ(EVP_PKEY_is_a(c.key.get(), c.type), 1) << c.type;
  }
}

TEST(LibcryptoKeyTest, SignsAndAgreesWithGeneratedKeys) {
  Key signer(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  const std::string message = "sealed header";
  const auto* tbs = reinterpret_cast<const unsigned char*>(message.data());
  unsigned char signature[64];
  size_t signatureSize = sizeof signature;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, signer.get()), 1);
  ASSERT_EQ(EVP_DigestSign(ctx.get(), signature, &signatureSize, tbs, message.size()), 1);
  ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, signer.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx.get(), signature, signatureSize, tbs, message.size()), 1);
  signature[0] ^= 1;
  ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, signer.get()), 1);
  EXPECT_NE(EVP_DigestVerify(ctx.get(), signature, signatureSize, tbs, message.size()), 1);

  Key a(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), EVP_PKEY_free);
  Key b(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), EVP_PKEY_free);
  auto agree = [](EVP_PKEY* mine, EVP_PKEY* theirs) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, mine, nullptr);
    unsigned char secret[32];
    size_t size = sizeof secret;
    EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx, theirs), 1);
    EXPECT_EQ(EVP_PKEY_derive(ctx, secret, &size), 1);
    EVP_PKEY_CTX_free(ctx);
    return hex(secret, size);
  };
  EXPECT_EQ(agree(a.get(), b.get()), agree(b.get(), a.get()));
}

// The update check's road: an RSA-PSS signature (SHA-256, MGF1-SHA-256) verified over a digest with
// the salt length taken from the signature, against a key read back from its SubjectPublicKeyInfo.
TEST(LibcryptoKeyTest, VerifiesRSAPSSSignaturesOfADigest) {
  Key signer(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}), EVP_PKEY_free);
  ASSERT_NE(signer, nullptr);
  const std::string message = "release bytes";
  const auto* tbs = reinterpret_cast<const unsigned char*>(message.data());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* signing = nullptr;
  ASSERT_EQ(EVP_DigestSignInit(md.get(), &signing, EVP_sha256(), nullptr, signer.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(signing, RSA_PKCS1_PSS_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(signing, EVP_sha256()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(signing, 20), 1);
  unsigned char signature[128];
  size_t signatureSize = sizeof signature;
  ASSERT_EQ(EVP_DigestSign(md.get(), signature, &signatureSize, tbs, message.size()), 1);

  unsigned char* der = nullptr;
  const int derSize = i2d_PUBKEY(signer.get(), &der);
  ASSERT_GT(derSize, 0);
  const unsigned char* p = der;
  Key verifier(d2i_PUBKEY(nullptr, &p, derSize), EVP_PKEY_free);
  OPENSSL_free(der);
  ASSERT_NE(verifier, nullptr);
  unsigned char digest[32];
  unsigned int digestSize = 0;
  ASSERT_EQ(EVP_Digest(message.data(), message.size(), digest, &digestSize, EVP_sha256(), nullptr), 1);

  auto verifies = [&](const unsigned char* sig) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, verifier.get(), nullptr);
    const bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_AUTO) == 1 &&
                    EVP_PKEY_verify(ctx, sig, signatureSize, digest, digestSize) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
  };
  EXPECT_TRUE(verifies(signature));
  signature[signatureSize / 2] ^= 1;
  EXPECT_FALSE(verifies(signature));
}

}  // namespace
}  // namespace ostrel::platform
