// `ostrel-agent install`, `service <action>` and `uninstall` as a user runs them, in a scratch
// OSTREL_ROOT against ostrel-devserver (management for the enrolment, intake for the installation
// log). Two hosts: one without a service system (the service step fails cleanly), and one where
// systemd is the init system, with a scripted systemctl in the root that keeps each unit's state
// in a file.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "cmd/child_process.h"
#include "support/scratch_agent.h"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSystemctl = R"(#!/bin/sh
echo "$*" >> "$OSTREL_ROOT/systemctl.log"
mkdir -p "$OSTREL_ROOT/state"
case "$1" in
  show)
    case "$2" in
      --property=ActiveState) cat "$OSTREL_ROOT/state/$4" 2>/dev/null || echo inactive ;;
      *) exit 1 ;;
    esac ;;
  start) echo active > "$OSTREL_ROOT/state/$2" ;;
  stop) echo inactive > "$OSTREL_ROOT/state/$3" ;;
esac
exit 0
)";

class InstallCliTest : public ScratchAgentTest {
 protected:
  void SetUp() override {
    ScratchAgentTest::SetUp();
    server_ = std::make_unique<Child>(Binary("ostrel-devserver"),
                                      std::vector<std::string>{"--state-dir", (root_ / "devserver").string(),
                                                               "--output", (root_ / "events.jsonl").string()},
                                      std::vector<std::string>{});
    const std::regex intake(R"(intake listening on (http://127\.0\.0\.1:\d+/\S*))");
    const std::regex management(R"(management listening on (https://127\.0\.0\.1:\d+))");
    const std::regex ca(R"(development CA at (.+)$)");
    const std::regex control(R"(control listening on (http://127\.0\.0\.1:\d+))");
    for (std::string line; control_.empty() && server_->ReadErr(line);) {
      std::smatch m;
      if (std::regex_search(line, m, intake)) intakeURL_ = m[1];
      if (std::regex_search(line, m, management)) serverURL_ = m[1];
      if (std::regex_search(line, m, ca)) caPath_ = m[1];
      if (std::regex_search(line, m, control)) control_ = m[1];
    }
    ASSERT_FALSE(intakeURL_.empty());
    ASSERT_FALSE(serverURL_.empty());
    ASSERT_FALSE(caPath_.empty());
    ASSERT_FALSE(control_.empty());
    // What an administrator of a private deployment adds by hand before installing: the install
    // keeps it and adds the command line's values.
    fs::create_directories(configDir());
    std::ofstream(configDir() / "config.yaml") << "serverurl: " << serverURL_ << "\n"
                                               << "intakebatchurl: " << intakeURL_ << "\n"
                                               << "cabundlepath: " << caPath_ << "\n";
  }
  void TearDown() override {
    if (server_) {
      server_->Interrupt();
      server_->Wait();
    }
    ScratchAgentTest::TearDown();
  }

  fs::path configDir() const { return root_ / "etc/ostrel/endpoint-agent"; }
  fs::path installed() const { return root_ / "opt/ostrel/endpoint-agent/ostrel-agent"; }
  fs::path unit() const { return root_ / "etc/systemd/system/OSTRELEndpointAgent.service"; }
  fs::path watchdogUnit() const { return root_ / "etc/systemd/system/OSTRELEndpointAgentWatchdog.service"; }
  static fs::perms mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

  void installScriptedSystemd() {
    fs::create_directories(root_ / "run/systemd/system");
    fs::create_directories(root_ / "usr/bin");
    std::ofstream(root_ / "usr/bin/systemctl") << kSystemctl;
    fs::permissions(root_ / "usr/bin/systemctl", fs::perms::owner_all);
  }
  std::string enrolledAgents() {
    httplib::Client c(control_);
    auto res = c.Get("/control/agents");
    return res ? res->body : "";
  }
  // The installation log events the intake received.
  std::string intakeEvents() { return Slurp(root_ / "events.jsonl"); }

  void expectInstalledFiles() {
    const std::string conf = Slurp(configDir() / "config.yaml");
    EXPECT_NE(conf.find("token: t"), std::string::npos) << conf;
    EXPECT_NE(conf.find("intakekey: e2e-key"), std::string::npos) << conf;
    EXPECT_NE(conf.find("region: xyz9"), std::string::npos) << conf;
    EXPECT_NE(conf.find("serverurl: " + serverURL_), std::string::npos) << "kept: " << conf;
    EXPECT_EQ(mode(configDir() / "config.yaml"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Slurp(installed()), Slurp(agent_)) << "the executable is copied";
    EXPECT_EQ(mode(installed()), static_cast<fs::perms>(0755));
    EXPECT_NE(enrolledAgents().find(Slurp(configDir() / "agentid")), std::string::npos)
        << "enrolled as " << Slurp(configDir() / "agentid") << ": " << enrolledAgents();
    EXPECT_TRUE(WaitFor([&] { return intakeEvents().find("Installing the agent") != std::string::npos; }))
        << intakeEvents();
  }

  std::unique_ptr<Child> server_;
  std::string intakeURL_, serverURL_, caPath_, control_;
};

const std::vector<std::string> kInstall = {"install", "--token",  "t",   "--intake-key",
                                           "e2e-key", "--region", "XYZ9"};

TEST_F(InstallCliTest, WithoutAServiceSystemTheServiceStepFailsCleanly) {
  RunResult r = Run(kInstall);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string said = r.out + r.err;
  EXPECT_NE(said.find("Impossible to install and start the service"), std::string::npos) << said;
  EXPECT_NE(said.find("No service system detected."), std::string::npos) << said;
  EXPECT_EQ(said.find("e2e-key"), std::string::npos) << "no secret in the output";
  expectInstalledFiles();

  for (const char* action : {"status", "stop", "start"}) {
    RunResult s = Run({"service", action});
    EXPECT_EQ(s.status, 1) << action;
    EXPECT_NE((s.out + s.err).find("No service system detected."), std::string::npos) << s.out << s.err;
  }
  // Nothing to watch: the watchdog role fails the same way.
  RunResult w = Run({"watchdog"});
  EXPECT_EQ(w.status, 1);
  EXPECT_NE(w.err.find("No service system detected."), std::string::npos) << w.out << w.err;

  RunResult u = Run({"uninstall"});
  EXPECT_EQ(u.status, 0) << u.out << u.err;
  for (const char* dir :
       {"etc/ostrel", "opt/ostrel", "var/lib/ostrel", "var/log/ostrel", "var/backups/ostrel"}) {
    EXPECT_TRUE(!fs::exists(root_ / dir) || fs::is_empty(root_ / dir)) << dir;
  }
}

TEST_F(InstallCliTest, ATokenOnlyInstallReportsToTheIntakeOnlyUnderAnEarlierIntakeKey) {
  // No intake key anywhere: the installation log has nowhere to go. The installer has sent what it
  // sends by the time it exits, and the intake writes an event before it answers.
  RunResult first = Run({"install", "--token", "t"});
  EXPECT_EQ(first.status, 1) << "no service system: " << first.out << first.err;
  EXPECT_EQ(intakeEvents().find("Installing the agent"), std::string::npos) << intakeEvents();
  const std::string conf = Slurp(configDir() / "config.yaml");
  EXPECT_NE(conf.find("roles:\n  - playbook-runner\n"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("intakekey"), std::string::npos) << conf;

  // An intake key from an earlier installation is kept, and the log goes under it.
  std::ofstream(configDir() / "config.yaml", std::ios::app) << "intakekey: earlier-key\n";
  RunResult second = Run({"install", "--token", "t"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(intakeEvents().find("Installing the agent"), std::string::npos) << intakeEvents();
  const std::string kept = Slurp(configDir() / "config.yaml");
  EXPECT_NE(kept.find("intakekey: earlier-key"), std::string::npos) << kept;
  EXPECT_EQ(kept.find("event-collector"), std::string::npos) << "the role follows the command line: " << kept;
}

TEST_F(InstallCliTest, UnderSystemdTheServiceIsInstalledControlledAndRemoved) {
  installScriptedSystemd();
  RunResult r = Run(kInstall);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Service installed"), std::string::npos) << r.out;
  expectInstalledFiles();
  EXPECT_TRUE(WaitFor([&] { return intakeEvents().find("Agent installed") != std::string::npos; }));

  const std::string text = Slurp(unit());
  EXPECT_NE(text.find("ExecStart=\"" + installed().string() + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Restart=on-failure\nRestartForceExitStatus=0\nRestartSec=100ms\n"), std::string::npos)
      << text;
  EXPECT_EQ(Slurp(root_ / "state/OSTRELEndpointAgent.service"), "active\n");
  // Then the watchdog, on the installed executable.
  const std::string watchdog = Slurp(watchdogUnit());
  EXPECT_NE(watchdog.find("ExecStart=\"" + installed().string() + "\" \"watchdog\"\n"), std::string::npos)
      << watchdog;
  EXPECT_EQ(Slurp(root_ / "state/OSTRELEndpointAgentWatchdog.service"), "active\n");

  RunResult status = Run({"service", "status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find("Service is running."), std::string::npos) << status.out << status.err;
  RunResult stop = Run({"service", "stop"});
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(Slurp(root_ / "state/OSTRELEndpointAgent.service"), "inactive\n");
  RunResult again = Run({"service", "stop"});
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("Service is already stopped."), std::string::npos) << again.out << again.err;
  RunResult start = Run({"service", "start"});
  EXPECT_EQ(start.status, 0);
  EXPECT_EQ(Slurp(root_ / "state/OSTRELEndpointAgent.service"), "active\n");

  RunResult u = Run({"uninstall"});
  EXPECT_EQ(u.status, 0) << u.out << u.err;
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_FALSE(fs::exists(watchdogUnit()));
  EXPECT_FALSE(fs::exists(installed()));
  EXPECT_FALSE(fs::exists(configDir()));
  const std::string calls = Slurp(root_ / "systemctl.log");
  EXPECT_NE(calls.find("disable OSTRELEndpointAgent.service"), std::string::npos) << calls;
  EXPECT_NE(calls.find("stop --no-block OSTRELEndpointAgentWatchdog.service"), std::string::npos) << calls;
  EXPECT_NE(calls.find("disable OSTRELEndpointAgentWatchdog.service"), std::string::npos) << calls;
}

TEST_F(InstallCliTest, TheWatchdogRoleRunsUnderTheServiceHostAndReportsToTheIntake) {
  installScriptedSystemd();
  ASSERT_EQ(Run(kInstall).status, 0);
  // From a console the service host runs the watchdog until the interrupt.
  const pid_t pid = Start({"watchdog"});
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WaitFor([&] { return Slurp(root_ / "stderr").find("Starting watchdog") != std::string::npos; }))
      << Slurp(root_ / "stderr");
  ::kill(pid, SIGINT);
  RunResult r = Wait(pid);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("\"message\":\"Stopping watchdog\""), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "") << "no console copy on standard output";
  const fs::path logFile = root_ / "var/log/ostrel/endpoint-agent/agent.log";
  EXPECT_EQ(fs::exists(logFile) ? Slurp(logFile).find("Starting watchdog") : std::string::npos,
            std::string::npos)
      << "the watchdog keeps no log file";
  // The installed configuration holds an intake key: the stop is reported there, the start is not.
  EXPECT_TRUE(WaitFor([&] { return intakeEvents().find("Stopping watchdog") != std::string::npos; }))
      << intakeEvents();
  EXPECT_EQ(intakeEvents().find("Starting watchdog"), std::string::npos);
}

TEST_F(InstallCliTest, AVersionCheckByTheInstalledAgentRegistersTheWatchdog) {
  installScriptedSystemd();
  // From any other parent, --version only prints.
  ASSERT_EQ(Run({"--version"}).status, 0);
  EXPECT_FALSE(fs::exists(watchdogUnit()));

  // The installed agent checking a downloaded executable is its parent; a shell copied to the
  // installed path stands for it (it runs the command as its child).
  fs::create_directories(installed().parent_path());
  fs::copy_file("/bin/dash", installed());
  const fs::path downloaded = agent_;
  agent_ = installed();
  RunResult r = Run({"-c", "'" + downloaded.string() + "' --version; exit $?"});
  agent_ = downloaded;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Version: v", 0), 0u) << r.out;
  const std::string text = Slurp(watchdogUnit());
  EXPECT_NE(text.find("ExecStart=\"" + downloaded.string() + "\" \"watchdog\"\n"), std::string::npos) << text;
  EXPECT_EQ(Slurp(root_ / "state/OSTRELEndpointAgentWatchdog.service"), "active\n");

  // An existing watchdog is left as it is (installing it fails, so it is not started either).
  fs::remove(root_ / "state/OSTRELEndpointAgentWatchdog.service");
  agent_ = installed();
  ASSERT_EQ(Run({"-c", "'" + downloaded.string() + "' --version; exit $?"}).status, 0);
  agent_ = downloaded;
  EXPECT_FALSE(fs::exists(root_ / "state/OSTRELEndpointAgentWatchdog.service"));
}

}  // namespace
}  // namespace ostrel::testing
