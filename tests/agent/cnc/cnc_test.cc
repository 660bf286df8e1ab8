#include "agent/cnc/cnc.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/cnc/protocol_server.h"
#include "agent/cnc/signing_key.h"
#include "agent/cnc/temp_dir.h"
#include "agent/config/config.h"
#include "core/log.h"

namespace ostrel::agent::cnc {
namespace {

namespace v1 = ::cnc::v1;
namespace fs = std::filesystem;
using testing::ProtocolServer;

const std::string kJobs(kJobsPath);
const std::string kEnroll(kEnrollPath);
const std::string kResults(kResultsPath);
const std::string kCert(kCertPath);

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The agent's state root under a temporary directory, its signing key made in advance so that
// the server knows which key the agent signs with.
class CnCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("OSTREL_ROOT", root_.Path().c_str(), 1);
    config::ResetForTest();
    config::InitDirectories();
    configDir_ = config::ConfigDirectory();
    fs::create_directories(configDir_);
    agentKey_ = LoadOrCreateSigningKey(configDir_ / std::string(kSigningKeyFileName)).value();
    server_ = std::make_unique<ProtocolServer>(agentKey_->PublicKey());
    std::tie(ctx_, cancel_) = core::WithCancel(core::Context::Background());
  }
  void TearDown() override {
    cancel_();
    config::ResetForTest();
    ::unsetenv("OSTREL_ROOT");
    config::InitDirectories();
  }

  Config config() {
    Config c;
    c.serverURL = server_->URL();
    c.intakeKey = "intake-key";
    c.context = ctx_;
    c.queries = std::make_shared<QueryChannel>(0);
    c.results = std::make_shared<ResultChannel>(0);
    c.serverPollingInterval = std::chrono::milliseconds(5);
    c.serverCertRefreshInterval = std::chrono::milliseconds(20);
    return c;
  }

  log::CaptureForTest logs_{log::Level::kDebug};
  testing::TempDir root_;
  fs::path configDir_;
  std::shared_ptr<const Ed25519PrivateKey> agentKey_;
  std::unique_ptr<ProtocolServer> server_;
  core::Context ctx_;
  core::CancelFunc cancel_;
};

TEST_F(CnCTest, RunsQueriesAndResultsUntilStopped) {
  v1::Query query;
  query.set_id("q-1");
  query.set_query("processes");
  server_->QueueQuery(query);
  Config c = config();
  core::Error runErr = core::Error::New("not returned");
  std::jthread channel([&] { runErr = RunCnC(c); });

  // The runner's side of the two channels.
  auto received = c.queries->Recv(ctx_, core::Clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(received.ok());
  EXPECT_EQ(received.value->query.id(), "q-1");
  for (auto status : {v1::QueryResult::QUERY_STATUS_RUNNING, v1::QueryResult::QUERY_STATUS_FINISHED}) {
    QueryResult r;
    r.transaction = received.value->transaction;
    r.result.set_id("q-1");
    r.result.set_status(status);
    ASSERT_EQ(c.results->Send(ctx_, std::move(r)), core::SendStatus::kOk);
  }
  ASSERT_TRUE(server_->WaitFor(kResults, 2));
  ASSERT_TRUE(server_->WaitFor(kCert, 2));  // the first load, then the refresher

  cancel_();
  // The poller closes Queries at once; the sender ends when the runner closes Results.
  EXPECT_EQ(c.queries->RecvUntil(core::Clock::now() + std::chrono::seconds(20)).status,
            core::RecvStatus::kClosed);
  c.results->Close();
  channel.join();
  EXPECT_FALSE(runErr) << runErr.Message();
  EXPECT_EQ(logs_.WithMessage("CnC stops").size(), 1u);

  for (const auto& r : server_->Requests(kResults)) {
    EXPECT_TRUE(r.message.encrypted);
    EXPECT_EQ(r.message.header.transaction(), received.value->transaction);
  }
  const std::string name = readFile(configDir_ / "agentid");
  EXPECT_EQ(name.size(), 36u);
  EXPECT_EQ(*config::AgentID(), name);
  EXPECT_EQ(server_->Requests(kJobs)[0].message.header.source(), name);
  EXPECT_EQ(fs::status(configDir_ / "agentid").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CnCTest, EnrollAgentSendsOneCertificateRequest) {
  ASSERT_FALSE(EnrollAgent(config()));
  const auto enrolments = server_->Requests(kEnroll);
  ASSERT_EQ(enrolments.size(), 1u);
  EXPECT_EQ(enrolments[0].csrCommonName, readFile(configDir_ / "agentid"));
  EXPECT_EQ(enrolments[0].message.payload.intake_key(), "intake-key");
  EXPECT_EQ(server_->Count(kJobs), 0u);

  server_->QueueStatus(kEnroll, 401);
  core::Error err = EnrollAgent(config());
  EXPECT_TRUE(core::Is(err, ErrAuthError())) << err.Message();
}

TEST_F(CnCTest, DoesNotStartWithAKeyOfAnotherType) {
  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_NE(ec, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, ec, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::ofstream(configDir_ / std::string(kSigningKeyFileName), std::ios::trunc) << std::string(data, len);
  BIO_free(bio);
  EVP_PKEY_free(ec);

  core::Error err = RunCnC(config());
  EXPECT_EQ(err.Message(), "key type is not ED25519");
  EXPECT_TRUE(server_->Requests().empty());
  Config bad = config();
  bad.serverURL = "not a url";
  EXPECT_EQ(RunCnC(bad).Message(), R"(parse "not a url": invalid URI for request)");
}

}  // namespace
}  // namespace ostrel::agent::cnc
