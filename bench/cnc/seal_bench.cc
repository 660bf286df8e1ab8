// The agent's round trip on an open transaction, both directions encrypted: Seal of a 1 KiB
// request and Unseal of a 1 KiB reply (BM_AgentRoundTrip), against the bare OpenSSL operations that
// round trip needs (BM_BareAgentRoundTrip): an Ed25519 signature and a verification, two X25519
// agreements, two HKDF-SHA256 derivations, AES-256-GCM encryption and decryption of 1 KiB. The
// figure is the ratio of items per second (CPU time), agent over bare, from the same run.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "agent/cnc/crypto.h"
#include "agent/cnc/fake_medium.h"
#include "agent/cnc/signing_key.h"
#include "agent/cnc/test_server.h"
#include "core/log.h"

namespace ostrel::agent::cnc {
namespace {

namespace v1 = ::cnc::v1;
using testing::FakeMedium;
using testing::TestServer;

constexpr size_t kPayloadSize = 1024;
const std::string kFixedNonce(16, '\x2a');

std::string payloadOf(v1::Payload::MessageType type) {
  v1::Payload p;
  p.set_timestamp(1700000000000000000);
  p.set_message_type(type);
  p.set_compressed_message(testing::Random(kPayloadSize));
  return p.SerializeAsString();
}

// The agent with one transaction whose server key is known, and a reply of the server on it.
struct Agent {
  Agent() {
    key = Ed25519PrivateKey::Generate().value();
    auto medium = std::make_shared<FakeMedium>();
    medium->Answer(std::string(kCertPath), server.Key().CertificatePem());
    // A fixed nonce lets one reply of the server answer every request of the loop.
    manager = NewCryptoManager({key, [] { return core::Result<std::string>(kFixedNonce); }}, medium).value();
    transaction = GenerateTransactionID();
    request = payloadOf(v1::Payload::MESSAGE_TYPE_QUERY_RESULT);
    auto first = manager->Seal(request, transaction).value();
    TestServer::Opened opened;
    if (!server.Open(first.message, key->PublicKey(), &opened)) throw std::runtime_error("open");
    v1::Payload reply;
    reply.ParseFromString(payloadOf(v1::Payload::MESSAGE_TYPE_QUERY));
    replyMessage = server.Reply(opened.header, reply, true);
    if (!manager->Unseal(replyMessage, kFixedNonce)) throw std::runtime_error("unseal");
  }
  TestServer server;
  std::shared_ptr<const Ed25519PrivateKey> key;
  std::shared_ptr<CryptoManager> manager;
  std::string transaction;
  std::string request;
  v1::SealedMessage replyMessage;
};

void BM_AgentRoundTrip(benchmark::State& state) {
  Agent agent;
  for (auto _ : state) {
    auto sealed = agent.manager->Seal(agent.request, agent.transaction);
    auto unsealed = agent.manager->Unseal(agent.replyMessage, sealed->nonce);
    if (!unsealed) state.SkipWithError("unseal failed");
    benchmark::DoNotOptimize(unsealed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AgentRoundTrip);

// ---- The bare operations ----------------------------------------------------------------------

EVP_CIPHER* aes256gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

const unsigned char* u(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

struct Keys {
  Keys() {
    signer = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    mine = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    theirs = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  }
  ~Keys() {
    EVP_PKEY_free(signer);
    EVP_PKEY_free(mine);
    EVP_PKEY_free(theirs);
  }
  EVP_PKEY* signer;
  EVP_PKEY* mine;
  EVP_PKEY* theirs;
};

std::string sign(EVP_PKEY* key, const std::string& msg) {
  std::string sig(64, '\0');
  size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, u(sig), &len, u(msg), msg.size());
  EVP_MD_CTX_free(ctx);
  return sig;
}

bool verify(EVP_PKEY* key, const std::string& msg, const std::string& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key);
  const bool ok = EVP_DigestVerify(ctx, u(sig), sig.size(), u(msg), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

std::string agree(EVP_PKEY* mine, EVP_PKEY* theirs, const std::string& salt) {
  std::string secret(32, '\0');
  size_t len = secret.size();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, theirs);
  EVP_PKEY_derive(ctx, u(secret), &len);
  EVP_PKEY_CTX_free(ctx);
  std::string key(32, '\0');
  // Algorithms fetched once, as a careful caller does: the reference is the cheapest use.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string("key", secret.data(), secret.size()),
      OSSL_PARAM_construct_octet_string("salt", const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_KDF_derive(kctx, u(key), key.size(), params);
  EVP_KDF_CTX_free(kctx);
  return key;
}

std::string seal(const std::string& key, const std::string& iv, const std::string& plain) {
  std::string out(plain.size() + 16, '\0');
  int len = 0, fin = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, aes256gcm(), u(key), u(iv), nullptr);
  EVP_EncryptUpdate(ctx, u(out), &len, u(plain), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, u(out) + len, &fin);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, u(out) + len + fin);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

bool open(const std::string& key, const std::string& iv, const std::string& sealed, std::string* plain) {
  const size_t n = sealed.size() - 16;
  plain->assign(n, '\0');
  std::string tag = sealed.substr(n);
  int len = 0, fin = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex2(ctx, aes256gcm(), u(key), u(iv), nullptr);
  EVP_DecryptUpdate(ctx, u(*plain), &len, u(sealed), static_cast<int>(n));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  const bool ok = EVP_DecryptFinal_ex(ctx, u(*plain) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

struct BareInputs {
  BareInputs() {
    signature = sign(keys.signer, header);
    sealed = seal(agree(keys.mine, keys.theirs, salt), iv, payload);
  }
  Keys keys;
  std::string header = testing::Random(130);  // about the size of a serialised header
  std::string payload = testing::Random(kPayloadSize + 20);
  std::string iv = testing::Random(12);
  std::string salt = testing::Random(32);
  std::string signature;  // of `header`
  std::string sealed;     // `payload` sealed under the agreed key
};

// The sending side of one message: agreement, HKDF, encryption, signature.
void bareSend(const BareInputs& in) {
  auto sealed = seal(agree(in.keys.mine, in.keys.theirs, in.salt), in.iv, in.payload);
  auto sig = sign(in.keys.signer, in.header);
  benchmark::DoNotOptimize(sealed);
  benchmark::DoNotOptimize(sig);
}

// The receiving side: verification, agreement, HKDF, decryption.
void bareReceive(const BareInputs& in) {
  std::string plain;
  if (!verify(in.keys.signer, in.header, in.signature)) throw std::runtime_error("verify");
  if (!open(agree(in.keys.mine, in.keys.theirs, in.salt), in.iv, in.sealed, &plain)) {
    throw std::runtime_error("open");
  }
  benchmark::DoNotOptimize(plain);
}

void BM_BareAgentRoundTrip(benchmark::State& state) {
  BareInputs in;
  for (auto _ : state) {
    bareSend(in);     // Seal
    bareReceive(in);  // Unseal
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareAgentRoundTrip);

}  // namespace
}  // namespace ostrel::agent::cnc

int main(int argc, char** argv) {
  ostrel::log::SetLevel(ostrel::log::Level::kInfo);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
