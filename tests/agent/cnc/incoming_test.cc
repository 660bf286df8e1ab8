#include "agent/cnc/incoming.h"

#include <gtest/gtest.h>

#include <set>

#include "agent/cnc/channel_fixture.h"

namespace ostrel::agent::cnc {
namespace {

namespace v1 = ::cnc::v1;
using testing::ChannelFixture;
using testing::Eventually;
using testing::ProtocolServer;

const std::string kJobs(kJobsPath);
const std::string kEnroll(kEnrollPath);
constexpr auto kFast = std::chrono::milliseconds(5);

class PollerTest : public ChannelFixture {};

TEST_F(PollerTest, EnrolsOn449ThenResendsTheSamePollUnderANewNonce) {
  server_->QueueStatus(kJobs, 449);
  auto reader = newReader(kFast);
  start([reader] { reader->Run(); });
  ASSERT_TRUE(server_->WaitFor(kJobs, 2));
  stop();

  const auto all = server_->Requests();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0].path, kJobs);
  EXPECT_EQ(all[0].status, 449);
  EXPECT_EQ(all[1].path, kEnroll);
  EXPECT_EQ(all[2].path, kJobs);
  EXPECT_EQ(all[2].status, 200);
  ASSERT_TRUE(all[0].opened && all[1].opened && all[2].opened);

  // The same poll: same transaction, same payload bytes, but a fresh nonce.
  const auto& first = all[0].message.header;
  const auto& again = all[2].message.header;
  EXPECT_EQ(again.transaction(), first.transaction());
  EXPECT_NE(again.nonce(), first.nonce());
  EXPECT_EQ(all[2].message.payload.SerializeAsString(), all[0].message.payload.SerializeAsString());
  EXPECT_FALSE(all[2].message.encrypted);

  // The enrolment: the agent's own name in a request for its key, under a transaction of its own.
  EXPECT_EQ(all[1].csrCommonName, crypto_->AgentCertificateName());
  EXPECT_EQ(all[1].message.payload.message_type(), v1::Payload::MESSAGE_TYPE_ENROLL_REQUEST);
  EXPECT_EQ(all[1].message.payload.intake_key(), testing::kTestIntakeKey);
  EXPECT_NE(all[1].message.header.transaction(), first.transaction());
  EXPECT_FALSE(crypto_->HoldsTransaction(all[1].message.header.transaction()));
  EXPECT_FALSE(crypto_->HoldsTransaction(first.transaction()));  // the empty answer closed it
  EXPECT_EQ(logs_.WithMessage("Successfully enrolled").size(), 1u);
}

TEST_F(PollerTest, PollsOncePerIntervalEachUnderANewTransaction) {
  config::Set(config::kRoles, core::Value(core::Value::List{core::Value("playbook-runner")}));
  constexpr auto kInterval = std::chrono::milliseconds(20);
  // A poll slower than the interval: ticks that fall due meanwhile must not pile up.
  server_->SetDelay(kJobs, std::chrono::milliseconds(50));
  auto reader = newReader(kInterval);
  const auto started = std::chrono::steady_clock::now();
  start([reader] { reader->Run(); });
  ASSERT_TRUE(server_->WaitFor(kJobs, 5));
  stop();
  const auto elapsed = std::chrono::steady_clock::now() - started;

  const auto polls = server_->Requests(kJobs);
  EXPECT_EQ(server_->MaxConcurrentPolls(), 1);
  // At most one poll per elapsed interval, plus the one immediate poll a slow one may leave due.
  EXPECT_LE(polls.size(), static_cast<size_t>(elapsed / kInterval) + 1);
  std::set<std::string> transactions;
  for (const auto& p : polls) {
    if (!p.opened) continue;  // the last may have been cut short by the stop
    transactions.insert(p.message.header.transaction());
    EXPECT_FALSE(crypto_->HoldsTransaction(p.message.header.transaction()));
    const auto& payload = p.message.payload;
    EXPECT_EQ(payload.message_type(), v1::Payload::MESSAGE_TYPE_EMPTY);
    EXPECT_TRUE(payload.compressed_message().empty());
    EXPECT_EQ(payload.intake_key(), testing::kTestIntakeKey);
    EXPECT_EQ(payload.agent_info().os_family(), "windows");
    EXPECT_EQ(payload.agent_info().version(), config::AgentVersion());
    ASSERT_EQ(payload.agent_info().roles_size(), 1);
    EXPECT_EQ(payload.agent_info().roles(0), "playbook-runner");
    EXPECT_EQ(p.message.header.source(), crypto_->AgentCertificateName());
  }
  EXPECT_EQ(transactions.size(), polls.size());
  EXPECT_TRUE(reader->Queries()->Closed());
  EXPECT_EQ(logs_.WithMessage("Closing the incoming medium").size(), 1u);
}

TEST_F(PollerTest, TheFirstPollComesOneIntervalAfterStart) {
  constexpr auto kInterval = std::chrono::milliseconds(50);
  auto reader = newReader(kInterval);
  const auto started = std::chrono::steady_clock::now();
  start([reader] { reader->Run(); });
  ASSERT_TRUE(server_->WaitFor(kJobs, 1));
  EXPECT_GE(std::chrono::steady_clock::now() - started, kInterval);
}

TEST_F(PollerTest, BuildEmptyPayloadReadsTheConfigurationEachTime) {
  auto reader = newReader(kFast);
  config::SetHostname("host-a");
  config::Set(config::kAgentName, core::Value("named-agent"));
  config::Set(config::kRoles, core::Value(core::Value::List{core::Value("event-collector")}));
  const auto before = std::chrono::system_clock::now();
  v1::Payload first = reader->BuildEmptyPayload();
  EXPECT_EQ(first.agent_info().name(), "named-agent");
  EXPECT_EQ(first.agent_info().hostname(), "host-a");
  EXPECT_GE(first.timestamp(),
            std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count());

  config::Set(config::kAgentName, core::Value(""));
  config::Set(config::kRoles,
              core::Value(core::Value::List{core::Value("event-collector"), core::Value("playbook-runner")}));
  v1::Payload second = reader->BuildEmptyPayload();
  EXPECT_EQ(second.agent_info().name(), "host-a");  // no configured name: the host name
  EXPECT_EQ(second.agent_info().roles_size(), 2);
  EXPECT_EQ(second.message_type(), v1::Payload::MESSAGE_TYPE_EMPTY);
}

TEST_F(PollerTest, DeliversAQueryThroughTheQueriesChannelAndKeepsItsTransaction) {
  v1::Query query;
  query.set_id("query-1");
  query.set_query("processes | limit 1");
  server_->QueueQuery(query);
  auto reader = newReader(kFast);
  start([reader] { reader->Run(); });

  auto received = reader->Queries()->Recv(ctx_, core::Clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(received.ok());
  EXPECT_EQ(received.value->query.id(), "query-1");
  EXPECT_EQ(received.value->query.query(), "processes | limit 1");
  const auto polls = server_->Requests(kJobs);
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(received.value->transaction, polls[0].message.header.transaction());
  EXPECT_TRUE(crypto_->HoldsTransaction(received.value->transaction));
  const auto propagating = logs_.WithMessage("Propagating query");
  ASSERT_EQ(propagating.size(), 1u);
  EXPECT_NE(propagating[0].find(R"("id":"query-1","query":"processes | limit 1")"), std::string::npos);
}

TEST_F(PollerTest, AQueryThatDecompressesBeyondTheLimitIsRefused) {
  v1::Query big;
  big.set_id("too-big");
  big.set_query("SELECT '" + std::string(2000, 'x') + "' AS x FROM scope()");  // compresses well
  server_->QueueQuery(big);
  v1::Query small;
  small.set_id("small");
  small.set_query("SELECT 1 AS x FROM scope()");
  server_->QueueQuery(small);
  auto reader =
      NewIncomingReader({medium_, testing::kTestIntakeKey, ctx_, nullptr, kFast, 1000}, crypto_).value();
  start([reader] { reader->Run(); });

  auto received = reader->Queries()->Recv(ctx_, core::Clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(received.ok());
  EXPECT_EQ(received.value->query.id(), "small");
  const auto failed = logs_.WithMessage("Failed to decompress the payload");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("zlib: decompressed payload exceeds the limit of 1000 bytes"), std::string::npos)
      << failed[0];
  EXPECT_FALSE(crypto_->HoldsTransaction(server_->Requests(kJobs)[0].message.header.transaction()));
}

TEST_F(PollerTest, AnUnhandledMessageTypeIsLoggedAndItsTransactionRemoved) {
  v1::Payload odd;
  odd.set_message_type(v1::Payload::MESSAGE_TYPE_QUERY_RESULT);
  server_->QueuePayload(odd, false);
  auto reader = newReader(kFast);
  start([reader] { reader->Run(); });
  // Polls never overlap: once the second poll arrives the first answer has been handled.
  ASSERT_TRUE(server_->WaitFor(kJobs, 2));
  const auto first = server_->Requests(kJobs)[0];
  const auto lines = logs_.WithMessage("Unhandled message type received");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("level":"warn","message_type":4)"), std::string::npos) << lines[0];
  EXPECT_FALSE(crypto_->HoldsTransaction(first.message.header.transaction()));
}

TEST_F(PollerTest, AQueryNobodyTakesIsAbandonedWhenTheAgentStops) {
  v1::Query query;
  query.set_id("never-taken");
  server_->QueueQuery(query);
  auto reader = newReader(kFast);
  start([reader] { reader->Run(); });
  ASSERT_TRUE(Eventually([&] { return !logs_.WithMessage("Propagating query").empty(); }));
  stop();  // returns only if the hand-over gave up

  const auto transaction = server_->Requests(kJobs)[0].message.header.transaction();
  EXPECT_FALSE(crypto_->HoldsTransaction(transaction));
  EXPECT_EQ(server_->Count(kJobs), 1u);  // polling paused while the query waited
  EXPECT_EQ(reader->Queries()->Recv(core::Context::Background()).status, core::RecvStatus::kClosed);
}

TEST_F(PollerTest, FailedPollsAreLoggedAndPollingGoesOn) {
  server_->QueueStatus(kJobs, 449);
  server_->QueueStatus(kEnroll, 500);  // enrolment fails: the poll gives up
  server_->QueueStatus(kJobs, 503);
  v1::Payload bad;
  bad.set_message_type(v1::Payload::MESSAGE_TYPE_QUERY);
  bad.set_compressed_message("not a zlib stream");
  server_->QueuePayload(bad, true);
  auto reader = newReader(kFast);
  start([reader] { reader->Run(); });
  ASSERT_TRUE(server_->WaitFor(kJobs, 4));
  // The first three polls have been handled (polls never overlap); the fourth succeeds.
  EXPECT_EQ(logs_.WithMessage("Fail to get server message").size(), 2u);
  EXPECT_EQ(logs_.WithMessage("Failed to send message to server, unknown reason").size(), 1u);
  EXPECT_EQ(logs_.WithMessage("Failed to decompress the payload").size(), 1u);
  stop();

  const auto polls = server_->Requests(kJobs);
  EXPECT_EQ(server_->Count(kEnroll), 1u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(crypto_->HoldsTransaction(polls[i].message.header.transaction())) << i;
  }
  EXPECT_NE(polls[0].message.header.transaction(), polls[1].message.header.transaction());
}

TEST_F(PollerTest, DecodeQueryYieldsTheRunnersQueryOrAnError) {
  v1::Query query;
  query.set_id("q-9");
  query.set_query("SELECT 1 AS x FROM scope()");
  const std::string inner = query.SerializeAsString();
  const std::string compressed = CompressPayload(inner).value();
  struct Case {
    const char* name;
    std::string compressed;
    size_t limit;
    std::string error;  // empty: the query decodes
  } cases[] = {
      {"within the limit", compressed, inner.size(), ""},
      {"one byte past the limit", compressed, inner.size() - 1,
       "zlib: decompressed payload exceeds the limit of " + std::to_string(inner.size() - 1) + " bytes"},
      {"not zlib", "plain bytes", 1000, "zlib: invalid stream: incorrect header check"},
      {"not a query", CompressPayload("\xff\xff\xff").value(), 1000, "failed to parse the query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader =
        NewIncomingReader({medium_, testing::kTestIntakeKey, ctx_, nullptr, kFast, c.limit}, crypto_).value();
    Unsealed unsealed;
    unsealed.transaction = "tx-decode";
    unsealed.payload.set_message_type(v1::Payload::MESSAGE_TYPE_QUERY);
    unsealed.payload.set_compressed_message(c.compressed);
    auto decoded = reader->DecodeQuery(unsealed);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
      EXPECT_EQ(decoded->query.id(), "q-9");
      EXPECT_EQ(decoded->query.query(), "SELECT 1 AS x FROM scope()");
      EXPECT_EQ(decoded->transaction, "tx-decode");
    } else {
      ASSERT_FALSE(decoded.ok());
      EXPECT_EQ(decoded.error().Message(), c.error);
    }
  }
}

TEST(NewIncomingReaderTest, RequiresItsParts) {
  auto key = Ed25519PrivateKey::Generate().value();
  struct NullMedium : Medium {
    core::Result<std::string> SendBytes(std::string_view, std::string_view, std::string_view) override {
      return std::string();
    }
  };
  auto m = std::make_shared<NullMedium>();
  auto crypto = NewCryptoManager({key, nullptr}, m).value();
  const auto bg = core::Context::Background();
  EXPECT_EQ(NewIncomingReader({nullptr, "", bg, nullptr, {}}, crypto).error().Message(),
            "medium must be provided");
  EXPECT_EQ(NewIncomingReader({m, "", core::Context(), nullptr, {}}, crypto).error().Message(),
            "context must be provided");
  EXPECT_EQ(NewIncomingReader({m, "", bg, nullptr, {}}, nullptr).error().Message(),
            "crypto manager must be provided");
  auto reader = NewIncomingReader({m, "", bg, nullptr, {}}, crypto).value();
  ASSERT_TRUE(reader->Queries());
  EXPECT_EQ(reader->Queries()->Capacity(), 0u);
}

}  // namespace
}  // namespace ostrel::agent::cnc
