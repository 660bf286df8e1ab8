// The systemd service manager in a scratch OSTREL_ROOT: the marker decides whether systemd is the
// init system, and a scripted systemctl in the root stands for the real one (it keeps each unit's
// state in a file and logs its calls), so nothing of the host's services is touched.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/service_manager.h"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr const char* kSystemctl = R"(#!/bin/sh
echo "$*" >> "$OSTREL_ROOT/systemctl.log"
mkdir -p "$OSTREL_ROOT/state"
case "$1" in
  show)
    case "$2" in
      --property=DefaultTimeoutStopUSec) echo "1min 30s" ;;
      --property=ActiveState) cat "$OSTREL_ROOT/state/$4" 2>/dev/null || echo inactive ;;
    esac ;;
  start) echo active > "$OSTREL_ROOT/state/$2" ;;
  stop) echo deactivating > "$OSTREL_ROOT/state/$3" ;;
esac
exit 0
)";

class SystemdServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-systemd-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    const char* old = std::getenv("OSTREL_ROOT");
    if (old) oldRoot_ = old;
    setenv("OSTREL_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    if (oldRoot_) {
      setenv("OSTREL_ROOT", oldRoot_->c_str(), 1);
    } else {
      unsetenv("OSTREL_ROOT");
    }
    fs::remove_all(root_);
  }
  void installScriptedSystemd() {
    fs::create_directories(root_ / "run/systemd/system");
    fs::create_directories(root_ / "usr/bin");
    std::ofstream(root_ / "usr/bin/systemctl") << kSystemctl;
    fs::permissions(root_ / "usr/bin/systemctl", fs::perms::owner_all);
  }
  std::shared_ptr<ServiceManager> manager() {
    auto m = NewServiceManager();
    EXPECT_TRUE(m.ok()) << m.error().Message();
    return m.ok() ? *m : nullptr;
  }
  ServiceDefinition agent() {
    fs::create_directories(root_ / "opt/ostrel agent");
    const fs::path exe = root_ / "opt/ostrel agent/ostrel-agent";
    std::ofstream(exe) << "#!/bin/sh\n";
    fs::permissions(exe, fs::perms::owner_all);
    ServiceDefinition d;
    d.name = "OSTRELEndpointAgent";
    d.displayName = "OSTREL Endpoint Agent";
    d.description = "OSTREL Endpoint Agent collecting events from the host";
    d.commandLine = QuoteWindowsArgument(exe.string()) + " " + QuoteWindowsArgument("50%$HOME");
    return d;
  }
  fs::path unit() const { return root_ / "etc/systemd/system/OSTRELEndpointAgent.service"; }

  fs::path root_;
  std::optional<std::string> oldRoot_;
};

TEST_F(SystemdServiceManagerTest, WithoutSystemdThereIsNoServiceSystem) {
  auto m = NewServiceManager();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "No service system detected.");
}

TEST_F(SystemdServiceManagerTest, UnitIsGeneratedFromTheDefinitionAndReadBack) {
  installScriptedSystemd();
  auto m = manager();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->SystemName(), "linux-systemd");
  const ServiceDefinition d = agent();
  ASSERT_FALSE(m->CreateService(d));
  EXPECT_EQ(*m->CreateService(d).Code(), kErrorServiceExists);
  ASSERT_FALSE(m->ChangeRecovery(
      d.name, {{{RecoveryType::kRestart, std::chrono::milliseconds(100)}}, std::chrono::seconds(10)}));
  const std::string text = slurp(unit());
  EXPECT_NE(
      text.find("ExecStart=\"" + (root_ / "opt/ostrel agent/ostrel-agent").string() + "\" \"50%%$$HOME\"\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("Restart=on-failure\nRestartForceExitStatus=0\nRestartSec=100ms\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("WantedBy=multi-user.target"), std::string::npos);

  auto back = m->QueryConfig(d.name);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->commandLine, d.commandLine);
  EXPECT_EQ(back->displayName, d.displayName);
  EXPECT_EQ(back->description, d.description);
  auto recovery = m->QueryRecovery(d.name);
  ASSERT_TRUE(recovery.ok());
  ASSERT_EQ(recovery->actions.size(), 1u);
  EXPECT_EQ(recovery->actions[0].delay, std::chrono::milliseconds(100));
  EXPECT_EQ(recovery->resetPeriod, std::chrono::seconds(10));

  ASSERT_FALSE(m->ChangeCommandLine(d.name, "/usr/bin/true watchdog"));
  EXPECT_EQ(m->QueryConfig(d.name)->commandLine, "/usr/bin/true watchdog");
  EXPECT_EQ(m->QueryRecovery(d.name)->actions.size(), 1u) << "other fields unchanged";

  const std::string calls = slurp(root_ / "systemctl.log");
  EXPECT_NE(calls.find("daemon-reload"), std::string::npos);
  EXPECT_NE(calls.find("enable OSTRELEndpointAgent.service"), std::string::npos);
}

TEST_F(SystemdServiceManagerTest, GeneratedUnitsPassSystemdAnalyzeVerify) {
  if (!fs::exists("/usr/bin/systemd-analyze"))
    GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
  installScriptedSystemd();
  auto m = manager();
  ASSERT_TRUE(m);
  // Both services as the agent defines them: the agent with a stored environment (a drop-in), the
  // watchdog on the same executable with its argument and a dependency on the agent.
  const ServiceDefinition agentService = agent();
  ASSERT_FALSE(m->CreateService(agentService));
  ASSERT_FALSE(m->ChangeRecovery(
      agentService.name,
      {{{RecoveryType::kRestart, std::chrono::milliseconds(100)}}, std::chrono::seconds(10)}));
  ASSERT_FALSE(m->SetEnvironment(agentService.name, {"A=1", "B=two words", "C=50%$HOME"}));
  ServiceDefinition watchdog;
  watchdog.name = "OSTRELEndpointAgentWatchdog";
  watchdog.displayName = "Ostrel Agent Watchdog";
  watchdog.description = "Ostrel Agent Watchdog, making sure the main service is up and running";
  watchdog.commandLine =
      QuoteWindowsArgument((root_ / "opt/ostrel agent/ostrel-agent").string()) + " watchdog";
  watchdog.dependencies = {agentService.name};
  watchdog.startType = StartType::kManual;
  ASSERT_FALSE(m->CreateService(watchdog));
  ASSERT_FALSE(m->ChangeRecovery(watchdog.name, {{{RecoveryType::kReboot, std::chrono::seconds(1)}}, {}}));

  // The scratch unit directory first in the search path, so that the drop-ins and the dependency
  // are found where systemd would find them; every complaint names the file it is about.
  const fs::path unitDir = root_ / "etc/systemd/system";
  for (const char* name : {"OSTRELEndpointAgent.service", "OSTRELEndpointAgentWatchdog.service"}) {
    const std::string cmd = "SYSTEMD_UNIT_PATH='" + unitDir.string() +
                            ":' /usr/bin/systemd-analyze verify --man=no '" + (unitDir / name).string() +
                            "' > '" + (root_ / "verify.out").string() + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    const std::string out = slurp(root_ / "verify.out");
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 0) << name << "\n" << out << "\n" << slurp(unitDir / name);
    EXPECT_EQ(out.find(unitDir.string()), std::string::npos) << name << "\n" << out;
  }
  EXPECT_NE(slurp(unitDir / "OSTRELEndpointAgentWatchdog.service").find("FailureAction=reboot\n"),
            std::string::npos);
}

TEST_F(SystemdServiceManagerTest, StartStopAndStatusGoThroughSystemctl) {
  installScriptedSystemd();
  auto m = manager();
  ASSERT_TRUE(m);
  const ServiceDefinition d = agent();
  EXPECT_EQ(*m->QueryState(d.name).error().Code(), kErrorServiceDoesNotExist);
  EXPECT_EQ(*m->StartService(d.name).Code(), kErrorServiceDoesNotExist);
  ASSERT_FALSE(m->CreateService(d));
  EXPECT_EQ(*m->QueryState(d.name), ServiceState::kStopped);
  EXPECT_EQ(*m->ControlStop(d.name).error().Code(), kErrorServiceNotActive);
  ASSERT_FALSE(m->StartService(d.name));
  EXPECT_EQ(*m->QueryState(d.name), ServiceState::kRunning);
  auto stopping = m->ControlStop(d.name);
  ASSERT_TRUE(stopping.ok());
  EXPECT_EQ(*stopping, ServiceState::kStopPending);
  EXPECT_NE(slurp(root_ / "systemctl.log").find("stop --no-block OSTRELEndpointAgent.service"),
            std::string::npos);
  EXPECT_EQ(m->KillTimeoutText(), std::optional<std::string>("90000"));

  ASSERT_FALSE(m->DeleteService(d.name));
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_EQ(*m->DeleteService(d.name).Code(), kErrorServiceDoesNotExist);
}

TEST_F(SystemdServiceManagerTest, ValuesWithLineBreaksAreRefused) {
  installScriptedSystemd();
  auto m = manager();
  ASSERT_TRUE(m);
  ServiceDefinition d = agent();
  d.displayName = "x\nExecStartPre=/bin/evil";
  EXPECT_TRUE(m->CreateService(d));
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_TRUE(m->SetEnvironment(d.name, {"A=1\nExecStartPre=/bin/evil"}));
}

TEST_F(SystemdServiceManagerTest, SystemLogEntriesGoToTheJournalSocket) {
  installScriptedSystemd();
  fs::create_directories(root_ / "run/systemd/journal");
  const std::string path = (root_ / "run/systemd/journal/socket").string();
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  auto m = manager();
  ASSERT_TRUE(m);
  ASSERT_FALSE(m->ReportEvent("OSTRELEndpointAgent", SystemEventType::kWarning, 2, "two\nlines"));
  char buf[4096];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  ::close(fd);
  ASSERT_GT(n, 0);
  const std::string got(buf, static_cast<size_t>(n));
  EXPECT_EQ(got.rfind("SYSLOG_IDENTIFIER=OSTRELEndpointAgent\nPRIORITY=4\nOSTREL_EVENT_ID=2\nMESSAGE\n", 0),
            0u)
      << got;
  // The message travels length-prefixed (64-bit little-endian), so its line break stays in it.
  const std::string expectedTail = std::string("\x09\0\0\0\0\0\0\0", 8) + "two\nlines\n";
  EXPECT_TRUE(got.ends_with(expectedTail));

  // Without a journal listening the entry is refused, not lost silently.
  fs::remove(path);
  EXPECT_TRUE(m->ReportEvent("OSTRELEndpointAgent", SystemEventType::kError, 3, "x"));
}

}  // namespace
}  // namespace ostrel::platform
