// The development intake and the shipper speak the same protocol: what the shipper sends is
// accepted and shown, and the development intake's refusals classify as the real intake's would.

#include <gtest/gtest.h>

#include <thread>

#include "agent/event/buffer/delivery_test_util.h"
#include "agent/config/config.h"
#include "agent/event/shipper/shipper.h"
#include "devserver/control.h"
#include "devserver/dev_ca.h"
#include "devserver/event_sink.h"
#include "devserver/intake.h"
#include "devserver/listener.h"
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

// The agent-facing listeners over HTTP and HTTPS (trusted through CABundlePath), and the control
// listener changing the answers and refusing connections while the server runs.
class DevserverListenersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = EventSink::OpenFile((dir_.path() / "events.jsonl").string()).value();
    intake_ = std::make_unique<Intake>(IntakeOptions{}, *sink_);
    tls_ = EnsureDevelopmentCertificates((dir_.path() / "state").string()).value();
    auto routes = [this](httplib::Server& s) { intake_->Register(s); };
    http_ = std::make_unique<Listener>(routes);
    https_ = std::make_unique<Listener>(routes, tls_);
    control_ = std::make_unique<Listener>([this](httplib::Server& s) {
      RegisterControl(s, {.BatchIntake = intake_.get(), .AgentFacing = {http_.get(), https_.get()}});
    });
    ASSERT_TRUE(http_->Open(0).ok());
    ASSERT_TRUE(https_->Open(0).ok());
    ASSERT_TRUE(control_->Open(0).ok());
    agent::config::ResetForTest();
    agent::config::Set("CABundlePath", tls_.CACert);
  }
  void TearDown() override { agent::config::ResetForTest(); }

  agent::event::shipper::Acknowledgment Send(const Listener& listener, const std::string& event) {
    auto shipper = agent::event::shipper::NewShipper({.Context = core::Context::Background(),
                                                      .URL = listener.BaseURL() + std::string(kBatchPath),
                                                      .IntakeKey = "k"});
    return shipper.value()->Send({Ev(event)});
  }
  int Control(const std::string& path, const std::string& body) {
    httplib::Client client(control_->BaseURL());
    auto res = body.empty() ? client.Get(path) : client.Post(path, body, "application/json");
    if (!res) return -1;
    lastBody_ = res->body;
    return res->status;
  }

  TempDir dir_;
  std::unique_ptr<EventSink> sink_;
  std::unique_ptr<Intake> intake_;
  TlsFiles tls_;
  std::unique_ptr<Listener> http_, https_, control_;
  std::string lastBody_;
};

TEST_F(DevserverListenersTest, HttpsIsTrustedThroughTheDevelopmentCA) {
  auto ack = Send(*https_, "over tls");
  EXPECT_TRUE(ack.Error.Ok()) << ack.Error.Message();
  EXPECT_EQ(ReadFile(dir_.path() / "events.jsonl"), "\"over tls\"\n");

  // The certificates are kept: a second start reuses them, so an agent's CABundlePath stays good.
  auto again = EnsureDevelopmentCertificates((dir_.path() / "state").string()).value();
  EXPECT_EQ(ReadFile(again.CACert), ReadFile(tls_.CACert));

  agent::config::Set("CABundlePath", "");
  EXPECT_FALSE(Send(*https_, "untrusted").Error.Ok()) << "without the CA the server is not trusted";
}

TEST_F(DevserverListenersTest, ControlChangesAnswersAndRefusesConnections) {
  ASSERT_EQ(Control("/control/intake", R"({"status":503})"), 200);
  auto busy = Send(*http_, "a");
  EXPECT_TRUE(busy.Retryable);
  EXPECT_NE(busy.Error.Message().find("503"), std::string::npos) << busy.Error.Message();

  ASSERT_EQ(Control("/control/intake", R"({"refuse":true,"status":0})"), 200);
  auto refused = Send(*http_, "b");
  EXPECT_TRUE(refused.Retryable) << "a refused connection is a network error, retried";
  EXPECT_FALSE(https_->IsOpen());

  ASSERT_EQ(Control("/control/intake", R"({"refuse":false})"), 200);
  EXPECT_TRUE(Send(*http_, "c").Error.Ok()) << "reopened on the same port";
  EXPECT_TRUE(Send(*https_, "d").Error.Ok());
  ASSERT_EQ(Control("/control/stats", ""), 200);
  EXPECT_EQ(lastBody_, R"({"batches":2,"events":2})");

  struct Case {
    std::string path, body;
    int status;
  } bad[] = {
      {"/control/intake", R"({"status":99})", 400},   {"/control/intake", R"({"delay":"soon"})", 400},
      {"/control/intake", R"({"refuse":"yes"})", 400}, {"/control/intake", "not json", 400},
      {"/control/queries", R"({"query":"SELECT 1"})", 501},
  };
  for (const Case& c : bad) EXPECT_EQ(Control(c.path, c.body), c.status) << c.path << " " << c.body;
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
