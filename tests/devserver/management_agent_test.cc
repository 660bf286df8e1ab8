// The agent's real command channel against the development server's management side.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "agent/cnc/cnc.h"
#include "core/value.h"
#include "devserver/management_fixture.h"
#include "json/decoder.h"

namespace ostrel::devserver {
namespace {

namespace v1 = ::cnc::v1;
using testing::Eventually;
using testing::ManagementFixture;

const std::string kJobs(kManagementJobsPath);
const std::string kEnroll(kManagementEnrollPath);
const std::string kResults(kManagementResultsPath);
constexpr auto kFast = std::chrono::milliseconds(5);

core::Value decodeLine(const std::string& line) {
  core::Value value;
  EXPECT_FALSE(json::Decode(line, value)) << line;
  return value;
}

std::string member(const core::Value& v, std::string_view key) {
  const core::Value* m = v.Find(key);
  return m != nullptr && m->IsString() ? m->AsString() : "<absent>";
}

class ManagementAgentTest : public ManagementFixture {
 protected:
  // A poll made by hand that brings back the query `query` was queued as; the agent then holds the
  // query's transaction open, as the poller does after handing it over.
  agent::cnc::Query fetchQuery(const std::string& query) {
    const std::string id = management_->QueueQuery(crypto_->AgentCertificateName(), query).value();
    auto reader = newReader(kFast);
    const std::string transaction = agent::cnc::GenerateTransactionID();
    auto unsealed = reader->GetServerMessage(reader->BuildEmptyPayload().SerializeAsString(), transaction);
    EXPECT_TRUE(unsealed.ok()) << unsealed.error().Message();
    if (!unsealed.ok()) return {};
    EXPECT_EQ(unsealed->payload.message_type(), v1::Payload::MESSAGE_TYPE_QUERY);
    agent::cnc::Query envelope{{}, unsealed->transaction};
    envelope.query.ParseFromString(
        agent::cnc::DecompressPayload(unsealed->payload.compressed_message()).value());
    EXPECT_EQ(envelope.query.id(), id);
    EXPECT_EQ(envelope.query.query(), query);
    reader_ = reader;
    return envelope;
  }

  static agent::cnc::QueryResult result(const agent::cnc::Query& query, v1::QueryResult::QueryStatus status,
                                        std::vector<std::string> rows = {}) {
    agent::cnc::QueryResult r;
    r.transaction = query.transaction;
    r.result.set_id(query.query.id());
    r.result.set_status(status);
    r.result.set_success(status == v1::QueryResult::QUERY_STATUS_FINISHED);
    for (auto& row : rows) r.result.add_results(std::move(row));
    return r;
  }

  void TearDown() override {
    reader_.reset();
    ManagementFixture::TearDown();
  }

  std::shared_ptr<agent::cnc::IncomingReader> reader_;
};

TEST_F(ManagementAgentTest, EnrolsOn449ThenTheSamePollIsResentUnderANewNonce) {
  auto reader = newReader(kFast);
  start([reader] { reader->Run(); });
  ASSERT_TRUE(Eventually([&] { return answered(kJobs, 200) >= 1; }));
  stop();

  const auto polls = seen(kJobs);
  const auto enrolments = seen(kEnroll);
  ASSERT_GE(polls.size(), 2u);
  ASSERT_EQ(enrolments.size(), 1u);
  EXPECT_EQ(polls[0].status, 449);
  EXPECT_EQ(enrolments[0].status, 200);
  EXPECT_EQ(polls[1].status, 200);
  EXPECT_EQ(polls[1].header.transaction(), polls[0].header.transaction());
  EXPECT_NE(polls[1].header.nonce(), polls[0].header.nonce());
  v1::SealedMessage first, again;
  ASSERT_TRUE(first.ParseFromString(polls[0].body) && again.ParseFromString(polls[1].body));
  EXPECT_EQ(again.payload(), first.payload());
  EXPECT_EQ(management_->Agents(), std::vector<std::string>{crypto_->AgentCertificateName()});
}

TEST_F(ManagementAgentTest, PollsOncePerIntervalUnderNewTransactionsAndNoneStaysOpen) {
  ASSERT_FALSE(newReader(kFast)->Enroll());
  constexpr auto kInterval = std::chrono::milliseconds(20);
  auto reader = newReader(kInterval);
  const auto started = std::chrono::steady_clock::now();
  start([reader] { reader->Run(); });
  ASSERT_TRUE(Eventually([&] { return answered(kJobs, 200) >= 5; }));
  stop();
  const auto elapsed = std::chrono::steady_clock::now() - started;

  const auto polls = seen(kJobs);
  EXPECT_LE(polls.size(), static_cast<size_t>(elapsed / kInterval) + 1);
  std::set<std::string> transactions;
  for (const auto& p : polls) {
    EXPECT_EQ(p.status, 200);
    transactions.insert(p.header.transaction());
    EXPECT_FALSE(crypto_->HoldsTransaction(p.header.transaction()));
  }
  EXPECT_EQ(transactions.size(), polls.size());
  // A poll the stop cut short may still be in the server's hands, its transaction not yet closed.
  EXPECT_TRUE(Eventually([&] { return management_->OpenTransactions() == 0; }))
      << management_->OpenTransactions();
  EXPECT_TRUE(logs_.WithMessage("Failed to unseal the server response").empty());
}

TEST_F(ManagementAgentTest, QueuedQueriesReachTheirAgentThroughTheQueriesChannel) {
  const std::string other = "0b9f6a3e-2d0c-4c51-9a34-5d1a2b7c8e90";
  ASSERT_TRUE(management_->QueueQuery(other, "SELECT * FROM list_processes()").ok());
  const std::string mine = management_->QueueQuery(crypto_->AgentCertificateName(), "SELECT 1").value();
  const std::string anyone = management_->QueueQuery("", "SELECT 2").value();
  auto reader = newReader(kFast);
  start([reader] { reader->Run(); });

  std::vector<agent::cnc::Query> got;
  for (int i = 0; i < 2; ++i) {
    auto received =
        reader->Queries()->Recv(ctx_, std::chrono::steady_clock::now() + std::chrono::seconds(20));
    ASSERT_TRUE(received.ok());
    got.push_back(std::move(*received.value));
  }
  stop();
  // The agent's own queue first, then the one for any agent; another agent's query stays queued.
  EXPECT_EQ(got[0].query.id(), mine);
  EXPECT_EQ(got[0].query.query(), "SELECT 1");
  EXPECT_EQ(got[1].query.id(), anyone);
  EXPECT_EQ(got[1].query.query(), "SELECT 2");
  EXPECT_NE(got[0].transaction, got[1].transaction);
  EXPECT_TRUE(crypto_->HoldsTransaction(got[0].transaction));  // kept for the results
  EXPECT_EQ(management_->QueuedQueries(other), 1u);
  // The two that carried queries stay open for the results; an empty poll the stop cut short may
  // still be in the server's hands until it has answered.
  EXPECT_TRUE(Eventually([&] { return management_->OpenTransactions() == 2; }))
      << management_->OpenTransactions();
}

TEST_F(ManagementAgentTest, ResultsTravelEncryptedUnderTheQueryTransactionAndArePrintedDecrypted) {
  const auto query = fetchQuery("SELECT Pid, Name FROM list_processes()");
  auto sender = newSender(kFast, kFast, std::chrono::seconds(5), reader_);
  ASSERT_FALSE(sender->PushResult(
      result(query, v1::QueryResult::QUERY_STATUS_RUNNING, {R"({"Pid":4,"Name":"a<b"})", "17", "not json"})));
  EXPECT_TRUE(crypto_->HoldsTransaction(query.transaction));
  ASSERT_FALSE(sender->PushResult(result(query, v1::QueryResult::QUERY_STATUS_FINISHED)));

  for (const auto& sent : seen(kResults)) {
    EXPECT_EQ(sent.status, 200);
    EXPECT_EQ(sent.header.transaction(), query.transaction);
    EXPECT_EQ(sent.header.payload_iv().size(), 12u);  // the server's key of the transaction was known
  }
  const auto printed = lines();
  ASSERT_EQ(printed.size(), 2u);
  const core::Value running = decodeLine(printed[0]);
  EXPECT_EQ(member(running, "agent_id"), crypto_->AgentCertificateName());
  EXPECT_EQ(member(running, "message_id"), query.query.id());
  EXPECT_EQ(member(running, "transaction"), query.transaction);
  EXPECT_EQ(member(running, "status"), "QUERY_STATUS_RUNNING");
  ASSERT_NE(running.Find("encrypted"), nullptr);
  EXPECT_TRUE(running.Find("encrypted")->AsBool());
  const core::Value* rows = running.Find("rows");
  ASSERT_TRUE(rows != nullptr && rows->IsList());
  ASSERT_EQ(rows->AsList().size(), 3u);
  EXPECT_EQ(member(rows->AsList()[0], "Name"), "a<b");  // decoded, not a quoted text
  EXPECT_EQ(rows->AsList()[1], core::Value(17));
  EXPECT_EQ(rows->AsList()[2], core::Value("not json"));
  const core::Value finished = decodeLine(printed[1]);
  EXPECT_EQ(member(finished, "status"), "QUERY_STATUS_FINISHED");
  EXPECT_TRUE(finished.Find("success")->AsBool());

  // The final result closes the transaction on both sides.
  EXPECT_FALSE(crypto_->HoldsTransaction(query.transaction));
  EXPECT_EQ(management_->OpenTransactions(), 0u);
}

TEST_F(ManagementAgentTest, ResultsAreRetriedOn503UntilTheOverallLimit) {
  const auto query = fetchQuery("SELECT 1");
  auto sender = newSender(std::chrono::milliseconds(1), std::chrono::milliseconds(4),
                          std::chrono::milliseconds(60), reader_);
  management_->ForceStatus(503, 0);
  const core::Error err = sender->PushResult(result(query, v1::QueryResult::QUERY_STATUS_RUNNING));
  EXPECT_TRUE(core::Is(err, agent::cnc::ErrServerError())) << err.Message();
  const size_t attempts = seen(kResults).size();
  EXPECT_GE(attempts, 3u);
  EXPECT_EQ(answered(kResults, 503), attempts);
  EXPECT_EQ(logs_.WithMessage("Impossible to send the result to the server").size(), 1u);
  EXPECT_TRUE(lines().empty());

  // Two more refusals, then the server takes it: the same sealed bytes arrive and print once.
  management_->ForceStatus(503, 2);
  ASSERT_FALSE(sender->PushResult(result(query, v1::QueryResult::QUERY_STATUS_FINISHED)));
  const auto later = seen(kResults);
  ASSERT_EQ(later.size(), attempts + 3);
  EXPECT_EQ(later[attempts + 2].status, 200);
  EXPECT_EQ(later[attempts + 2].body, later[attempts].body);
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(ManagementAgentTest, A401ResultIsTriedOnce) {
  const auto query = fetchQuery("SELECT 1");
  auto sender =
      newSender(std::chrono::milliseconds(1), std::chrono::milliseconds(4), std::chrono::seconds(5), reader_);
  management_->ForceStatus(401, 0);
  EXPECT_FALSE(sender->PushResult(result(query, v1::QueryResult::QUERY_STATUS_RUNNING)));
  EXPECT_EQ(seen(kResults).size(), 1u);
  EXPECT_TRUE(logs_.WithMessage("Impossible to send the result to the server").empty());
  EXPECT_TRUE(lines().empty());
}

TEST_F(ManagementAgentTest, A449OnAResultReEnrolsAndResendsTheSameBytes) {
  // A 449 on a result: the agent enrols again and resends the same bytes.
  const auto query = fetchQuery("SELECT 1");
  auto sender =
      newSender(std::chrono::milliseconds(1), std::chrono::milliseconds(4), std::chrono::seconds(5), reader_);
  management_->ForceStatus(449, 1);
  EXPECT_FALSE(sender->PushResult(result(query, v1::QueryResult::QUERY_STATUS_RUNNING)));
  const auto results = seen(kResults);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].status, 449);
  EXPECT_EQ(results[1].status, 200);
  EXPECT_EQ(results[1].body, results[0].body);
  EXPECT_EQ(answered(kEnroll, 200), 2u);
  EXPECT_EQ(lines().size(), 1u);
}

// The agent as the lifecycle and the installer start it: EnrollAgent, then RunCnC with a runner
// that answers one query.
class ManagementCnCTest : public ManagementAgentTest {
 protected:
  void SetUp() override {
    ::setenv("OSTREL_ROOT", root_.Path().c_str(), 1);
    ManagementAgentTest::SetUp();
    agent::config::InitDirectories();
    std::filesystem::create_directories(agent::config::ConfigDirectory());
  }
  void TearDown() override {
    ManagementAgentTest::TearDown();
    ::unsetenv("OSTREL_ROOT");
    agent::config::InitDirectories();
  }
  agent::cnc::testing::TempDir root_;
};

TEST_F(ManagementCnCTest, EnrolsAtInstallationThenRunsAQueryEndToEnd) {
  agent::cnc::Config config;
  config.serverURL = URL();
  config.intakeKey = testing::kIntakeKey;
  config.context = ctx_;
  config.queries = std::make_shared<agent::cnc::QueryChannel>(0);
  config.results = std::make_shared<agent::cnc::ResultChannel>(0);
  config.serverPollingInterval = kFast;
  config.backoffInitialInterval = kFast;
  ASSERT_FALSE(agent::cnc::EnrollAgent(config));
  const std::string agentId = *agent::config::AgentID();
  EXPECT_EQ(management_->Agents(), std::vector<std::string>{agentId});

  const std::string id = management_->QueueQuery(agentId, "SELECT 1").value();
  start([config] { EXPECT_FALSE(agent::cnc::RunCnC(config)); });
  auto received = config.queries->Recv(ctx_, std::chrono::steady_clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(received.ok());
  EXPECT_EQ(received.value->query.id(), id);
  auto finished = result(*received.value, v1::QueryResult::QUERY_STATUS_FINISHED, {R"({"1":1})"});
  ASSERT_EQ(config.results->Send(ctx_, std::move(finished)), core::SendStatus::kOk);
  ASSERT_TRUE(Eventually([&] { return !lines().empty(); }));
  config.results->Close();
  stop();

  const core::Value line = decodeLine(lines()[0]);
  EXPECT_EQ(member(line, "agent_id"), agentId);
  EXPECT_EQ(member(line, "message_id"), id);
  EXPECT_EQ(member(line, "status"), "QUERY_STATUS_FINISHED");
  EXPECT_EQ(answered(kEnroll, 200), 1u);  // enrolled once, at installation
}

}  // namespace
}  // namespace ostrel::devserver
