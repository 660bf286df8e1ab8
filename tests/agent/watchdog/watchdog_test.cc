// The watchdog against the scripted service manager: it starts a stopped agent and says so to the
// intake, reports what it cannot do, and runs as a service under the service host.

#include "agent/watchdog/watchdog.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/config/config.h"
#include "agent/config/config_fixture.h"
#include "cmd/loopback_port.h"
#include "cmd/test_intake.h"
#include "core/log.h"
#include "json/decoder.h"
#include "service/fake_host.h"
#include "support/eventually.h"

namespace ostrel::agent::watchdog {
namespace {

using platform::ServiceState;
using platform::fake::FakeService;
using platform::fake::FakeServiceManager;

// The log events a watchdog sends, as (log.level, event.reason).
class RecordingSender : public event::shipper::Sender {
 public:
  event::shipper::Acknowledgment Send(const std::vector<event::RawEvent>& events) override {
    std::lock_guard lock(mu_);
    ++batches_;
    for (const auto& raw : events) sent_.push_back(levelAndReason(raw.View()));
    return {};
  }
  std::vector<std::pair<std::string, std::string>> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }

  static std::pair<std::string, std::string> levelAndReason(std::string_view json) {
    core::Value v;
    if (json::Decode(json, v) || !v.IsMap()) return {"(undecodable)", std::string(json)};
    const core::Value* log = v.Find("log");
    const core::Value* ev = v.Find("event");
    const core::Value* level = log ? log->Find("level") : nullptr;
    const core::Value* reason = ev ? ev->Find("reason") : nullptr;
    return {level && level->IsString() ? level->AsString() : "",
            reason && reason->IsString() ? reason->AsString() : ""};
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> sent_;
  int batches_ = 0;
};

class WatchdogTest : public config::testing::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    reset();
  }
  // A fresh service manager, with the agent's handle over it and a fresh recorder.
  void reset() {
    manager_ = std::make_shared<FakeServiceManager>();
    sender_ = std::make_shared<RecordingSender>();
    host_ = ostrel::testing::FakeHost(manager_, clock_, /*interactive=*/false);
    auto agent =
        install::NewServiceHandle(install::ControlOnlyObject(), install::AgentServiceConfig(), host_);
    ASSERT_TRUE(agent.ok());
    agent_ = std::move(*agent);
  }
  void addAgent(ServiceState state, std::optional<int> stopPendingQueries = 1) {
    FakeService s;
    s.definition.name = install::kAgentServiceName;
    s.state = state;
    s.stopPendingQueries = stopPendingQueries;
    manager_->Add(s);
  }
  // A started watchdog whose checks are left to the test (the interval never passes), with its log
  // events recorded.
  std::unique_ptr<Watchdog> startedWithRecorder() {
    auto dog = std::make_unique<Watchdog>(
        agent_.service.get(),
        Options{.Interval = std::chrono::hours(24), .NewLogSender = [this](const core::Context&) {
                  return std::unique_ptr<event::shipper::Sender>(std::make_unique<Forward>(sender_));
                }});
    EXPECT_FALSE(dog->Start(*agent_.service));
    return dog;
  }
  // The recorder is shared with the test; the watchdog owns only this forwarder.
  struct Forward : event::shipper::Sender {
    explicit Forward(std::shared_ptr<RecordingSender> to) : to_(std::move(to)) {}
    event::shipper::Acknowledgment Send(const std::vector<event::RawEvent>& events) override {
      return to_->Send(events);
    }
    std::shared_ptr<RecordingSender> to_;
  };

  std::shared_ptr<FakeServiceManager> manager_ = std::make_shared<FakeServiceManager>();
  std::shared_ptr<ostrel::testing::FakeClock> clock_ = std::make_shared<ostrel::testing::FakeClock>();
  service::Host host_;
  install::ServiceHandle agent_;
  std::shared_ptr<RecordingSender> sender_ = std::make_shared<RecordingSender>();
};

TEST_F(WatchdogTest, EachCheckStartsAnAgentThatIsNotRunningAndReportsWhatHappened) {
  using Sent = std::vector<std::pair<std::string, std::string>>;
  const std::string name = install::kAgentServiceName;
  struct Case {
    const char* what;
    std::optional<ServiceState> state;  // nullopt: not installed
    bool started;
    Sent sent;
  };
  const std::vector<Case> cases = {
      {"running", ServiceState::kRunning, false, {}},
      {"start pending counts as running", ServiceState::kStartPending, false, {}},
      {"stopped",
       ServiceState::kStopped,
       true,
       {{"warn", "Service " + name + " is not running, starting it"},
        {"info", "Service " + name + " started"}}},
      // The manager refuses to start a service that is still stopping; the next check tries again.
      {"stop pending",
       ServiceState::kStopPending,
       false,
       {{"warn", "Service " + name + " is not running, starting it"},
        {"error", "Failed to start " + name + " service: An instance of the service is already running."}}},
      {"not installed",
       std::nullopt,
       false,
       {{"error", "Failed to get " + name + " service status: the service is not installed"}}},
  };
  for (const Case& c : cases) {
    reset();
    if (c.state) addAgent(*c.state, std::nullopt);
    log::CaptureForTest logs;
    auto dog = startedWithRecorder();
    EXPECT_EQ(dog->checkService(), c.started) << c.what;
    EXPECT_EQ(sender_->Sent(), c.sent) << c.what;
    EXPECT_EQ(sender_->Batches(), static_cast<int>(c.sent.size())) << "one batch per line: " << c.what;
    for (const auto& [level, message] : c.sent) {
      EXPECT_EQ(logs.WithMessage(message).size(), 1u) << c.what << ": " << message;
    }
    const auto calls = manager_->Calls();
    const bool triedToStart = c.state == ServiceState::kStopped || c.state == ServiceState::kStopPending;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "StartService " + name), triedToStart ? 1 : 0) << c.what;
    if (c.started) {
      EXPECT_EQ(manager_->Get(name).state, ServiceState::kRunning) << c.what;
    }
    if (c.state == ServiceState::kStopPending) {
      EXPECT_FALSE(dog->checkService()) << "tried again";
      const auto again = manager_->Calls();
      EXPECT_EQ(std::count(again.begin(), again.end(), "StartService " + name), 2);
    }
    EXPECT_FALSE(dog->Stop(*agent_.service));
  }
}

TEST_F(WatchdogTest, RunAsAServiceItStartsAStoppedAgentAndTheIntakeHearsOfIt) {
  ostrel::testing::TestIntake intake(ostrel::testing::FreeLoopbackPort());
  ASSERT_TRUE(intake.Up());
  config::Set(config::kIntakeKey, "watchdog-key");
  config::Set(config::kIntakeBatchURL, intake.URL());
  addAgent(ServiceState::kStopped);
  log::CaptureForTest logs;

  auto dog = NewWatchdog(*agent_.service, host_, Options{.Interval = std::chrono::milliseconds(1)});
  ASSERT_TRUE(dog.ok()) << dog.error().Message();
  // The service manager's control loop runs the watchdog until it is asked to stop.
  core::Error ran;
  std::thread dispatcher([&] { ran = dog->service->Run(); });
  const std::string started = "Service OSTRELEndpointAgent started";
  EXPECT_TRUE(ostrel::testing::Eventually([&] { return !logs.WithMessage(started).empty(); }));
  EXPECT_EQ(manager_->Get(install::kAgentServiceName).state, ServiceState::kRunning);
  // The check's two reports are out before the stop, whose own report would otherwise race them.
  EXPECT_TRUE(ostrel::testing::Eventually([&] { return intake.Batches().size() >= 2; }));
  manager_->PushRequest(platform::ControlRequest::kStop);
  dispatcher.join();
  EXPECT_FALSE(ran) << ran.Message();
  EXPECT_EQ(manager_->Calls().back(), "ServiceExit 0");

  // One batch per line, each under the configured key; "Starting watchdog" comes before the sender
  // exists and stays local.
  std::vector<std::pair<std::string, std::string>> received;
  for (const auto& batch : intake.Batches()) {
    EXPECT_EQ(batch.intakeKey, "watchdog-key");
    ASSERT_EQ(batch.events.size(), 1u);
    received.push_back(RecordingSender::levelAndReason(batch.events[0]));
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"warn", "Service OSTRELEndpointAgent is not running, starting it"},
      {"info", started},
      {"info", "Stopping watchdog"}};
  EXPECT_EQ(received, want);
  EXPECT_EQ(logs.WithMessage("Starting watchdog").size(), 1u);
  EXPECT_EQ(logs.WithMessage("Service OSTRELEndpointAgent is not running, starting it").size(), 1u)
      << "the agent runs from then on";
}

TEST_F(WatchdogTest, WithoutAnIntakeKeyTheLogStaysLocal) {
  ostrel::testing::TestIntake intake(ostrel::testing::FreeLoopbackPort());
  ASSERT_TRUE(intake.Up());
  config::Set(config::kIntakeBatchURL, intake.URL());
  addAgent(ServiceState::kStopped);
  log::CaptureForTest logs;
  Watchdog dog(agent_.service.get(), Options{.Interval = std::chrono::milliseconds(1)});
  ASSERT_FALSE(dog.Start(*agent_.service));
  EXPECT_TRUE(ostrel::testing::Eventually(
      [&] { return !logs.WithMessage("Service OSTRELEndpointAgent started").empty(); }));
  ASSERT_FALSE(dog.Stop(*agent_.service));
  EXPECT_TRUE(intake.Batches().empty());
  EXPECT_EQ(logs.WithMessage("Stopping watchdog").size(), 1u);
}

TEST_F(WatchdogTest, ChecksBeginOneIntervalAfterTheStartAndEndWithStop) {
  addAgent(ServiceState::kStopped);
  Watchdog dog(agent_.service.get(), Options{.Interval = std::chrono::hours(1)});
  ASSERT_FALSE(dog.Start(*agent_.service));
  EXPECT_EQ(dog.Start(*agent_.service).Message(), "watchdog already started");
  ASSERT_FALSE(dog.Stop(*agent_.service));
  EXPECT_EQ(manager_->Get(install::kAgentServiceName).state, ServiceState::kStopped) << "no check ran";
  ASSERT_FALSE(dog.Stop(*agent_.service)) << "a second Stop is harmless";
  ASSERT_FALSE(dog.Start(*agent_.service)) << "a stopped watchdog may be started again";
  ASSERT_FALSE(dog.Stop(*agent_.service));
}

TEST_F(WatchdogTest, DefinitionsRunTheInstalledOrTheCurrentExecutable) {
  auto dog = NewWatchdog(*agent_.service, host_);
  ASSERT_TRUE(dog.ok());
  const service::Config& c = dog->service->GetConfig();
  EXPECT_EQ(c.Name, "OSTRELEndpointAgentWatchdog");
  EXPECT_EQ(c.DisplayName, "Ostrel Agent Watchdog");
  EXPECT_EQ(c.Description, "Ostrel Agent Watchdog, making sure the main service is up and running");
  EXPECT_EQ(c.Option.String(service::kOptionOnFailure, ""), "restart");
  EXPECT_EQ(c.Option.String(service::kOptionOnFailureDelayDuration, ""), "100ms");
  ASSERT_FALSE(dog->service->Install());
  EXPECT_EQ(manager_->Get("OSTRELEndpointAgentWatchdog").definition.commandLine,
            platform::QuoteWindowsArgument(install::InstalledExecutable()) + " watchdog");

  // From a downloaded executable: that program, monitoring nothing, so it refuses to run.
  ASSERT_FALSE(dog->service->Uninstall());
  auto current = NewWatchdogCurrentExecutable(host_);
  ASSERT_TRUE(current.ok());
  ASSERT_FALSE(current->service->Install());
  EXPECT_EQ(manager_->Get("OSTRELEndpointAgentWatchdog").definition.commandLine,
            "/opt/self/ostrel-agent watchdog");
  EXPECT_EQ(current->object->Start(*current->service).Message(), "the watchdog monitors no service");

  service::Host lost = host_;
  lost.executablePath = []() -> core::Result<std::string> { return core::Error::New("no /proc"); };
  EXPECT_EQ(NewWatchdogCurrentExecutable(lost).error().Message(), "no /proc");
  service::Host none = host_;
  none.manager = nullptr;
  EXPECT_EQ(NewWatchdog(*agent_.service, none).error().Message(), "No service system detected.");
}

}  // namespace
}  // namespace ostrel::agent::watchdog
