// The Windows service manager binding against the system's service control manager, registry and
// event log: definitions round-trip, recovery actions and environments are stored, a real service
// (the probe program beside this test) starts, reports and stops through the control loop.
// Needs the rights to create services (an elevated or Wine account).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/service_manager.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_api.h"
#include "platform/windows/wine.h"
#include "support/eventually.h"

namespace ostrel::platform {
namespace {

using testing::UnderWine;

std::string probeProgram() {
  wchar_t path[MAX_PATH * 4] = {};
  const DWORD n = ::GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  std::string self = windows_impl::Narrow(std::wstring_view(path, n));
  return self.substr(0, self.find_last_of('\\') + 1) + "ostrel-service-probe.exe";
}

class WindowsServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (!scm && ::GetLastError() == ERROR_ACCESS_DENIED) {
      GTEST_SKIP() << "creating services needs administrator rights";
    }
    if (scm) ::CloseServiceHandle(scm);
    auto m = NewServiceManager();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    manager_ = *m;
    name_ = std::string("OstrelTest") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
            std::to_string(::GetCurrentProcessId());
  }
  void TearDown() override {
    if (!manager_) return;
    if (manager_->QueryState(name_).value_or(ServiceState::kStopped) != ServiceState::kStopped) {
      (void)manager_->ControlStop(name_);
      ostrel::testing::Eventually([&] {
        return manager_->QueryState(name_).value_or(ServiceState::kStopped) == ServiceState::kStopped;
      });
    }
    (void)manager_->DeleteService(name_);
    (void)manager_->RemoveEventSource(name_);
  }

  ServiceDefinition definition(const std::vector<std::string>& extra = {}) {
    ServiceDefinition d;
    d.name = name_;
    d.displayName = "Ostrel test service " + name_;
    d.description = "Started by the service manager tests; safe to delete.";
    d.commandLine = QuoteWindowsArgument(probeProgram()) + " " + QuoteWindowsArgument(name_);
    for (const auto& e : extra) d.commandLine += " " + QuoteWindowsArgument(e);
    d.startType = StartType::kManual;
    return d;
  }

  bool waitFor(ServiceState state) {
    return ostrel::testing::Eventually(
        [&] { return manager_->QueryState(name_).value_or(ServiceState{}) == state; });
  }

  std::shared_ptr<ServiceManager> manager_;
  std::string name_;
};

TEST_F(WindowsServiceManagerTest, DefinitionRoundTrip) {
  EXPECT_EQ(manager_->SystemName(), "windows-service");
  const ServiceDefinition d = definition();
  ASSERT_TRUE(manager_->CreateService(d).Ok());
  auto again = manager_->CreateService(d);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Code(), kErrorServiceExists);
  EXPECT_EQ(again.Message(), "The specified service already exists.");

  auto read = manager_->QueryConfig(name_);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(read->name, d.name);
  EXPECT_EQ(read->displayName, d.displayName);
  EXPECT_EQ(read->description, d.description);
  EXPECT_EQ(read->commandLine, d.commandLine);
  EXPECT_EQ(read->startType, StartType::kManual);
  EXPECT_EQ(read->userName, "");
  EXPECT_TRUE(read->dependencies.empty());

  const std::string changed = d.commandLine + " 7";
  ASSERT_TRUE(manager_->ChangeCommandLine(name_, changed).Ok());
  read = manager_->QueryConfig(name_);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->commandLine, changed);
  EXPECT_EQ(read->displayName, d.displayName);

  ASSERT_TRUE(manager_->DeleteService(name_).Ok());
  auto gone = manager_->QueryConfig(name_);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Code(), kErrorServiceDoesNotExist);
}

TEST_F(WindowsServiceManagerTest, RecoveryActionsAreStoredAndCleared) {
  ASSERT_TRUE(manager_->CreateService(definition()).Ok());
  const RecoveryPolicy policy{{{RecoveryType::kRestart, std::chrono::milliseconds(100)},
                               {RecoveryType::kRestart, std::chrono::milliseconds(5000)},
                               {RecoveryType::kNone, std::chrono::milliseconds(0)}},
                              std::chrono::seconds(86400)};
  ASSERT_TRUE(manager_->ChangeRecovery(name_, policy).Ok());
  auto read = manager_->QueryRecovery(name_);
  if (!read.ok() && read.error().Code() == ERROR_INVALID_LEVEL && UnderWine()) {
    GTEST_SKIP() << "Wine's service manager keeps no failure actions (QueryServiceConfig2W answers "
                    "ERROR_INVALID_LEVEL for SERVICE_CONFIG_FAILURE_ACTIONS)";
  }
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(read->actions, policy.actions);
  EXPECT_EQ(read->resetPeriod, policy.resetPeriod);

  ASSERT_TRUE(manager_->ChangeRecovery(name_, RecoveryPolicy{}).Ok());
  read = manager_->QueryRecovery(name_);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_TRUE(read->actions.empty());
}

TEST_F(WindowsServiceManagerTest, EnvironmentIsTheServicesMultiStringValue) {
  ASSERT_TRUE(manager_->CreateService(definition()).Ok());
  const std::vector<std::string> entries = {"SERVERURL=https://example.test", "CNCENABLED=true"};
  ASSERT_TRUE(manager_->SetEnvironment(name_, entries).Ok());
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + windows_impl::Widen(name_);
  wchar_t value[512] = {};
  DWORD size = sizeof value;
  ASSERT_EQ(::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Environment", RRF_RT_REG_MULTI_SZ, nullptr,
                           value, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(windows_impl::SplitMultiText(value), entries);

  for (const auto& bad : std::vector<std::vector<std::string>>{{""}, {std::string("A=1\0B=2", 7)}}) {
    EXPECT_TRUE(manager_->SetEnvironment(name_, bad)) << bad.front();
  }
  // Nothing to store removes the value.
  ASSERT_TRUE(manager_->SetEnvironment(name_, {}).Ok());
  EXPECT_EQ(
      ::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Environment", RRF_RT_ANY, nullptr, nullptr, nullptr),
      ERROR_FILE_NOT_FOUND);
}

TEST_F(WindowsServiceManagerTest, ServiceRunsUnderTheControlLoopAndStops) {
  ASSERT_TRUE(manager_->CreateService(definition()).Ok());
  auto idle = manager_->ControlStop(name_);
  ASSERT_FALSE(idle.ok());
  EXPECT_EQ(idle.error().Code(), kErrorServiceNotActive);
  EXPECT_EQ(idle.error().Message(), "The service has not been started.");

  const core::Error started = manager_->StartService(name_);
  ASSERT_TRUE(started.Ok()) << started.Message();
  ASSERT_TRUE(waitFor(ServiceState::kRunning));
  auto stopping = manager_->ControlStop(name_);
  ASSERT_TRUE(stopping.ok()) << stopping.error().Message();
  // The state the service had reported last: the request is only queued when the call returns.
  EXPECT_TRUE(*stopping == ServiceState::kRunning || *stopping == ServiceState::kStopPending ||
              *stopping == ServiceState::kStopped)
      << static_cast<int>(*stopping);
  ASSERT_TRUE(waitFor(ServiceState::kStopped));
}

TEST_F(WindowsServiceManagerTest, OperationsOnAnUnknownServiceSayItDoesNotExist) {
  const std::string missing = name_ + "Missing";
  std::vector<core::Error> errors = {manager_->DeleteService(missing),
                                     manager_->StartService(missing),
                                     manager_->QueryConfig(missing).error(),
                                     manager_->QueryRecovery(missing).error(),
                                     manager_->ControlStop(missing).error(),
                                     manager_->QueryState(missing).error(),
                                     manager_->ChangeCommandLine(missing, "x.exe")};
  for (const auto& err : errors) {
    EXPECT_EQ(err.Code(), kErrorServiceDoesNotExist) << err.Message();
    EXPECT_EQ(err.Message(), "The specified service does not exist as an installed service.");
  }
}

TEST_F(WindowsServiceManagerTest, EventSourceRegistrationAndEntries) {
  ASSERT_TRUE(manager_->RegisterEventSource(name_).Ok());
  auto twice = manager_->RegisterEventSource(name_);
  ASSERT_TRUE(twice);
  EXPECT_NE(twice.Message().find("exists"), std::string::npos) << twice.Message();
  for (auto type : {SystemEventType::kError, SystemEventType::kWarning, SystemEventType::kInformation}) {
    EXPECT_TRUE(manager_->ReportEvent(name_, type, 1, "entry from the service manager tests").Ok());
  }
  ASSERT_TRUE(manager_->RemoveEventSource(name_).Ok());
  EXPECT_TRUE(manager_->RemoveEventSource(name_));
  EXPECT_TRUE(manager_->RegisterEventSource("bad\\name"));
}

TEST_F(WindowsServiceManagerTest, NotStartedAsService) {
  EXPECT_FALSE(manager_->StartedAsService());
  // Outside a service the dispatcher cannot reach the manager, and says so instead of hanging.
  auto err = manager_->RunDispatcher(name_, [](ServiceControl&) { return 0u; });
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace ostrel::platform
