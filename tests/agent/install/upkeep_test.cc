// Upkeep of the service definitions against the scripted service manager.

#include "agent/install/upkeep.h"

#include <gtest/gtest.h>

#include "agent/install/install.h"
#include "agent/install/install_fixture.h"

namespace ostrel::agent::install::testing {
namespace {

using platform::RecoveryAction;
using platform::RecoveryType;
using platform::ServiceState;
using platform::fake::FakeService;
using ms = std::chrono::milliseconds;

class UpkeepTest : public InstallFixture {
 protected:
  void addAgent(std::vector<RecoveryAction> actions) {
    FakeService s;
    s.definition.name = kAgentServiceName;
    s.recovery.actions = std::move(actions);
    manager_->Add(s);
  }
  void addWatchdog(std::string commandLine, ServiceState state = ServiceState::kRunning) {
    FakeService s;
    s.definition.name = kWatchdogServiceName;
    s.definition.commandLine = std::move(commandLine);
    s.state = state;
    manager_->Add(s);
  }
  static std::string expectedWatchdogLine() {
    return platform::QuoteWindowsArgument(InstalledExecutable()) + " watchdog";
  }
};

TEST_F(UpkeepTest, RecoveryActionsAreRewrittenUnlessExactlyTheExpectedOne) {
  struct Case {
    std::vector<RecoveryAction> before;
    bool rewritten;
  };
  const std::vector<Case> cases = {
      {{{RecoveryType::kRestart, ms(60000)}}, true},
      {{{RecoveryType::kRestart, ms(100)}}, false},
      {{{RecoveryType::kRestart, ms(100)}, {RecoveryType::kRestart, ms(100)}}, true},
      {{{RecoveryType::kReboot, ms(100)}}, true},
      {{}, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    manager_ = std::make_shared<platform::fake::FakeServiceManager>();
    logs_->Clear();
    addAgent(cases[i].before);
    EXPECT_TRUE(setRecoveryActions(*manager_)) << i;
    const auto after = manager_->Get(kAgentServiceName).recovery;
    EXPECT_EQ(after.actions, (std::vector<RecoveryAction>{{RecoveryType::kRestart, ms(100)}})) << i;
    const auto calls = manager_->Calls();
    const bool changed =
        std::find(calls.begin(), calls.end(), "ChangeRecovery OSTRELEndpointAgent") != calls.end();
    EXPECT_EQ(changed, cases[i].rewritten) << i;
    if (cases[i].rewritten) {
      EXPECT_EQ(after.resetPeriod, std::chrono::seconds(10)) << i;
      EXPECT_TRUE(logs_->Has("Recovery actions of the service must be updated")) << i;
      EXPECT_TRUE(logs_->Has("Recovery actions of the service have be updated successfully")) << i;
    } else {
      EXPECT_EQ(logs_->All(), "") << "nothing logged when nothing changes";
    }
  }
}

TEST_F(UpkeepTest, RecoveryFailuresAreLoggedAndReported) {
  EXPECT_FALSE(setRecoveryActions(*manager_));
  EXPECT_TRUE(logs_->Has("Failed to open service "));
  addAgent({});
  manager_->FailNext("QueryRecovery", core::Error::New("denied"));
  EXPECT_FALSE(setRecoveryActions(*manager_));
  EXPECT_TRUE(logs_->Has("Failed to retrieve recovery actions"));
  manager_->FailNext("ChangeRecovery", core::Error::New("denied"));
  EXPECT_FALSE(setRecoveryActions(*manager_));
  EXPECT_TRUE(logs_->Has("Failed to update recovery actions"));
}

TEST_F(UpkeepTest, AWatchdogOnADownloadedExecutableIsRepointedAndRestarted) {
  const std::string downloaded =
      config::JoinPath(config::JoinPath(config::DataDirectory(), "downloads"), "ostrel-agent");
  addWatchdog(platform::QuoteWindowsArgument(downloaded) + " watchdog");
  EXPECT_TRUE(updateWatchdogExecutable(env_.host));
  const FakeService w = manager_->Get(kWatchdogServiceName);
  EXPECT_EQ(w.definition.commandLine, expectedWatchdogLine());
  EXPECT_EQ(w.state, ServiceState::kRunning);
  const auto calls = manager_->Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[1], "ChangeCommandLine OSTRELEndpointAgentWatchdog");
  EXPECT_EQ(calls[2], "ControlStop OSTRELEndpointAgentWatchdog");
  EXPECT_EQ(calls.back(), "StartService OSTRELEndpointAgentWatchdog");
  EXPECT_TRUE(logs_->Has("Watchdog service binary path has been updated successfully"));
}

TEST_F(UpkeepTest, TheContainmentTestIsExactAndCaseSensitive) {
  addWatchdog("\"" + InstalledExecutable() + "\" watchdog --extra");
  EXPECT_TRUE(updateWatchdogExecutable(env_.host));
  EXPECT_EQ(manager_->Calls().size(), 1u) << "left alone";

  std::string upper = InstalledExecutable();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  manager_->ChangeCommandLine(kWatchdogServiceName, upper + " watchdog").Ok();
  manager_->SetState(kWatchdogServiceName, ServiceState::kStopped);
  EXPECT_TRUE(updateWatchdogExecutable(env_.host)) << "a stopped watchdog is simply started";
  EXPECT_EQ(manager_->Get(kWatchdogServiceName).definition.commandLine, expectedWatchdogLine());
}

TEST_F(UpkeepTest, WatchdogFailuresAreLoggedAndReported) {
  EXPECT_FALSE(updateWatchdogExecutable(env_.host));
  EXPECT_TRUE(logs_->Has("Failed to open watchdog service "));
  addWatchdog("/elsewhere watchdog");
  manager_->FailNext("ChangeCommandLine", core::Error::New("denied"));
  EXPECT_FALSE(updateWatchdogExecutable(env_.host));
  EXPECT_TRUE(logs_->Has("Failed to update service binary path"));
  manager_->FailNext("StartService", core::Error::New("denied"));
  EXPECT_FALSE(updateWatchdogExecutable(env_.host));
  EXPECT_TRUE(logs_->Has("Failed to start the watchdog service"));
}

TEST_F(UpkeepTest, StopWaitGivesUpAfter20Seconds) {
  addWatchdog("x", ServiceState::kStopped);
  EXPECT_FALSE(stopWait(env_.host, kWatchdogServiceName)) << "not started counts as stopped";

  manager_->SetState(kWatchdogServiceName, ServiceState::kRunning);
  manager_->SetStopPendingQueries(kWatchdogServiceName, std::nullopt);
  const auto before = clock_->now;
  core::Error err = stopWait(env_.host, kWatchdogServiceName);
  EXPECT_EQ(err.Message(), "timeout reached");
  EXPECT_EQ(clock_->now - before, std::chrono::seconds(20));
  EXPECT_TRUE(logs_->Has("Timeout reached while waiting for the watchdog service to stop"));

  manager_->FailNext("ControlStop", core::Error::New("denied"));
  EXPECT_EQ(stopWait(env_.host, kWatchdogServiceName).Message(), "denied");
  EXPECT_TRUE(logs_->Has("Failed to stop the watchdog service"));
}

TEST_F(UpkeepTest, UpdateServiceDefinitionRunsBothChecks) {
  addAgent({{RecoveryType::kRestart, ms(60000)}});
  // No watchdog: the recovery check still runs, the result is false.
  EXPECT_FALSE(updateServiceDefinition(env_.host));
  EXPECT_EQ(manager_->Get(kAgentServiceName).recovery.actions[0].delay, ms(100));
  addWatchdog(expectedWatchdogLine());
  EXPECT_TRUE(updateServiceDefinition(env_.host));

  service::Host none = env_.host;
  none.manager = nullptr;
  EXPECT_FALSE(updateServiceDefinition(none));
  EXPECT_TRUE(logs_->Has("Failed to connect to service manager"));
}

TEST_F(UpkeepTest, TheStartupStepInstallsAndStartsAWatchdogThatDoesNotRun) {
  addAgent({{RecoveryType::kRestart, ms(60000)}});
  fs::create_directories(config::InstallDirectory());
  std::ofstream(installed().string() + ".old") << "previous build";
  RunStartupMaintenance(env_.host);
  const FakeService w = manager_->Get(kWatchdogServiceName);
  EXPECT_EQ(w.definition.commandLine, expectedWatchdogLine());
  EXPECT_EQ(w.state, ServiceState::kRunning);
  EXPECT_EQ(manager_->Get(kAgentServiceName).recovery.actions[0].delay, ms(100));
  EXPECT_FALSE(fs::exists(installed().string() + ".old"));
  EXPECT_FALSE(logs_->Has("Failed to open watchdog service "))
      << "installed before its definition is checked";

  // A stopped watchdog is started again; a running one is left alone.
  manager_->SetState(kWatchdogServiceName, ServiceState::kStopped);
  manager_->ClearCalls();
  RunStartupMaintenance(env_.host);
  EXPECT_EQ(manager_->Get(kWatchdogServiceName).state, ServiceState::kRunning);
  manager_->ClearCalls();
  RunStartupMaintenance(env_.host);
  const auto calls = manager_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "StartService OSTRELEndpointAgentWatchdog"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CreateService OSTRELEndpointAgentWatchdog"), 0);
}

}  // namespace
}  // namespace ostrel::agent::install::testing
