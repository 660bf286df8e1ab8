// The real ostrel-agent executable: its command-line errors, statuses and the configuration check
// that every role but install makes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/scratch_agent.h"

namespace {

namespace fs = std::filesystem;

using ::ostrel::testing::RunResult;
using ::ostrel::testing::Slurp;

class CliTest : public ::ostrel::testing::ScratchAgentTest {
 protected:
  fs::path configDir() const { return root_ / "etc/ostrel/endpoint-agent"; }
};

TEST_F(CliTest, CommandLineErrorsEndWithStatus255OnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"service", "pause"},
       "Invalid action. Allowed actions are: start, stop, restart, install, uninstall, status"},
      {{"install", "--region", "ab1", "--token", "t"},
       "--region must be composed of 3 letters followed by 1 number"},
      {{"install", "--region", "abc12", "--token", "t"},
       "--region must be composed of 3 letters followed by 1 number"},
      {{"install"}, "An intake key or a token must be specified"},
      {{"install", "--event-collector", "--token", "t"},
       "--intake-key must be specified when using --event-collector"},
      {{"install", "--playbook-runner"},
       "Either --intake-key or --token must be specified when using --playbook-runner"},
      {{"frobnicate"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Version: v", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nAgent ID: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nerror: " + c.message), std::string::npos) << r.err;
  }
}

TEST_F(CliTest, HelpAndVersionEndWithStatus0) {
  fs::create_directories(configDir());
  std::ofstream(configDir() / "agentid") << "agent-from-file";
  RunResult v = Run({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.err, "");
  EXPECT_EQ(v.out.rfind("Version: v", 0), 0u) << v.out;
  EXPECT_NE(v.out.find("+"), std::string::npos) << v.out;  // the source revision as build metadata
  EXPECT_NE(v.out.find("\nAgent ID: agent-from-file\n"), std::string::npos) << v.out;

  RunResult h = Run({"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out.rfind("Ostrel Endpoint agent\nVersion: v", 0), 0u) << h.out;
  for (const char* text : {"install the agent", "update the agent", "uninstall the agent",
                           "control the service", "Run the watchdog service"}) {
    EXPECT_NE(h.out.find(text), std::string::npos) << text;
  }
}

TEST_F(CliTest, EveryRoleButInstallNeedsTheConfiguration) {
  for (auto args : {std::vector<std::string>{"update"}, std::vector<std::string>{"uninstall"},
                    std::vector<std::string>{"watchdog"}, std::vector<std::string>{"service", "stop"},
                    std::vector<std::string>{}}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1) << (args.empty() ? "(none)" : args[0]);
    EXPECT_NE((r.out + r.err).find("Impossible to read the configuration file. Is the agent installed?"),
              std::string::npos)
        << r.out << r.err;
  }
  // The line also reaches the log file.
  EXPECT_NE(Slurp(root_ / "var/log/ostrel/endpoint-agent/agent.log").find("Is the agent installed?"),
            std::string::npos);
}

TEST_F(CliTest, WithAConfigurationTheFileIsUpgradedBeforeTheRole) {
  fs::create_directories(configDir());
  // Nothing listens at the server's address: the update ends there, and the role still ends with 0.
  std::ofstream(configDir() / "config.yaml")
      << "IntakeKey: k\nsigningkey: old\nServerUrl: http://127.0.0.1:9\n";
  RunResult r = Run({"update"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE((r.out + r.err).find("Starting manual update"), std::string::npos) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("Failed to contact update server"), std::string::npos) << r.out << r.err;
  const std::string text = Slurp(configDir() / "config.yaml");
  EXPECT_NE(text.find("roles:\n  - event-collector"), std::string::npos) << text;
  EXPECT_EQ(text.find("signingkey"), std::string::npos) << text;
  EXPECT_EQ(Slurp(root_ / "var/backups/ostrel/endpoint-agent/config.yaml"), text);
}

}  // namespace
