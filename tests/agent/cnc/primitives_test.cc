#include "agent/cnc/primitives.h"

#include <gtest/gtest.h>

#include <set>

#include "agent/cnc/identity.h"
#include "agent/cnc/signing_key.h"
#include "core/uuid.h"

namespace ostrel::agent::cnc {
namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::shared_ptr<const Ed25519PrivateKey> ed25519FromSeed(std::string_view seedHex) {
  const std::string seed = unhex(seedHex);
  ossl::PkeyPtr key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  return Ed25519PrivateKey::FromKey(PrivateKey(ossl::Share(std::move(key)))).value();
}

TEST(PrimitivesTest, Ed25519MatchesRfc8032) {
  const struct {
    const char* seed;
    const char* pub;
    const char* message;
    const char* signature;
  } vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf"
       "5f0595bbe"
       "24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2"
       "eaeb4302a"
       "eeb00d291612bb0c00"},
  };
  for (const auto& v : vectors) {
    auto key = ed25519FromSeed(v.seed);
    EXPECT_EQ(hex(key->PublicKey()), v.pub);
    auto sig = key->Sign(unhex(v.message));
    ASSERT_TRUE(sig.ok());
    EXPECT_EQ(hex(*sig), v.signature);
    auto pub = Ed25519PublicKey::Parse(unhex(v.pub)).value();
    EXPECT_TRUE(pub->Verify(unhex(v.message), *sig));
    std::string tampered = *sig;
    tampered[5] = static_cast<char>(tampered[5] ^ 1);
    EXPECT_FALSE(pub->Verify(unhex(v.message), tampered));
    EXPECT_FALSE(pub->Verify(unhex(v.message), sig->substr(0, 63)));
  }
}

TEST(PrimitivesTest, HkdfMatchesRfc5869) {
  // Test case 3: SHA-256, empty salt and info; the first 32 bytes of OKM.
  auto key = GenerateHKDFKey(unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), "");
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ(hex(*key), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
  // The salt takes part: a different salt gives a different key.
  EXPECT_NE(GenerateHKDFKey(unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), "salt").value(), *key);
}

TEST(PrimitivesTest, X25519AgreementMatchesRfc7748ThroughHkdf) {
  auto alice =
      X25519PrivateKey::FromRaw(unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  ASSERT_TRUE(alice.ok());
  EXPECT_EQ(hex((*alice)->PublicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto bob =
      X25519PublicKey::Parse(unhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  ASSERT_TRUE(bob.ok());
  const std::string shared = unhex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  const std::string salt(32, '\x5a');
  auto key = GetEncryptionKey(**alice, **bob, salt);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ(*key, GenerateHKDFKey(shared, salt).value());
}

TEST(PrimitivesTest, LowOrderPeerKeysAreRefused) {
  auto mine = X25519PrivateKey::Generate().value();
  // u = 0 and u = 1 are points of small order: the shared secret would be all zero.
  for (const std::string& u : {std::string(32, '\0'), std::string("\x01") + std::string(31, '\0')}) {
    auto peer = X25519PublicKey::Parse(u);
    ASSERT_TRUE(peer.ok());
    EXPECT_FALSE(GetEncryptionKey(*mine, **peer, "salt").ok());
  }
  EXPECT_FALSE(X25519PublicKey::Parse(std::string(31, '\x09')).ok());
  EXPECT_FALSE(X25519PublicKey::Parse(std::string(33, '\x09')).ok());
}

TEST(PrimitivesTest, AesGcmMatchesPublishedVectors) {
  // GCM test cases 13 and 14 (AES-256, zero key, zero IV).
  const std::string key(32, '\0');
  const std::string iv(12, '\0');
  EXPECT_EQ(hex(EncryptWithAESGCM(key, iv, "").value()), "530f8afbc74536b9a963b4f1c4cb738b");
  auto ct = EncryptWithAESGCM(key, iv, std::string(16, '\0'));
  ASSERT_TRUE(ct.ok());
  EXPECT_EQ(hex(*ct), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(DecryptWithAESGCM(key, iv, *ct).value(), std::string(16, '\0'));
}

TEST(PrimitivesTest, AesGcmRejectsTamperingAndBadSizes) {
  const std::string key = RandomBytes(32).value();
  const std::string iv = RandomBytes(12).value();
  const std::string ct = EncryptWithAESGCM(key, iv, "attack at dawn").value();
  for (size_t i : {size_t{0}, ct.size() - 1}) {
    std::string bad = ct;
    bad[i] = static_cast<char>(bad[i] ^ 0x80);
    auto out = DecryptWithAESGCM(key, iv, bad);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Message(), "message authentication failed");
  }
  EXPECT_EQ(DecryptWithAESGCM(key, iv, ct.substr(0, 10)).error().Message(), "message authentication failed");
  EXPECT_FALSE(DecryptWithAESGCM(RandomBytes(32).value(), iv, ct).ok());
  EXPECT_FALSE(EncryptWithAESGCM(std::string(31, 'k'), iv, "x").ok());
  EXPECT_FALSE(EncryptWithAESGCM(key, std::string(16, 'i'), "x").ok());
  // A 16-byte key selects AES-128.
  const std::string key128 = RandomBytes(16).value();
  EXPECT_EQ(DecryptWithAESGCM(key128, iv, EncryptWithAESGCM(key128, iv, "short key").value()).value(),
            "short key");
}

TEST(PrimitivesTest, NonceLayout) {
  using namespace std::chrono;
  const struct {
    int64_t seconds;
    const char* prefix;
  } cases[] = {
      {0x01020304, "01020304"},
      {1700000000, "6553f100"},
      {(int64_t{1} << 32) + 5, "00000005"},  // truncated to 32 bits
  };
  for (const auto& c : cases) {
    auto nonce = GenerateNonceAt(system_clock::time_point(seconds(c.seconds)) + milliseconds(999));
    ASSERT_TRUE(nonce.ok());
    ASSERT_EQ(nonce->size(), 16u);
    EXPECT_EQ(hex(nonce->substr(0, 4)), c.prefix);
  }
  const auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const std::string nonce = GenerateNonce().value();
  const auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const auto* b = reinterpret_cast<const uint8_t*>(nonce.data());
  const int64_t stamp = int64_t{b[0]} << 24 | b[1] << 16 | b[2] << 8 | b[3];
  EXPECT_GE(stamp, static_cast<uint32_t>(before));
  EXPECT_LE(stamp, static_cast<uint32_t>(after));
  EXPECT_NE(GenerateNonce().value().substr(4), nonce.substr(4));
}

TEST(PrimitivesTest, TransactionIdsAreRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = GenerateTransactionID();
    ASSERT_EQ(id.size(), 36u);
    auto parsed = core::Uuid::Parse(id);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->Version(), 4);
    EXPECT_EQ(parsed->String(), id);  // lower case
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(IdentityTest, CertificateNameIsUuid5OfTheKeyDigest) {
  // Expected value computed independently (SHA-256 of the SPKI DER, then UUIDv5 in the namespace).
  auto name =
      GetCommonNameFromPublicKey(unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "9ba628ef-b7cd-5d5c-9727-2facb1a0c751");
  EXPECT_FALSE(GetCommonNameFromPublicKey("short").ok());
}

}  // namespace
}  // namespace ostrel::agent::cnc
