#include "agent/cnc/result_sender.h"

#include <gtest/gtest.h>

#include "agent/cnc/channel_fixture.h"

namespace ostrel::agent::cnc {
namespace {

namespace v1 = ::cnc::v1;
using testing::ChannelFixture;
using testing::Eventually;

const std::string kJobs(kJobsPath);
const std::string kEnroll(kEnrollPath);
const std::string kResults(kResultsPath);

QueryResult result(const std::string& transaction, v1::QueryResult::QueryStatus status) {
  QueryResult r;
  r.transaction = transaction;
  r.result.set_id("query-7");
  r.result.set_status(status);
  r.result.add_results(R"({"pid":4})");
  r.result.set_success(status == v1::QueryResult::QUERY_STATUS_FINISHED);
  return r;
}

class ResultSenderTest : public ChannelFixture {
 protected:
  // A sender whose back-off is fast: waits of 1-4 ms, giving up after `maxElapsed`.
  std::shared_ptr<ResultSender> newSender(std::shared_ptr<IncomingReader> reader,
                                          core::Duration maxElapsed = std::chrono::milliseconds(60)) {
    ResultSenderConfig config;
    config.medium = medium_;
    config.backoffInitialInterval = std::chrono::milliseconds(1);
    config.backoffMaxInterval = std::chrono::milliseconds(4);
    config.backoffMaxElapsedTime = maxElapsed;
    config.context = ctx_;
    return NewResultSender(std::move(config), crypto_, std::move(reader)).value();
  }

  // A query delivered as the poller would: the transaction's server key is known afterwards.
  std::string openQueryTransaction() {
    v1::Query query;
    query.set_id("query-7");
    server_->QueueQuery(query);
    auto reader = newReader(std::chrono::seconds(1));
    const std::string transaction = GenerateTransactionID();
    auto unsealed = reader->GetServerMessage(reader->BuildEmptyPayload().SerializeAsString(), transaction);
    EXPECT_TRUE(unsealed) << unsealed.error().Message();
    return transaction;
  }

  v1::QueryResult decoded(const testing::ProtocolServer::Request& request) {
    EXPECT_TRUE(request.opened);
    EXPECT_EQ(request.message.payload.message_type(), v1::Payload::MESSAGE_TYPE_QUERY_RESULT);
    EXPECT_TRUE(request.message.payload.intake_key().empty());
    EXPECT_FALSE(request.message.payload.has_agent_info());
    v1::QueryResult out;
    EXPECT_TRUE(out.ParseFromString(DecompressPayload(request.message.payload.compressed_message()).value()));
    return out;
  }
};

TEST_F(ResultSenderTest, SealsResultsUnderTheQueryTransactionEncrypted) {
  const std::string transaction = openQueryTransaction();
  auto sender = newSender(nullptr);

  ASSERT_FALSE(sender->PushResult(result(transaction, v1::QueryResult::QUERY_STATUS_RUNNING)));
  EXPECT_TRUE(crypto_->HoldsTransaction(transaction));  // a running query keeps its keys
  ASSERT_FALSE(sender->PushResult(result(transaction, v1::QueryResult::QUERY_STATUS_FINISHED)));
  EXPECT_FALSE(crypto_->HoldsTransaction(transaction));

  const auto sent = server_->Requests(kResults);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& request : sent) {
    EXPECT_EQ(request.message.header.transaction(), transaction);
    EXPECT_TRUE(request.message.encrypted);
    const auto r = decoded(request);
    EXPECT_EQ(r.id(), "query-7");
    ASSERT_EQ(r.results_size(), 1);
    EXPECT_EQ(r.results(0), R"({"pid":4})");
  }
  EXPECT_EQ(decoded(sent[0]).status(), v1::QueryResult::QUERY_STATUS_RUNNING);
  EXPECT_EQ(decoded(sent[1]).status(), v1::QueryResult::QUERY_STATUS_FINISHED);
  EXPECT_TRUE(decoded(sent[1]).success());
}

TEST_F(ResultSenderTest, AResultOfATransactionWithoutServerKeyTravelsInClear) {
  auto sender = newSender(nullptr);
  ASSERT_FALSE(sender->PushResult(
      result("5f0c7e7c-0000-4000-8000-000000000001", v1::QueryResult::QUERY_STATUS_ERROR)));
  const auto sent = server_->Requests(kResults);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].message.encrypted);
  EXPECT_EQ(decoded(sent[0]).status(), v1::QueryResult::QUERY_STATUS_ERROR);
}

TEST_F(ResultSenderTest, RetriesServerErrorsWithTheSameBytesUntilTheOverallLimit) {
  constexpr auto kLimit = std::chrono::milliseconds(200);
  server_->SetStatus(kResults, 503);
  const std::string transaction = openQueryTransaction();
  auto sender = newSender(nullptr, kLimit);
  const auto started = core::Clock::now();
  core::Error err = sender->PushResult(result(transaction, v1::QueryResult::QUERY_STATUS_FINISHED));
  const auto elapsed = core::Clock::now() - started;

  ASSERT_TRUE(err);
  EXPECT_TRUE(core::Is(err, ErrServerError()));
  const auto attempts = server_->Requests(kResults);
  ASSERT_GE(attempts.size(), 2u);
  for (const auto& a : attempts) EXPECT_EQ(a.body, attempts[0].body);
  // It gives up only when the next wait (at most 6 ms here) would pass the limit.
  EXPECT_GE(elapsed, kLimit - std::chrono::milliseconds(6));
  EXPECT_LE(elapsed, kLimit + std::chrono::seconds(5));
  const auto lines = logs_.WithMessage("Impossible to send the result to the server");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("level":"error","error":"server error")"), std::string::npos);
  // A final result forgets its transaction even when it could not be delivered.
  EXPECT_FALSE(crypto_->HoldsTransaction(transaction));
}

TEST_F(ResultSenderTest, AuthErrorsAndOtherStatusesAreTriedOnce) {
  const std::string transaction = openQueryTransaction();
  auto sender = newSender(nullptr);
  for (int status : {401, 403, 404}) {
    server_->QueueStatus(kResults, status);
    EXPECT_FALSE(sender->PushResult(result(transaction, v1::QueryResult::QUERY_STATUS_RUNNING))) << status;
  }
  EXPECT_EQ(server_->Count(kResults), 3u);
  EXPECT_TRUE(logs_.WithMessage("Impossible to send the result to the server").empty());
  EXPECT_TRUE(crypto_->HoldsTransaction(transaction));  // RUNNING keeps it, whatever the outcome
}

TEST_F(ResultSenderTest, ReEnrolsOn449AndResendsTheIdenticalBytes) {
  const std::string transaction = openQueryTransaction();
  server_->QueueStatus(kResults, 449);
  auto sender = newSender(newReader(std::chrono::seconds(1)));
  ASSERT_FALSE(sender->PushResult(result(transaction, v1::QueryResult::QUERY_STATUS_RUNNING)));

  std::vector<testing::ProtocolServer::Request> all;
  for (auto& r : server_->Requests()) {
    if (r.path != kCertPath) all.push_back(std::move(r));
  }
  ASSERT_EQ(all.size(), 4u);  // the poll, the refused result, the enrolment, the result again
  EXPECT_EQ(all[1].path, kResults);
  EXPECT_EQ(all[1].status, 449);
  EXPECT_EQ(all[2].path, kEnroll);
  EXPECT_EQ(all[3].path, kResults);
  EXPECT_EQ(all[3].status, 200);
  EXPECT_EQ(all[3].body, all[1].body);
}

TEST_F(ResultSenderTest, A449WithoutReaderOrWithAFailedEnrolmentEndsTheDelivery) {
  const std::string transaction = openQueryTransaction();
  server_->QueueStatus(kResults, 449);
  EXPECT_FALSE(newSender(nullptr)->PushResult(result(transaction, v1::QueryResult::QUERY_STATUS_RUNNING)));
  server_->QueueStatus(kResults, 449);
  server_->QueueStatus(kEnroll, 500);
  EXPECT_FALSE(newSender(newReader(std::chrono::seconds(1)))
                   ->PushResult(result(transaction, v1::QueryResult::QUERY_STATUS_RUNNING)));
  EXPECT_EQ(server_->Count(kResults), 2u);
  EXPECT_EQ(server_->Count(kEnroll), 1u);
}

TEST_F(ResultSenderTest, CancellationEndsABackOffWaitAtOnce) {
  server_->SetStatus(kResults, 503);
  ResultSenderConfig config;
  config.medium = medium_;
  config.context = ctx_;  // defaults: the first wait is at least 250 ms
  auto sender = NewResultSender(std::move(config), crypto_, nullptr).value();
  core::Error err;
  start([&] { err = sender->PushResult(result("t-1", v1::QueryResult::QUERY_STATUS_RUNNING)); });
  // The medium logs the status once it has the answer; the sender then waits.
  ASSERT_TRUE(Eventually([&] { return !logs_.WithMessage("Server failed to process the request").empty(); }));
  stop();
  EXPECT_TRUE(core::Is(err, core::Canceled())) << err.Message();
  EXPECT_EQ(server_->Count(kResults), 1u);
}

TEST_F(ResultSenderTest, ListenForResultsGoesOnAfterAFailureUntilTheChannelCloses) {
  const std::string transaction = openQueryTransaction();
  server_->QueueStatus(kResults, 500);
  auto sender = newSender(nullptr, std::chrono::nanoseconds(1));  // no time for a retry
  start([sender] { sender->ListenForResults(); });
  auto results = sender->Results();
  EXPECT_EQ(results->Send(ctx_, result(transaction, v1::QueryResult::QUERY_STATUS_RUNNING)),
            core::SendStatus::kOk);
  EXPECT_EQ(results->Send(ctx_, result(transaction, v1::QueryResult::QUERY_STATUS_FINISHED)),
            core::SendStatus::kOk);
  results->Close();
  tasks_.clear();  // ListenForResults returns once the channel is closed and drained

  const auto sent = server_->Requests(kResults);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].status, 500);
  EXPECT_EQ(sent[1].status, 200);
  EXPECT_EQ(logs_.WithMessage("Error pushing result").size(), 1u);
  EXPECT_FALSE(crypto_->HoldsTransaction(transaction));
}

TEST(NewResultSenderTest, RequiresAMediumAndAContext) {
  struct NullMedium : Medium {
    core::Result<std::string> SendBytes(std::string_view, std::string_view, std::string_view) override {
      return std::string();
    }
  };
  auto m = std::make_shared<NullMedium>();
  auto crypto = NewCryptoManager({Ed25519PrivateKey::Generate().value(), nullptr}, m).value();
  ResultSenderConfig config;
  config.context = core::Context::Background();
  EXPECT_EQ(NewResultSender(config, crypto, nullptr).error().Message(), "medium must be provided");
  config.medium = m;
  config.context = core::Context();
  EXPECT_EQ(NewResultSender(config, crypto, nullptr).error().Message(), "context must be provided");
  config.context = core::Context::Background();
  auto sender = NewResultSender(config, crypto, nullptr).value();
  EXPECT_EQ(sender->Results()->Capacity(), 0u);
}

}  // namespace
}  // namespace ostrel::agent::cnc
