#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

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

const std::string kCert(kCertPath);

struct Prepared {
  std::string transaction;
  Sealed request;
  v1::SealedMessage reply;
};

class SealingConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agentKey_ = Ed25519PrivateKey::Generate().value();
    medium_ = std::make_shared<FakeMedium>();
    medium_->Answer(kCert, server_.Key().CertificatePem());
    manager_ = NewCryptoManager({agentKey_, nullptr}, medium_).value();
  }

  // Seals a request per transaction and has the (single-threaded) test server answer it.
  std::vector<Prepared> prepare(int count) {
    std::vector<Prepared> out;
    for (int i = 0; i < count; ++i) {
      Prepared p;
      p.transaction = GenerateTransactionID();
      p.request = manager_->Seal(v1::Payload().SerializeAsString(), p.transaction).value();
      TestServer::Opened opened;
      EXPECT_TRUE(server_.Open(p.request.message, agentKey_->PublicKey(), &opened));
      v1::Payload reply;
      reply.set_message_type(v1::Payload::MESSAGE_TYPE_EMPTY);
      p.reply = server_.Reply(opened.header, reply, true);
      out.push_back(std::move(p));
    }
    return out;
  }

  std::shared_ptr<const Ed25519PrivateKey> agentKey_;
  std::shared_ptr<FakeMedium> medium_;
  TestServer server_;
  std::shared_ptr<CryptoManager> manager_;
  log::CaptureForTest quiet_{log::Level::kInfo};  // keeps debug lines out of the test output
};

TEST_F(SealingConcurrencyTest, ServerKeySwapIsNeverSeenHalfDone) {
  constexpr int kReaders = 4;
  auto prepared = prepare(kReaders);
  ASSERT_FALSE(manager_->LoadServerSigningKey());
  TestServer other;

  std::atomic<bool> done{false};
  std::atomic<int> unexpected{0};
  std::atomic<int> accepted{0};
  std::atomic<int> rejected{0};
  std::latch start(kReaders + 1);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      start.arrive_and_wait();
      // At least a few rounds each, then until the writer has finished swapping.
      for (int i = 0; i < 20 || !done.load(); ++i) {
        auto out = manager_->Unseal(prepared[r].reply, prepared[r].request.nonce);
        if (out.ok()) {
          accepted.fetch_add(1);
        } else if (out.error().Message() == "signature is not valid") {
          rejected.fetch_add(1);
        } else {
          unexpected.fetch_add(1);
        }
      }
    });
  }
  start.arrive_and_wait();
  for (int i = 0; i < 200; ++i) {
    medium_->Answer(kCert, (i % 2 == 0 ? other : server_).Key().CertificatePem());
    ASSERT_FALSE(manager_->LoadServerSigningKey());
  }
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GT(accepted.load() + rejected.load(), 0);

  // The last load installed the original server's key: every reply verifies again.
  for (const auto& p : prepared) EXPECT_TRUE(manager_->Unseal(p.reply, p.request.nonce).ok());
}

TEST_F(SealingConcurrencyTest, ConcurrentSealsOfANewTransactionShareOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::string> publicKeys(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      auto sealed = manager_->Seal("p", "shared-transaction");
      v1::Header h;
      if (sealed.ok() && h.ParseFromString(sealed->message.header())) publicKeys[t] = h.public_key();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& k : publicKeys) {
    EXPECT_EQ(k.size(), 32u);
    EXPECT_EQ(k, publicKeys[0]);
  }
}

TEST_F(SealingConcurrencyTest, TransactionsRunInParallelWithLazyKeyLoadAndRefresh) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20;
  auto prepared = prepare(kThreads * kPerThread);
  std::atomic<int> failures{0};
  std::latch start(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        const Prepared& p = prepared[t * kPerThread + i];
        auto unsealed = manager_->Unseal(p.reply, p.request.nonce);
        auto result = manager_->Seal("result", p.transaction);
        v1::Header h;
        if (!unsealed.ok() || !result.ok() || !h.ParseFromString(result->message.header()) ||
            h.payload_iv().empty()) {
          failures.fetch_add(1);
        }
        manager_->RemoveTransaction(p.transaction);
      }
    });
  }
  start.arrive_and_wait();
  for (int i = 0; i < 50; ++i) {
    if (manager_->LoadServerSigningKey()) failures.fetch_add(1);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& p : prepared) EXPECT_FALSE(manager_->HoldsTransaction(p.transaction));
}

}  // namespace
}  // namespace ostrel::agent::cnc
