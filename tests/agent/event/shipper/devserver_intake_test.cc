// The development intake and the shipper speak the same protocol: what the shipper sends is
// accepted and shown, and the development intake's refusals classify as the real intake's would.

#include <gtest/gtest.h>

#include <thread>

#include "agent/event/buffer/delivery_test_util.h"
#include "agent/event/shipper/shipper.h"
#include "devserver/event_sink.h"
#include "devserver/intake.h"
#include "devserver/server.h"

namespace ostrel::devserver {
namespace {

using agent::event::testing::Ev;
using agent::event::testing::ReadFile;
using agent::event::testing::TempDir;

struct RunningIntake {
  TempDir dir;
  std::unique_ptr<EventSink> sink;
  Server server;
  std::unique_ptr<Intake> intake;
  int port = 0;
  std::thread thread;

  explicit RunningIntake(IntakeOptions options) {
    sink = EventSink::OpenFile((dir.path() / "events.jsonl").string()).value();
    intake = std::make_unique<Intake>(std::move(options), *sink);
    intake->Register(server.Http());
    port = server.Bind(0).value();
    thread = std::thread([this] { server.Run(); });
  }
  ~RunningIntake() {
    server.Stop();
    thread.join();
  }
  agent::event::shipper::Acknowledgment Send(const std::string& key,
                                             std::vector<agent::event::RawEvent> events) {
    auto shipper = agent::event::shipper::NewShipper(
        {.Context = core::Context::Background(),
         .URL = "http://127.0.0.1:" + std::to_string(port) + std::string(kBatchPath),
         .IntakeKey = key});
    return shipper.value()->Send(events);
  }
  std::string Shown() { return ReadFile(dir.path() / "events.jsonl"); }
};

TEST(DevserverIntakeTest, AcceptsShipperBatchesAndShowsOneLinePerEvent) {
  RunningIntake run(IntakeOptions{.IntakeKey = "key-1"});
  auto ack = run.Send("key-1", {Ev(R"({"agent":{"id":"a"}})"), Ev("a log line"), Ev("two\nlines")});
  EXPECT_TRUE(ack.Error.Ok()) << ack.Error.Message();
  EXPECT_EQ(run.Shown(), "{\"agent\":{\"id\":\"a\"}}\n\"a log line\"\n\"two\\nlines\"\n");
  EXPECT_EQ(run.intake->AcceptedBatches(), 1);
  EXPECT_EQ(run.intake->AcceptedEvents(), 3);

  auto refused = run.Send("other-key", {Ev("x")});
  EXPECT_FALSE(refused.Retryable) << "an unknown key is final";
  EXPECT_EQ(refused.Error.Message(), "Request failed with status 401: unknown intake key");
}

TEST(DevserverIntakeTest, ForcedStatusIsAnsweredAndNothingShown) {
  RunningIntake run(IntakeOptions{.Status = 503});
  auto ack = run.Send("k", {Ev("x")});
  EXPECT_TRUE(ack.Retryable);
  EXPECT_EQ(run.Shown(), "");
  EXPECT_EQ(run.intake->AcceptedBatches(), 0);
}

TEST(DevserverIntakeTest, ParseBatchChecksThePayload) {
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"intake_key":"k","jsons":["a","b"]})", ""},
      {R"({"jsons":[],"intake_key":"k"})", ""},
      {R"({"intake_key":"","jsons":[]})", "intake_key must be a non-empty string"},
      {R"({"intake_key":1,"jsons":[]})", "intake_key must be a non-empty string"},
      {R"({"intake_key":"k"})", "jsons must be an array of strings"},
      {R"({"intake_key":"k","jsons":[{"a":1}]})", "jsons must be an array of strings"},
      {R"(["k"])", "payload must be a JSON object"},
      {R"({"intake_key":"k",)", "invalid JSON: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    auto got = ParseBatch(c.body);
    EXPECT_EQ(got.ok() ? "" : got.error().Message(), c.error) << c.body;
  }
}

}  // namespace
}  // namespace ostrel::devserver
