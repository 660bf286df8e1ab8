#include "agent/cnc/crypto.h"

#include <gtest/gtest.h>

#include <functional>

#include "agent/cnc/fake_medium.h"
#include "agent/cnc/identity.h"
#include "agent/cnc/signing_key.h"
#include "agent/cnc/test_server.h"
#include "core/log.h"

namespace ostrel::agent::cnc {
namespace {

namespace v1 = ::cnc::v1;
using testing::FakeMedium;
using testing::TestServer;

const std::string kCert(kCertPath);
const std::string kEnroll(kEnrollPath);

v1::Payload pollPayload() {
  v1::Payload p;
  p.set_timestamp(1700000000123456789);
  p.set_intake_key("intake-key");
  p.set_message_type(v1::Payload::MESSAGE_TYPE_EMPTY);
  auto* info = p.mutable_agent_info();
  info->set_name("host-1");
  info->set_hostname("host-1");
  info->set_version("v1.0.0");
  info->set_os_family("windows");
  info->add_roles("playbook-runner");
  return p;
}

v1::Payload queryPayload(const std::string& text) {
  v1::Query q;
  q.set_id("query-7");
  q.set_query(text);
  v1::Payload p;
  p.set_timestamp(1700000000999);
  p.set_message_type(v1::Payload::MESSAGE_TYPE_QUERY);
  p.set_compressed_message(CompressPayload(q.SerializeAsString()).value());
  return p;
}

class SealingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agentKey_ = Ed25519PrivateKey::Generate().value();
    medium_ = std::make_shared<FakeMedium>();
    medium_->Answer(kCert, server_.Key().CertificatePem());
    manager_ = NewCryptoManager({agentKey_, nullptr}, medium_).value();
  }

  // Seals a poll, lets the server open it and answer with `reply` (encrypted or not).
  struct Exchange {
    Sealed request;
    TestServer::Opened opened;
    v1::SealedMessage reply;
  };
  Exchange exchange(const std::string& transaction, const v1::Payload& reply, bool encrypt) {
    Exchange ex;
    ex.request = manager_->Seal(pollPayload().SerializeAsString(), transaction).value();
    EXPECT_TRUE(server_.Open(ex.request.message, agentKey_->PublicKey(), &ex.opened));
    ex.reply = server_.Reply(ex.opened.header, reply, encrypt);
    return ex;
  }

  std::shared_ptr<const Ed25519PrivateKey> agentKey_;
  std::shared_ptr<FakeMedium> medium_;
  TestServer server_;
  std::shared_ptr<CryptoManager> manager_;
  log::CaptureForTest quiet_{log::Level::kInfo};  // keeps debug lines out of the test output
};

TEST_F(SealingTest, FirstMessageOfATransactionTravelsInClear) {
  const std::string payload = pollPayload().SerializeAsString();
  auto sealed = manager_->Seal(payload, "tx-1");
  ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
  const v1::SealedMessage& m = sealed->message;
  EXPECT_EQ(m.version(), 1u);
  EXPECT_EQ(m.payload(), payload);
  EXPECT_EQ(m.signature().size(), 64u);

  TestServer::Opened opened;
  ASSERT_TRUE(server_.Open(m, agentKey_->PublicKey(), &opened));
  EXPECT_FALSE(opened.encrypted);
  EXPECT_EQ(opened.header.source(), manager_->AgentCertificateName());
  EXPECT_EQ(opened.header.source(), GetCommonNameFromPublicKey(agentKey_->PublicKey()).value());
  EXPECT_EQ(opened.header.transaction(), "tx-1");
  EXPECT_EQ(opened.header.public_key().size(), 32u);
  EXPECT_EQ(opened.header.nonce().size(), 16u);
  EXPECT_EQ(opened.header.nonce(), sealed->nonce);
  EXPECT_TRUE(opened.header.hkdf_salt().empty());
  EXPECT_TRUE(opened.header.payload_iv().empty());
  EXPECT_EQ(opened.payload.intake_key(), "intake-key");

  // Each seal takes a new nonce but keeps the transaction's key.
  auto again = manager_->Seal(payload, "tx-1").value();
  v1::Header h2;
  ASSERT_TRUE(h2.ParseFromString(again.message.header()));
  EXPECT_NE(h2.nonce(), opened.header.nonce());
  EXPECT_EQ(h2.public_key(), opened.header.public_key());
  EXPECT_TRUE(h2.payload_iv().empty());
  EXPECT_TRUE(medium_->Requests().empty());  // sealing never contacts the server
}

TEST_F(SealingTest, RoundTripThenLaterMessagesAreEncrypted) {
  for (bool encryptReply : {true, false}) {
    SCOPED_TRACE(encryptReply ? "encrypted reply" : "reply in clear");
    const std::string tx = GenerateTransactionID();
    log::CaptureForTest capture(log::Level::kDebug);
    auto ex = exchange(tx, queryPayload("SELECT * FROM list_processes()"), encryptReply);
    auto unsealed = manager_->Unseal(ex.reply, ex.request.nonce);
    ASSERT_TRUE(unsealed.ok()) << unsealed.error().Message();
    EXPECT_EQ(unsealed->transaction, tx);
    ASSERT_EQ(unsealed->payload.message_type(), v1::Payload::MESSAGE_TYPE_QUERY);
    v1::Query q;
    ASSERT_TRUE(q.ParseFromString(DecompressPayload(unsealed->payload.compressed_message()).value()));
    EXPECT_EQ(q.query(), "SELECT * FROM list_processes()");
    auto validated = capture.WithMessage("Headers validated");
    ASSERT_EQ(validated.size(), 1u);
    EXPECT_NE(validated[0].find("\"source\":\"" + manager_->AgentCertificateName() + "\""),
              std::string::npos);

    // The result of the query goes back encrypted under the transaction's keys.
    v1::QueryResult result;
    result.set_id("query-7");
    result.set_status(v1::QueryResult::QUERY_STATUS_FINISHED);
    result.set_success(true);
    v1::Payload resultPayload;
    resultPayload.set_message_type(v1::Payload::MESSAGE_TYPE_QUERY_RESULT);
    resultPayload.set_compressed_message(CompressPayload(result.SerializeAsString()).value());
    const std::string plain = resultPayload.SerializeAsString();
    auto sealed = manager_->Seal(plain, tx).value();
    TestServer::Opened opened;
    ASSERT_TRUE(server_.Open(sealed.message, agentKey_->PublicKey(), &opened));
    EXPECT_TRUE(opened.encrypted);
    EXPECT_EQ(opened.header.payload_iv().size(), 12u);
    EXPECT_EQ(opened.header.hkdf_salt().size(), 32u);
    EXPECT_EQ(opened.header.public_key(), ex.opened.header.public_key());
    EXPECT_EQ(sealed.message.payload().size(), plain.size() + 16);
    EXPECT_EQ(opened.payload.SerializeAsString(), plain);

    manager_->RemoveTransaction(tx);
    EXPECT_FALSE(manager_->HoldsTransaction(tx));
    // After removal the transaction starts afresh: in clear, with a new agent key.
    auto fresh = manager_->Seal(plain, tx).value();
    TestServer::Opened reopened;
    ASSERT_TRUE(server_.Open(fresh.message, agentKey_->PublicKey(), &reopened));
    EXPECT_FALSE(reopened.encrypted);
    EXPECT_NE(reopened.header.public_key(), ex.opened.header.public_key());
    manager_->RemoveTransaction(tx);
  }
  EXPECT_EQ(medium_->CountFor(kCert), 1u);  // loaded lazily, once
}

// Each case breaks one check and every later one, so the reported text shows the order.
TEST_F(SealingTest, UnsealChecksFailInOrderWithTheirTexts) {
  testing::ServerSigningKey otherServer;
  struct Case {
    const char* name;
    std::function<void(v1::SealedMessage*, const std::string& nonce)> breakIt;
    std::string message;  // exact text, or the prefix for messages that carry a cause
    bool prefixOnly = false;
  };
  auto editHeader = [&](v1::SealedMessage* m, const std::function<void(v1::Header*)>& edit) {
    v1::Header h;
    ASSERT_TRUE(h.ParseFromString(m->header()));
    edit(&h);
    m->set_header(h.SerializeAsString());
    server_.Resign(m);
  };
  auto breakLater = [](v1::Header* h) {
    h->set_public_key("short");
    h->set_transaction("unknown-transaction");
  };
  const Case cases[] = {
      {"other signer",
       [&](v1::SealedMessage* m, const std::string&) {
         m->set_header("\xff\xff\xff");
         m->set_signature(otherServer.Sign(m->header()));
       },
       "signature is not valid"},
      {"signature over other bytes",
       [&](v1::SealedMessage* m, const std::string&) {
         m->set_header(m->header() + std::string("\x3a\x01x", 3));
       },
       "signature is not valid"},
      {"header not a Header",
       [&](v1::SealedMessage* m, const std::string&) {
         m->set_header("\xff\xff\xff");
         server_.Resign(m);
       },
       "failed to parse the header"},
      {"other source",
       [&](v1::SealedMessage* m, const std::string&) {
         editHeader(m, [&](v1::Header* h) {
           h->set_source("00000000-0000-5000-8000-000000000000");
           h->set_nonce("other");
           breakLater(h);
         });
       },
       "source is not valid"},
      {"other nonce",
       [&](v1::SealedMessage* m, const std::string&) {
         editHeader(m, [&](v1::Header* h) {
           h->set_nonce(std::string(16, 'n'));
           breakLater(h);
         });
       },
       "nonce is not valid"},
      {"truncated nonce",
       [&](v1::SealedMessage* m, const std::string& nonce) {
         editHeader(m, [&](v1::Header* h) { h->set_nonce(nonce.substr(0, 15)); });
       },
       "nonce is not valid"},
      {"bad server transaction key",
       [&](v1::SealedMessage* m, const std::string&) { editHeader(m, breakLater); },
       "invalid X25519 public key", true},
      {"no agent key for the transaction",
       [&](v1::SealedMessage* m, const std::string&) {
         editHeader(m, [](v1::Header* h) { h->set_transaction("unknown-transaction"); });
         m->set_payload("garbage");
       },
       "transaction key not found"},
      {"bad tag",
       [&](v1::SealedMessage* m, const std::string&) {
         std::string p = m->payload();
         p.back() = static_cast<char>(p.back() ^ 1);
         m->set_payload(p);
       },
       "message authentication failed"},
      {"ciphertext under another salt",
       [&](v1::SealedMessage* m, const std::string&) {
         editHeader(m, [](v1::Header* h) { h->set_hkdf_salt(std::string(32, 's')); });
       },
       "message authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tx = GenerateTransactionID();
    auto ex = exchange(tx, queryPayload("x"), true);
    c.breakIt(&ex.reply, ex.request.nonce);
    auto out = manager_->Unseal(ex.reply, ex.request.nonce);
    ASSERT_FALSE(out.ok());
    if (c.prefixOnly) {
      EXPECT_EQ(out.error().Message().rfind(c.message, 0), 0u) << out.error().Message();
    } else {
      EXPECT_EQ(out.error().Message(), c.message);
    }
    manager_->RemoveTransaction(tx);
  }

  // A clear payload that is not a Payload.
  auto ex = exchange("tx-clear", queryPayload("x"), false);
  ex.reply.set_payload("\xff\xff\xff");
  auto out = manager_->Unseal(ex.reply, ex.request.nonce);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "failed to parse the payload");
}

TEST_F(SealingTest, RejectedHeadersLeaveTheTransactionInClear) {
  auto ex = exchange("tx-r", queryPayload("x"), true);
  auto out = manager_->Unseal(ex.reply, "another nonce");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "nonce is not valid");
  // The server's transaction key of a rejected reply is not recorded: the next seal is in clear.
  v1::Header h;
  ASSERT_TRUE(h.ParseFromString(manager_->Seal("p", "tx-r").value().message.header()));
  EXPECT_TRUE(h.payload_iv().empty());
}

TEST_F(SealingTest, ServerKeyLoadFailures) {
  const core::Error transport = core::Error::New("auth error");
  const struct {
    const char* name;
    std::function<void(FakeMedium&)> script;
    std::string message;
    bool logged;
  } cases[] = {
      {"transport", [&](FakeMedium& m) { m.Fail(kCert, transport); }, "auth error", false},
      {"no PEM", [](FakeMedium& m) { m.Answer(kCert, "not a certificate"); },
       "Failed to parse PEM block containing the server certificate", false},
      {"not a certificate",
       [](FakeMedium& m) {
         m.Answer(kCert, "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n");
       },
       "failed to parse the certificate", true},
      {"not Ed25519", [](FakeMedium& m) { m.Answer(kCert, testing::EcCertificatePem()); },
       "Failed to assert type of public key", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto medium = std::make_shared<FakeMedium>();
    c.script(*medium);
    auto manager = NewCryptoManager({agentKey_, nullptr}, medium).value();
    log::CaptureForTest capture;
    // The first Unseal loads the key, and its failure is returned before anything else is checked.
    auto sealed = manager->Seal("p", "tx").value();
    auto out = manager->Unseal(sealed.message, sealed.nonce);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Message().rfind(c.message, 0), 0u) << out.error().Message();
    if (c.name == std::string("transport")) {
      EXPECT_TRUE(out.error() == transport);
    }
    EXPECT_EQ(capture.WithMessage("Failed to load certificate from PEM").size(), c.logged ? 1u : 0u);
  }
}

TEST_F(SealingTest, ReloadReplacesTheKeyAndAFailedReloadKeepsIt) {
  auto ex = exchange("tx-a", queryPayload("x"), true);
  ASSERT_TRUE(manager_->Unseal(ex.reply, ex.request.nonce).ok());

  medium_->Answer(kCert, "garbage");
  ASSERT_TRUE(manager_->LoadServerSigningKey());
  ASSERT_TRUE(manager_->Unseal(ex.reply, ex.request.nonce).ok()) << "old key kept";

  TestServer other;
  medium_->Answer(kCert, other.Key().CertificatePem());
  ASSERT_FALSE(manager_->LoadServerSigningKey());
  auto out = manager_->Unseal(ex.reply, ex.request.nonce);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "signature is not valid");
  TestServer::Opened opened;
  ASSERT_TRUE(other.Open(ex.request.message, agentKey_->PublicKey(), &opened));
  EXPECT_TRUE(manager_->Unseal(other.Reply(opened.header, queryPayload("y"), false), ex.request.nonce).ok());
}

TEST_F(SealingTest, TransactionCachesEvictTheLeastRecentlyUsed) {
  constexpr size_t n = CryptoManager::kTransactionCacheSize;
  std::vector<std::string> ids;
  for (size_t i = 0; i <= n; ++i) ids.push_back("tx-" + std::to_string(i));
  for (size_t i = 0; i < n; ++i) ASSERT_TRUE(manager_->Seal("p", ids[i]).ok());
  ASSERT_TRUE(manager_->Seal("p", ids[0]).ok());  // refreshes ids[0]
  ASSERT_TRUE(manager_->Seal("p", ids[n]).ok());  // evicts ids[1]
  EXPECT_TRUE(manager_->HoldsTransaction(ids[0]));
  EXPECT_FALSE(manager_->HoldsTransaction(ids[1]));
  EXPECT_TRUE(manager_->HoldsTransaction(ids[2]));
  EXPECT_TRUE(manager_->HoldsTransaction(ids[n]));
}

TEST_F(SealingTest, EvictedAgentKeyIsReplacedAndStillEncrypts) {
  auto ex = exchange("tx-e", queryPayload("x"), true);
  ASSERT_TRUE(manager_->Unseal(ex.reply, ex.request.nonce).ok());
  for (size_t i = 0; i < CryptoManager::kTransactionCacheSize; ++i) {
    ASSERT_TRUE(manager_->Seal("p", "filler-" + std::to_string(i)).ok());
  }
  // The agent key of tx-e is gone; the server key is still held.
  auto sealed = manager_->Seal(queryPayload("result").SerializeAsString(), "tx-e").value();
  TestServer::Opened opened;
  ASSERT_TRUE(server_.Open(sealed.message, agentKey_->PublicKey(), &opened));
  EXPECT_TRUE(opened.encrypted);
  EXPECT_NE(opened.header.public_key(), ex.opened.header.public_key());
}

TEST_F(SealingTest, NonceGeneratorIsUsedAndItsErrorReturned) {
  int calls = 0;
  auto manager = NewCryptoManager({agentKey_,
                                   [&]() -> core::Result<std::string> {
                                     if (++calls == 2) return core::Error::New("entropy gone");
                                     return std::string("fixed-nonce-0001");
                                   }},
                                  medium_)
                     .value();
  auto first = manager->Seal("p", "tx-n").value();
  EXPECT_EQ(first.nonce, "fixed-nonce-0001");
  v1::Header h;
  ASSERT_TRUE(h.ParseFromString(first.message.header()));
  EXPECT_EQ(h.nonce(), "fixed-nonce-0001");
  auto second = manager->Seal("p", "tx-other");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "entropy gone");
  EXPECT_FALSE(manager->HoldsTransaction("tx-other"));
}

TEST_F(SealingTest, EnrollSendsASignedRequestAndForgetsItsTransaction) {
  medium_->Answer(kEnroll, "ignored body");
  log::CaptureForTest capture;
  ASSERT_FALSE(manager_->Enroll(pollPayload()));
  EXPECT_EQ(capture.WithMessage("Successfully enrolled").size(), 1u);

  auto requests = medium_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, kEnroll);
  EXPECT_EQ(requests[0].method, "POST");
  v1::SealedMessage sent;
  ASSERT_TRUE(sent.ParseFromString(requests[0].body));
  TestServer::Opened opened;
  ASSERT_TRUE(server_.Open(sent, agentKey_->PublicKey(), &opened));
  EXPECT_FALSE(opened.encrypted);
  EXPECT_EQ(opened.payload.message_type(), v1::Payload::MESSAGE_TYPE_ENROLL_REQUEST);
  EXPECT_EQ(opened.payload.intake_key(), "intake-key");
  EXPECT_EQ(opened.payload.agent_info().os_family(), "windows");
  EXPECT_EQ(opened.payload.timestamp(), 1700000000123456789);
  v1::EnrollRequest enroll;
  ASSERT_TRUE(enroll.ParseFromString(DecompressPayload(opened.payload.compressed_message()).value()));
  EXPECT_EQ(enroll.csr().rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
  EXPECT_EQ(opened.header.transaction().size(), 36u);
  EXPECT_FALSE(manager_->HoldsTransaction(opened.header.transaction()));

  const core::Error refused = core::Error::New("server error");
  medium_->Fail(kEnroll, refused);
  log::CaptureForTest quiet;
  core::Error err = manager_->Enroll(pollPayload());
  EXPECT_TRUE(err == refused);
  EXPECT_TRUE(quiet.WithMessage("Successfully enrolled").empty());
  v1::SealedMessage second;
  ASSERT_TRUE(second.ParseFromString(medium_->Requests().back().body));
  TestServer::Opened secondOpened;
  ASSERT_TRUE(server_.Open(second, agentKey_->PublicKey(), &secondOpened));
  EXPECT_FALSE(manager_->HoldsTransaction(secondOpened.header.transaction()));
}

TEST(CryptoManagerTest, ConstructorValidates) {
  auto key = Ed25519PrivateKey::Generate().value();
  EXPECT_EQ(NewCryptoManager({nullptr, nullptr}, std::make_shared<FakeMedium>()).error().Message(),
            "signing key must be provided");
  EXPECT_EQ(NewCryptoManager({key, nullptr}, nullptr).error().Message(), "medium must be provided");
}

}  // namespace
}  // namespace ostrel::agent::cnc
