// The service host over the scripted service manager: definitions, status mapping, the stop
// deadline, the control loop and the loggers.

#include "service/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service/fake_host.h"
#include "service/logger.h"

namespace ostrel::service {
namespace {

using platform::ServiceState;
using platform::fake::FakeService;
using platform::fake::FakeServiceManager;
using testing::FakeClock;
using testing::FakeHost;

class Recorder : public Interface {
 public:
  core::Error Start(Service&) override {
    ++starts;
    return startError;
  }
  core::Error Stop(Service&) override {
    ++stops;
    return stopError;
  }
  int starts = 0, stops = 0;
  core::Error startError, stopError;
};

class RecorderWithShutdown : public Recorder, public Shutdowner {
 public:
  core::Error Shutdown(Service&) override {
    ++shutdowns;
    return {};
  }
  int shutdowns = 0;
};

class ServiceHostTest : public ::testing::Test {
 protected:
  std::unique_ptr<Service> make(Config config, bool interactive = true) {
    auto s = New(object_, std::move(config), FakeHost(manager_, clock_, interactive));
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return std::move(*s);
  }
  static Config agentConfig() {
    Config c;
    c.Name = "OSTRELEndpointAgent";
    c.DisplayName = "OSTREL Endpoint Agent";
    c.Description = "OSTREL Endpoint Agent collecting events from the host";
    c.Executable = "/opt/ostrel/endpoint-agent/ostrel-agent";
    c.Option = KeyValue{{kOptionOnFailure, "restart"},
                        {kOptionStartType, "automatic"},
                        {kOptionOnFailureDelayDuration, "100ms"}};
    return c;
  }
  void addRunning(const std::string& name) {
    FakeService s;
    s.definition.name = name;
    s.state = ServiceState::kRunning;
    manager_->Add(s);
  }

  std::shared_ptr<FakeServiceManager> manager_ = std::make_shared<FakeServiceManager>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  Recorder object_;
};

TEST_F(ServiceHostTest, NewRefusesAMissingNameAndAHostWithoutServiceSystem) {
  Recorder o;
  auto noName = New(o, Config{}, FakeHost(manager_, clock_));
  ASSERT_FALSE(noName.ok());
  EXPECT_EQ(noName.error().Message(), "Config.Name field is required.");

  Config c;
  c.Name = "x";
  auto noSystem = New(o, c, FakeHost(nullptr, clock_));
  ASSERT_FALSE(noSystem.ok());
  EXPECT_EQ(noSystem.error().Message(), "No service system detected.");
  EXPECT_TRUE(core::Is(noSystem.error(), ErrNoServiceSystem));
}

TEST_F(ServiceHostTest, KeyValueGivesTheDefaultForAnotherType) {
  KeyValue kv{{"b", true}, {"i", 7}, {"s", "text"}, {"f", 1.5}};
  EXPECT_TRUE(kv.Bool("b", false));
  EXPECT_EQ(kv.Int("i", 0), 7);
  EXPECT_EQ(kv.String("s", ""), "text");
  EXPECT_DOUBLE_EQ(kv.Float64("f", 0), 1.5);
  EXPECT_EQ(kv.Int("s", 42), 42);
  EXPECT_EQ(kv.String("i", "def"), "def");
  EXPECT_FALSE(kv.Bool("missing", false));
}

TEST_F(ServiceHostTest, InstallCreatesTheDefinitionWithItsRecoveryActionAndLogSource) {
  Config c = agentConfig();
  c.Arguments = {"watch dog", "a\"b"};
  c.EnvVars = {{"B", "2"}, {"A", "1"}};
  auto svc = make(c);
  ASSERT_FALSE(svc->Install());

  const FakeService s = manager_->Get("OSTRELEndpointAgent");
  EXPECT_EQ(s.definition.displayName, "OSTREL Endpoint Agent");
  EXPECT_EQ(s.definition.commandLine, R"(/opt/ostrel/endpoint-agent/ostrel-agent "watch dog" a\"b)");
  EXPECT_EQ(s.definition.startType, platform::StartType::kAutomatic);
  ASSERT_EQ(s.recovery.actions.size(), 1u);
  EXPECT_EQ(s.recovery.actions[0].type, platform::RecoveryType::kRestart);
  EXPECT_EQ(s.recovery.actions[0].delay, std::chrono::milliseconds(100));
  EXPECT_EQ(s.recovery.resetPeriod, std::chrono::seconds(10));
  EXPECT_EQ(manager_->Environments().at("OSTRELEndpointAgent"), (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_EQ(manager_->EventSources().count("OSTRELEndpointAgent"), 1u);
}

TEST_F(ServiceHostTest, InstallOptionsMapToTheManagersValues) {
  struct Case {
    KeyValue options;
    platform::StartType start;
    std::vector<platform::RecoveryAction> actions;
    std::chrono::seconds reset;
  };
  using RT = platform::RecoveryType;
  using ms = std::chrono::milliseconds;
  const std::vector<Case> cases = {
      {KeyValue{}, platform::StartType::kAutomatic, {}, std::chrono::seconds(0)},
      {KeyValue{{kOptionStartType, "manual"}, {kOptionOnFailure, "reboot"}},
       platform::StartType::kManual,
       {{RT::kReboot, ms(1000)}},
       std::chrono::seconds(10)},
      {KeyValue{
           {kOptionStartType, "disabled"}, {kOptionOnFailure, "noaction"}, {kOptionOnFailureResetPeriod, 60}},
       platform::StartType::kDisabled,
       {{RT::kNone, ms(1000)}},
       std::chrono::seconds(60)},
      // Any other text restarts; an unparsable delay is one second.
      {KeyValue{{kOptionOnFailure, "whatever"}, {kOptionOnFailureDelayDuration, "soon"}},
       platform::StartType::kAutomatic,
       {{RT::kRestart, ms(1000)}},
       std::chrono::seconds(10)},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Config c;
    c.Name = "svc" + std::to_string(i);
    c.Option = cases[i].options;
    ASSERT_FALSE(make(c)->Install()) << i;
    const FakeService s = manager_->Get(c.Name);
    EXPECT_EQ(s.definition.startType, cases[i].start) << i;
    EXPECT_EQ(s.recovery.actions, cases[i].actions) << i;
    EXPECT_EQ(s.recovery.resetPeriod, cases[i].reset) << i;
    EXPECT_EQ(s.definition.commandLine, "/opt/self/ostrel-agent") << "empty Executable: the running program";
  }
}

TEST_F(ServiceHostTest, InstallOverAnExistingServiceFailsAndChangesNothing) {
  auto svc = make(agentConfig());
  FakeService existing;
  existing.definition.name = "OSTRELEndpointAgent";
  existing.definition.commandLine = "old.exe";
  manager_->Add(existing);
  Config c = agentConfig();
  c.EnvVars = {{"A", "1"}};
  auto again = make(c);
  core::Error err = again->Install();
  EXPECT_EQ(err.Message(), "service OSTRELEndpointAgent already exists");
  EXPECT_EQ(manager_->Get("OSTRELEndpointAgent").definition.commandLine, "old.exe");
  EXPECT_TRUE(manager_->Environments().empty());
  EXPECT_TRUE(manager_->EventSources().empty());
}

TEST_F(ServiceHostTest, AFailedLogSourceRegistrationRemovesTheCreatedService) {
  manager_->FailNext("RegisterEventSource", core::Error::New("access denied"));
  core::Error err = make(agentConfig())->Install();
  EXPECT_EQ(err.Message(), "SetupEventLogSource() failed: access denied");
  EXPECT_FALSE(manager_->Exists("OSTRELEndpointAgent"));

  // A source left by an earlier installation is not a failure.
  manager_->AddEventSource("OSTRELEndpointAgent");
  EXPECT_FALSE(make(agentConfig())->Install());
  EXPECT_TRUE(manager_->Exists("OSTRELEndpointAgent"));
}

TEST_F(ServiceHostTest, EnvironmentAndRecoveryFailuresAreReported) {
  Config c = agentConfig();
  c.EnvVars = {{"A", "1"}};
  manager_->FailNext("SetEnvironment", core::Error::New("denied"));
  EXPECT_EQ(make(c)->Install().Message(), "failed setting env var registry key, err = denied");
  EXPECT_FALSE(manager_->Exists("OSTRELEndpointAgent"));

  manager_->FailNext("ChangeRecovery", core::Error::New("denied"));
  EXPECT_EQ(make(agentConfig())->Install().Message(), "denied");
}

TEST_F(ServiceHostTest, NotInstalledServiceAnswersTheSentinel) {
  auto svc = make(agentConfig());
  auto status = svc->Status();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Message(), "the service is not installed");
  EXPECT_TRUE(core::Is(svc->Start(), ErrNotInstalled));
  EXPECT_TRUE(core::Is(svc->Stop(), ErrNotInstalled));
  core::Error un = svc->Uninstall();
  EXPECT_EQ(un.Message(), "service OSTRELEndpointAgent is not installed");
  EXPECT_TRUE(core::Is(un, ErrNotInstalled));
}

TEST_F(ServiceHostTest, StatusMapsEveryManagerState) {
  using S = ServiceState;
  const std::vector<std::pair<S, Status>> cases = {
      {S::kStopped, Status::kStopped},         {S::kStopPending, Status::kStopped},
      {S::kContinuePending, Status::kStopped}, {S::kPausePending, Status::kStopped},
      {S::kPaused, Status::kStopped},          {S::kStartPending, Status::kRunning},
      {S::kRunning, Status::kRunning},
  };
  for (auto [state, want] : cases) {
    auto got = MapState(state);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, want) << static_cast<int>(state);
  }
  auto odd = MapState(static_cast<S>(9));
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().Message(), "unknown status 9");
}

TEST_F(ServiceHostTest, StopDeadlineIsTheKillTimeoutPlus100ms) {
  auto svc = make(agentConfig());
  const std::vector<std::pair<std::optional<std::string>, core::Duration>> cases = {
      {"5000", std::chrono::milliseconds(5100)},
      {std::nullopt, std::chrono::milliseconds(20100)},
      {"soon", std::chrono::milliseconds(20100)},
      {"", std::chrono::milliseconds(20100)},
  };
  for (const auto& [text, want] : cases) {
    manager_->SetKillTimeoutText(text);
    EXPECT_EQ(svc->stopDeadline(), want) << text.value_or("(absent)");
  }
}

TEST_F(ServiceHostTest, StopWaitsForStoppedAndGivesUpAtTheDeadline) {
  auto svc = make(agentConfig());
  addRunning("OSTRELEndpointAgent");
  manager_->SetStopPendingQueries("OSTRELEndpointAgent", 3);
  EXPECT_FALSE(svc->Stop());
  EXPECT_EQ(*svc->Status(), Status::kStopped);
  EXPECT_EQ(clock_->sleeps.size(), 4u) << "three stop-pending answers, then stopped";
  EXPECT_EQ(clock_->sleeps.front(), std::chrono::milliseconds(50));

  // A service that never reaches stopped: success once 5.1 s have passed.
  manager_->SetState("OSTRELEndpointAgent", ServiceState::kRunning);
  manager_->SetStopPendingQueries("OSTRELEndpointAgent", std::nullopt);
  manager_->SetKillTimeoutText("5000");
  clock_->sleeps.clear();
  const auto before = clock_->now;
  EXPECT_FALSE(svc->Stop());
  EXPECT_EQ(clock_->now - before, std::chrono::milliseconds(5100));
  EXPECT_EQ(clock_->sleeps.size(), 102u);

  // A failed status query ends the wait with its error.
  manager_->SetState("OSTRELEndpointAgent", ServiceState::kRunning);
  manager_->FailAlways("QueryState", core::Error::New("query failed"));
  EXPECT_EQ(svc->Stop().Message(), "query failed");
}

TEST_F(ServiceHostTest, RestartStopsThenStarts) {
  auto svc = make(agentConfig());
  addRunning("OSTRELEndpointAgent");
  manager_->ClearCalls();
  EXPECT_FALSE(svc->Restart());
  const auto calls = manager_->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "ControlStop OSTRELEndpointAgent");
  EXPECT_EQ(calls.back(), "StartService OSTRELEndpointAgent");
  EXPECT_EQ(*svc->Status(), Status::kRunning);

  // Restarting a stopped service fails on the stop, as the manager refuses it.
  manager_->SetState("OSTRELEndpointAgent", ServiceState::kStopped);
  EXPECT_EQ(*svc->Restart().Code(), platform::kErrorServiceNotActive);
}

TEST_F(ServiceHostTest, ControlNamesTheActionAndTheService) {
  auto svc = make(agentConfig());
  EXPECT_EQ(Control(*svc, "pause").Message(), "Unknown action pause");
  core::Error err = Control(*svc, "start");
  EXPECT_EQ(err.Message(), "Failed to start OSTREL Endpoint Agent: the service is not installed");
  EXPECT_TRUE(core::Is(err, ErrNotInstalled));
  EXPECT_FALSE(Control(*svc, "install"));
  EXPECT_FALSE(Control(*svc, "start"));
  EXPECT_FALSE(Control(*svc, "stop"));
  EXPECT_FALSE(Control(*svc, "uninstall"));
  EXPECT_FALSE(manager_->Exists("OSTRELEndpointAgent"));
  EXPECT_TRUE(manager_->EventSources().empty());

  Config unnamed;
  unnamed.Name = "plain";
  EXPECT_EQ(make(unnamed)->String(), "plain");
  EXPECT_EQ(svc->Platform(), "windows-service");
}

TEST_F(ServiceHostTest, InteractiveRunStartsWaitsAndStops) {
  auto svc = make(agentConfig(), /*interactive=*/true);
  EXPECT_FALSE(svc->Run());
  EXPECT_EQ(object_.starts, 1);
  EXPECT_EQ(object_.stops, 1);

  object_.startError = core::Error::New("cannot start");
  EXPECT_EQ(svc->Run().Message(), "cannot start");
  EXPECT_EQ(object_.stops, 1);
}

TEST_F(ServiceHostTest, ControlLoopReportsStatesAndIgnoresOtherRequests) {
  auto svc = make(agentConfig(), /*interactive=*/false);
  manager_->PushRequest(platform::ControlRequest::kOther);
  manager_->PushRequest(platform::ControlRequest::kInterrogate);
  manager_->PushRequest(platform::ControlRequest::kStop);
  EXPECT_FALSE(svc->Run());
  EXPECT_EQ(object_.starts, 1);
  EXPECT_EQ(object_.stops, 1);
  using S = ServiceState;
  const std::vector<std::pair<S, bool>> want = {{S::kStartPending, false},
                                                {S::kRunning, true},
                                                {S::kRunning, true},
                                                {S::kStopPending, false},
                                                {S::kStopped, false}};
  EXPECT_EQ(manager_->Reported(), want);
  EXPECT_EQ(manager_->Calls().back(), "ServiceExit 0");
}

TEST_F(ServiceHostTest, ControlLoopRecordsStartAndStopFailuresWithTheirExitCodes) {
  auto svc = make(agentConfig(), /*interactive=*/false);
  object_.startError = core::Error::New("start failed");
  EXPECT_EQ(svc->Run().Message(), "start failed");
  EXPECT_EQ(manager_->Calls().back(), "ServiceExit 1");

  object_.startError = {};
  object_.stopError = core::Error::New("stop failed");
  manager_->PushRequest(platform::ControlRequest::kStop);
  EXPECT_EQ(svc->Run().Message(), "stop failed");
  EXPECT_EQ(manager_->Calls().back(), "ServiceExit 2");

  // The recorded error belongs to one run only.
  object_.stopError = {};
  manager_->PushRequest(platform::ControlRequest::kStop);
  EXPECT_FALSE(svc->Run());
}

TEST_F(ServiceHostTest, ShutdownUsesTheObjectsShutdownWhenItHasOne) {
  RecorderWithShutdown o;
  auto svc = New(o, agentConfig(), FakeHost(manager_, clock_, false));
  ASSERT_TRUE(svc.ok());
  manager_->PushRequest(platform::ControlRequest::kShutdown);
  EXPECT_FALSE((*svc)->Run());
  EXPECT_EQ(o.shutdowns, 1);
  EXPECT_EQ(o.stops, 0);

  manager_->PushRequest(platform::ControlRequest::kShutdown);
  EXPECT_FALSE(make(agentConfig(), false)->Run());
  EXPECT_EQ(object_.stops, 1) << "without Shutdown, Stop is called";
}

TEST_F(ServiceHostTest, SystemLoggerWritesEntriesAndNeverWaitsOnAFullErrorQueue) {
  auto svc = make(agentConfig(), /*interactive=*/false);
  auto errors = std::make_shared<ErrorQueue>(1);
  auto logger = svc->Logger(errors);
  ASSERT_TRUE(logger.ok());
  EXPECT_FALSE((*logger)->Error("e"));
  EXPECT_FALSE((*logger)->Warning("w"));
  EXPECT_FALSE((*logger)->Info("i"));
  EXPECT_FALSE((*logger)->InfoID(42, "n"));
  const auto events = manager_->Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].id, 3u);
  EXPECT_EQ(events[0].type, platform::SystemEventType::kError);
  EXPECT_EQ(events[1].id, 2u);
  EXPECT_EQ(events[2].id, 1u);
  EXPECT_EQ(events[3].id, 42u);
  EXPECT_EQ(events[3].source, "OSTRELEndpointAgent");

  // Nobody reads the queue: the second and third failures are dropped, the calls still return.
  manager_->FailAlways("ReportEvent", core::Error::New("log full"));
  EXPECT_EQ((*logger)->Info("a").Message(), "log full");
  EXPECT_EQ((*logger)->Info("b").Message(), "log full");
  EXPECT_EQ((*logger)->Info("c").Message(), "log full");
  EXPECT_TRUE(errors->TryRecv().has_value());
  EXPECT_FALSE(errors->TryRecv().has_value());
}

TEST_F(ServiceHostTest, ConsoleLoggerPrefixesLinesWithTheLevelAndTime) {
  std::vector<std::string> lines;
  auto logger = NewConsoleLogger([&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_FALSE(logger->Info("hello"));
  EXPECT_FALSE(logger->Warning("careful"));
  EXPECT_FALSE(logger->ErrorID(9, "bad"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("I: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" hello\n")) << lines[0];
  EXPECT_EQ(lines[0][5], ':');
  EXPECT_TRUE(lines[1].starts_with("W: "));
  EXPECT_TRUE(lines[2].starts_with("E: "));
}

}  // namespace
}  // namespace ostrel::service
