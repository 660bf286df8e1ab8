// The installer against the scripted service manager in a scratch root.

#include "agent/install/install.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "agent/install/install_fixture.h"

namespace ostrel::agent::install::testing {
namespace {

using platform::ServiceState;
using platform::fake::FakeService;

args::InstallCmd tokenOnly() {
  args::InstallCmd cmd;
  cmd.Token = "t0k3n";
  cmd.PlaybookRunner = true;
  return cmd;
}

TEST_F(InstallFixture, FreshInstallWritesConfigurationEnrolsCopiesAndStartsTheService) {
  args::InstallCmd cmd = tokenOnly();
  cmd.AgentName = "host-7";
  cmd.Region = "xyz9";
  EXPECT_EQ(runInstall(cmd), -1) << logs_->All();

  const fs::path conf = fs::path(config::ConfigDirectory()) / "config.yaml";
  const std::string text = read(conf);
  EXPECT_NE(text.find("token: t0k3n"), std::string::npos) << text;
  EXPECT_NE(text.find("region: xyz9"), std::string::npos) << text;
  EXPECT_NE(text.find("agentname: host-7"), std::string::npos) << text;
  EXPECT_NE(text.find("playbook-runner"), std::string::npos) << text;
  EXPECT_EQ(text.find("event-collector"), std::string::npos) << text;
  EXPECT_EQ(text.find("intakekey"), std::string::npos) << text;
  EXPECT_EQ(mode(conf), fs::perms::owner_read | fs::perms::owner_write) << "the token is a secret";

  ASSERT_EQ(enrolments_.size(), 1u);
  EXPECT_EQ(enrolments_[0].token, "t0k3n");
  EXPECT_EQ(logs_->All().find("t0k3n"), std::string::npos) << "the token is never logged";

  for (const std::string& dir : {config::InstallDirectory(), config::DataDirectory(), config::LogsDirectory(),
                                 config::JoinPath(config::DataDirectory(), "old-binaries")}) {
    EXPECT_EQ(mode(dir), fs::perms::owner_all) << dir;
  }
  EXPECT_EQ(read(installed()), "new build");
  EXPECT_EQ(mode(installed()), static_cast<fs::perms>(0755));
  EXPECT_TRUE(fs::exists(source_)) << "the source stays where it was";

  const FakeService svc = manager_->Get("OSTRELEndpointAgent");
  EXPECT_EQ(svc.state, ServiceState::kRunning);
  EXPECT_EQ(svc.definition.commandLine, installed().string());
  ASSERT_EQ(svc.recovery.actions.size(), 1u);
  EXPECT_EQ(svc.recovery.actions[0].delay, std::chrono::milliseconds(100));
  EXPECT_TRUE(logs_->Has("Service installed"));
}

TEST_F(InstallFixture, InstallOverARunningAgentStopsItAndKeepsTheOldExecutable) {
  ASSERT_FALSE(handle(AgentServiceConfig()).service->Install());
  manager_->SetState("OSTRELEndpointAgent", ServiceState::kRunning);
  manager_->SetStopPendingQueries("OSTRELEndpointAgent", 2);
  fs::create_directories(config::InstallDirectory());
  std::ofstream(installed()) << "old build";
  manager_->ClearCalls();

  EXPECT_EQ(runInstall(tokenOnly()), -1) << logs_->All();
  EXPECT_TRUE(logs_->Has("OSTREL Endpoint Agent service is running, stopping it"));
  EXPECT_EQ(read(installed().string() + ".old"), "old build");
  EXPECT_EQ(read(installed()), "new build");
  EXPECT_EQ(manager_->Get("OSTRELEndpointAgent").state, ServiceState::kRunning);
  const auto calls = manager_->Calls();
  EXPECT_EQ(calls.front(), "QueryState OSTRELEndpointAgent");
  EXPECT_EQ(calls[1], "ControlStop OSTRELEndpointAgent");
  EXPECT_EQ(calls.back(), "StartService OSTRELEndpointAgent");

  // The next start of the agent removes the backup.
  EXPECT_TRUE(RemoveOldBinaries());
  EXPECT_FALSE(fs::exists(installed().string() + ".old"));
  EXPECT_TRUE(fs::exists(installed()));
}

TEST_F(InstallFixture, ABackupThatCannotBeReplacedGivesWayToASecondOne) {
  fs::create_directories(config::InstallDirectory());
  std::ofstream(installed()) << "running build";
  // A non-empty directory cannot be replaced by a rename, as a running executable on Windows.
  fs::create_directories(installed().string() + ".old/busy");
  EXPECT_FALSE(backupExecutable(installed()));
  EXPECT_EQ(read(installed().string() + ".1.old"), "running build");
  EXPECT_FALSE(fs::exists(installed()));
  EXPECT_FALSE(backupExecutable(installed())) << "a missing executable needs no backup";

  // The housekeeping leaves directories alone.
  EXPECT_TRUE(RemoveOldBinaries());
  EXPECT_FALSE(fs::exists(installed().string() + ".1.old"));
  EXPECT_TRUE(fs::is_directory(installed().string() + ".old"));
}

TEST_F(InstallFixture, InstallingFromTheInstallationDirectorySkipsTheCopy) {
  fs::create_directories(config::InstallDirectory());
  std::ofstream(installed()) << "in place";
  fs::permissions(installed(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(moveExecutable(installed()));
  EXPECT_TRUE(logs_->Has("Executable is already in the installation directory"));
  EXPECT_EQ(read(installed()), "in place");
  EXPECT_FALSE(fs::exists(installed().string() + ".old"));
  EXPECT_EQ(mode(installed()), static_cast<fs::perms>(0755));
}

TEST_F(InstallFixture, AConfigurationThatCannotBeWrittenEndsWithStatus1AndNothingElse) {
  // Permission refused: the two messages, status 1.
  env_.writeConfig = [] { return core::Error::WithCode("open config.yaml: Permission denied", EACCES); };
  EXPECT_EQ(runInstall(tokenOnly()), 1);
  EXPECT_TRUE(logs_->Has("Permission denied while trying to write the config file."));
  EXPECT_TRUE(logs_->Has("Please try running the application as an administrator (root) to proceed."));

  // Any other failure is fatal: the configuration directory's place is taken by a file.
  env_.writeConfig = [] { return config::WriteConfig(); };
  fs::create_directories(fs::path(config::ConfigDirectory()).parent_path());
  std::ofstream(config::ConfigDirectory()) << "not a directory";
  EXPECT_EQ(runInstall(tokenOnly()), 1);
  EXPECT_TRUE(logs_->Has("Something wrong happened while trying to write the config file"));

  EXPECT_TRUE(enrolments_.empty());
  EXPECT_FALSE(fs::exists(config::InstallDirectory()));
  EXPECT_FALSE(fs::exists(config::DataDirectory()));
  EXPECT_FALSE(manager_->Exists("OSTRELEndpointAgent"));
}

TEST_F(InstallFixture, AFailedEnrolmentIsFatalAfterTheConfiguration) {
  enrollError_ = core::Error::New("auth error");
  EXPECT_EQ(runInstall(tokenOnly()), 1);
  EXPECT_TRUE(logs_->Has("Playbook runner enrollment failed. Is the token correct?"));
  EXPECT_TRUE(fs::exists(fs::path(config::ConfigDirectory()) / "config.yaml"));
  EXPECT_FALSE(fs::exists(installed()));
  EXPECT_FALSE(manager_->Exists("OSTRELEndpointAgent"));
}

TEST_F(InstallFixture, AnEventCollectorIsNotEnrolled) {
  args::InstallCmd cmd;
  cmd.IntakeKey = "k";
  cmd.EventCollector = true;
  cmd.DisableAutoUpdate = true;
  // The intake is unreachable: the installation log is lost, the installation goes on.
  setenv("INTAKEBATCHURL", "http://127.0.0.1:9/batch", 1);
  EXPECT_EQ(runInstall(cmd), -1) << logs_->All();
  unsetenv("INTAKEBATCHURL");
  EXPECT_TRUE(enrolments_.empty());
  const std::string text = read(fs::path(config::ConfigDirectory()) / "config.yaml");
  EXPECT_NE(text.find("intakekey: k"), std::string::npos);
  EXPECT_NE(text.find("disableautoupdate: true"), std::string::npos);
}

TEST_F(InstallFixture, WithoutAServiceSystemTheFilesArePutInPlaceAndTheServiceStepFails) {
  env_.host.manager = nullptr;
  EXPECT_EQ(runInstall(tokenOnly()), 1);
  EXPECT_TRUE(logs_->Has("Impossible to install and start the service"));
  EXPECT_NE(logs_->All().find("No service system detected."), std::string::npos);
  EXPECT_EQ(read(installed()), "new build");
  EXPECT_TRUE(fs::exists(fs::path(config::ConfigDirectory()) / "config.yaml"));
}

TEST_F(InstallFixture, ServiceStepFailuresAreFatal) {
  manager_->FailNext("StartService", core::Error::New("start refused"));
  EXPECT_EQ(runInstall(tokenOnly()), 1);
  EXPECT_TRUE(logs_->Has("Error starting the service"));
  EXPECT_TRUE(logs_->Has("Impossible to install and start the service"));

  logs_->Clear();
  manager_->FailNext("QueryState", core::Error::New("access denied"));
  EXPECT_EQ(runInstall(tokenOnly()), 1);
  EXPECT_TRUE(logs_->Has("Impossible to get OSTREL Endpoint Agent service status"));
}

TEST_F(InstallFixture, InstallAndStartServiceLeavesARunningServiceAlone) {
  ServiceHandle h = handle(AgentServiceConfig());
  ASSERT_FALSE(h.service->Install());
  manager_->SetState("OSTRELEndpointAgent", ServiceState::kRunning);
  manager_->ClearCalls();
  EXPECT_FALSE(InstallAndStartService(*h.service));
  EXPECT_EQ(manager_->Calls(), std::vector<std::string>{"QueryState OSTRELEndpointAgent"});

  // Installed but stopped: started without a second install.
  manager_->SetState("OSTRELEndpointAgent", ServiceState::kStopped);
  manager_->ClearCalls();
  EXPECT_FALSE(InstallAndStartService(*h.service));
  EXPECT_EQ(manager_->Calls().back(), "StartService OSTRELEndpointAgent");
  EXPECT_FALSE(logs_->Has("Service installed"));

  manager_->FailNext("QueryState", core::Error::New("denied"));
  EXPECT_EQ(InstallAndStartService(*h.service).Message(), "denied");
  EXPECT_TRUE(logs_->Has("Impossible to get service status"));
}

TEST_F(InstallFixture, UninstallWithoutAWatchdogRemovesTheAgentAndTheDirectories) {
  EXPECT_EQ(runInstall(tokenOnly()), -1) << logs_->All();
  ServiceHandle agent = handle(AgentServiceConfig());
  ServiceHandle watchdog = handle(WatchdogServiceConfig(InstalledExecutable()));
  EXPECT_NO_THROW(Uninstall(agent.service.get(), watchdog.service.get(), env_));
  EXPECT_FALSE(manager_->Exists("OSTRELEndpointAgent"));
  EXPECT_TRUE(manager_->EventSources().empty());
  for (const std::string& dir : {config::ConfigDirectory(), config::DataDirectory(), config::LogsDirectory(),
                                 config::InstallDirectory(), config::BackupConfigDirectory()}) {
    EXPECT_FALSE(fs::exists(dir)) << dir;
  }
  EXPECT_FALSE(logs_->Has("Impossible to uninstall watchdog service"));

  // Nothing installed at all: the directories still go, nothing is fatal.
  fs::create_directories(config::LogsDirectory());
  EXPECT_NO_THROW(Uninstall(agent.service.get(), watchdog.service.get(), env_));
  EXPECT_FALSE(fs::exists(config::LogsDirectory()));

  // No service system: only the files.
  fs::create_directories(config::DataDirectory());
  EXPECT_NO_THROW(Uninstall(nullptr, nullptr, env_));
  EXPECT_FALSE(fs::exists(config::DataDirectory()));
}

TEST_F(InstallFixture, UninstallStopsBothServicesAndReportsAWatchdogThatStays) {
  ASSERT_FALSE(handle(AgentServiceConfig()).service->Install());
  ASSERT_FALSE(handle(WatchdogServiceConfig(InstalledExecutable())).service->Install());
  manager_->SetState("OSTRELEndpointAgent", ServiceState::kRunning);
  manager_->SetState("OSTRELEndpointAgentWatchdog", ServiceState::kRunning);
  ServiceHandle agent = handle(AgentServiceConfig());
  ServiceHandle watchdog = handle(WatchdogServiceConfig(InstalledExecutable()));
  manager_->ClearCalls();
  EXPECT_NO_THROW(Uninstall(agent.service.get(), watchdog.service.get(), env_));
  const auto calls = manager_->Calls();
  const auto at = [&](const std::string& c) {
    return std::find(calls.begin(), calls.end(), c) - calls.begin();
  };
  EXPECT_LT(at("ControlStop OSTRELEndpointAgentWatchdog"), at("ControlStop OSTRELEndpointAgent"));
  EXPECT_FALSE(manager_->Exists("OSTRELEndpointAgentWatchdog"));

  // An agent service that cannot be deleted is fatal.
  ASSERT_FALSE(handle(AgentServiceConfig()).service->Install());
  manager_->FailNext("DeleteService", core::Error::New("marked for deletion"));
  EXPECT_THROW(Uninstall(agent.service.get(), watchdog.service.get(), env_), Exited);
  EXPECT_TRUE(logs_->Has("Impossible to uninstall service"));
}

TEST_F(InstallFixture, CleanDownloadDirEmptiesTheDownloads) {
  EXPECT_TRUE(CleanDownloadDir()) << "absent";
  const fs::path downloads = fs::path(config::DataDirectory()) / "downloads";
  fs::create_directories(downloads / "v2" / "inner");
  std::ofstream(downloads / "agent.exe") << "x";
  EXPECT_TRUE(CleanDownloadDir());
  EXPECT_TRUE(fs::is_directory(downloads));
  EXPECT_TRUE(fs::is_empty(downloads));
  EXPECT_FALSE(RemoveOldBinaries()) << "no installation directory to list";
  EXPECT_TRUE(logs_->Has("Impossible to list the old binaries"));
}

}  // namespace
}  // namespace ostrel::agent::install::testing
