// What the management side refuses, and how it keeps its key and its operator's requests.

#include "devserver/management.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include "agent/cnc/identity.h"
#include "devserver/management_fixture.h"

namespace ostrel::devserver {
namespace {

namespace v1 = ::cnc::v1;
using testing::ManagementFixture;

const std::string kJobs(kManagementJobsPath);
const std::string kEnroll(kManagementEnrollPath);
const std::string kResults(kManagementResultsPath);

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The raw public key of a PEM certificate.
std::string certificateKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return "";
  std::string raw(32, '\0');
  size_t len = raw.size();
  EVP_PKEY_get_raw_public_key(X509_get0_pubkey(cert), reinterpret_cast<unsigned char*>(raw.data()), &len);
  X509_free(cert);
  return raw;
}

class ManagementTest : public ManagementFixture {
 protected:
  // A poll sealed by the agent (in clear: a new transaction), as bytes.
  v1::SealedMessage poll(agent::cnc::CryptoManager& crypto) {
    v1::Payload payload;
    payload.set_message_type(v1::Payload::MESSAGE_TYPE_EMPTY);
    return crypto.Seal(payload.SerializeAsString(), agent::cnc::GenerateTransactionID()).value().message;
  }
  // An enrolment for the agent's key whose certificate request names `name`.
  v1::SealedMessage enrolment(const std::string& name) {
    v1::EnrollRequest enroll;
    enroll.set_csr(agent::cnc::BuildCSR(name, *agentKey_).value());
    v1::Payload payload;
    payload.set_message_type(v1::Payload::MESSAGE_TYPE_ENROLL_REQUEST);
    payload.set_compressed_message(agent::cnc::CompressPayload(enroll.SerializeAsString()).value());
    return crypto_->Seal(payload.SerializeAsString(), agent::cnc::GenerateTransactionID()).value().message;
  }
  core::Error post(const std::string& path, const std::string& body,
                   std::shared_ptr<agent::cnc::HTTPMedium> medium = nullptr) {
    auto sent = (medium ? medium : medium_)->SendBytes(path, "POST", body);
    return sent.ok() ? core::Error() : sent.error();
  }
};

TEST_F(ManagementTest, RefusesWhatARealServerWouldRefuse) {
  ASSERT_FALSE(post(kEnroll, enrolment(crypto_->AgentCertificateName()).SerializeAsString()));
  auto strangerKey = agent::cnc::Ed25519PrivateKey::Generate().value();
  auto stranger = agent::cnc::NewCryptoManager({strangerKey, nullptr}, medium_).value();
  v1::SealedMessage forged = poll(*crypto_);
  forged.set_signature(strangerKey->Sign(forged.header()).value());
  v1::SealedMessage resultInAnotherTransaction;
  {
    v1::QueryResult r;
    r.set_id("no-such-query");
    v1::Payload payload;
    payload.set_message_type(v1::Payload::MESSAGE_TYPE_QUERY_RESULT);
    payload.set_compressed_message(agent::cnc::CompressPayload(r.SerializeAsString()).value());
    resultInAnotherTransaction =
        crypto_->Seal(payload.SerializeAsString(), agent::cnc::GenerateTransactionID()).value().message;
  }

  struct Case {
    const char* name;
    std::string path;
    std::string body;
    std::shared_ptr<agent::cnc::HTTPMedium> medium;
    int status;
  };
  const std::vector<Case> cases = {
      {"a poll of the enrolled agent", kJobs, poll(*crypto_).SerializeAsString(), nullptr, 200},
      {"another intake key", kJobs, poll(*crypto_).SerializeAsString(), newMedium("other-key", ""), 401},
      {"an agent that has not enrolled", kJobs, poll(*stranger).SerializeAsString(), nullptr, 449},
      {"a header signed by another key", kJobs, forged.SerializeAsString(), nullptr, 401},
      {"not a sealed message", kJobs, "\xff\xff garbage", nullptr, 400},
      {"a result under a transaction that carried no query", kResults,
       resultInAnotherTransaction.SerializeAsString(), nullptr, 400},
      {"an enrolment naming another agent", kEnroll,
       enrolment("0b9f6a3e-2d0c-4c51-9a34-5d1a2b7c8e90").SerializeAsString(), nullptr, 400},
      {"an enrolment of another key", kEnroll,
       [&] {
         v1::SealedMessage m = enrolment(crypto_->AgentCertificateName());
         m.set_signature(strangerKey->Sign(m.header()).value());
         return m.SerializeAsString();
       }(),
       nullptr, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = seen(c.path).size();
    (void)post(c.path, c.body, c.medium);
    const auto after = seen(c.path);
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(after.back().status, c.status);
  }
  EXPECT_EQ(management_->Agents(), std::vector<std::string>{crypto_->AgentCertificateName()});
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(management_->OpenTransactions(), 0u);
}

TEST_F(ManagementTest, AnswersWithoutCredentialsAre401) {
  httplib::Client client("127.0.0.1", port_);
  auto res = client.Get(std::string(kManagementCertPath).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  res = client.Get(std::string(kManagementCertPath).c_str(),
                   {{"Authorization", "IntakeKey intake-key-for-tests"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, management_->CertificatePem());
}

TEST_F(ManagementTest, ForcedStatusesCountDownAndClear) {
  management_->ForceStatus(503, 2);
  management_->ForceStatus(42, 1);  // refused: the two 503s stay
  for (int i = 0; i < 3; ++i) (void)post(kJobs, poll(*crypto_).SerializeAsString());
  management_->ForceStatus(502, 0);
  for (int i = 0; i < 2; ++i) (void)post(kJobs, poll(*crypto_).SerializeAsString());
  management_->ForceStatus(0, 5);
  (void)post(kJobs, poll(*crypto_).SerializeAsString());
  std::vector<int> statuses;
  for (const auto& s : seen(kJobs)) statuses.push_back(s.status);
  EXPECT_EQ(statuses, (std::vector<int>{503, 503, 449, 502, 502, 449}));
}

TEST_F(ManagementTest, QueueQueryChecksItsArguments) {
  EXPECT_EQ(management_->QueueQuery("", "").error().Message(), "query must be provided");
  EXPECT_EQ(management_->QueueQuery("agent-7", "SELECT 1").error().Message(), "invalid agent id \"agent-7\"");
  const auto a = management_->QueueQuery("0B9F6A3E-2D0C-4C51-9A34-5D1A2B7C8E90", "SELECT 1");
  const auto b = management_->QueueQuery("", "SELECT 1");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(management_->QueuedQueries("0b9f6a3e-2d0c-4c51-9a34-5d1a2b7c8e90"),
            1u);  // IDs compare in lower case
  EXPECT_EQ(management_->QueuedQueries(""), 1u);
}

TEST(ServerProtocolTest, KeepsAtMostItsBoundOfTransactionsDroppingTheLeastRecentlyUsed) {
  ServerProtocol protocol(SigningKey::Generate().value(), 2);
  const std::string a = protocol.TransactionKey("a").value();
  ASSERT_TRUE(protocol.TransactionKey("b").ok());
  EXPECT_EQ(protocol.TransactionKey("a").value(), a);  // the same key, and "a" is now the most recent
  ASSERT_TRUE(protocol.TransactionKey("c").ok());
  EXPECT_TRUE(protocol.HoldsTransaction("a"));
  EXPECT_FALSE(protocol.HoldsTransaction("b"));
  EXPECT_EQ(protocol.Transactions(), 2u);
  protocol.Forget("a");
  protocol.Forget("never-seen");
  EXPECT_EQ(protocol.Transactions(), 1u);
}

TEST(ManagementKeyTest, TheSigningKeyPersistsOwnerOnlyInTheStateDirectory) {
  agent::cnc::testing::TempDir dir;
  const std::string state = (dir.Path() / "state").string();
  EventSink sink;
  auto first = Management::New({.StateDirectory = state}, sink);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  const std::string keyFile = state + "/" + std::string(kManagementKeyFileName);
  struct stat st {};
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string pem = readFile(keyFile);
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);

  auto second = Management::New({.StateDirectory = state}, sink);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(readFile(keyFile), pem);
  EXPECT_EQ(certificateKey((*second)->CertificatePem()), certificateKey((*first)->CertificatePem()));
  auto inMemory = Management::New({}, sink);
  ASSERT_TRUE(inMemory.ok());
  EXPECT_NE(certificateKey((*inMemory)->CertificatePem()), certificateKey((*first)->CertificatePem()));

  std::ofstream(keyFile, std::ios::trunc) << "not a key";
  auto broken = Management::New({.StateDirectory = state}, sink);
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().Message().find("failed to parse PEM block containing the key"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::devserver
