#include "agent/args/args.h"

#include <gtest/gtest.h>

#include "agent/config/config.h"
#include "platform/fake/process_info_fake.h"

namespace ostrel::agent::args {
namespace {

TEST(ValidateInstallTest, RolesAndRegion) {
  const std::string def(config::DefaultRegion());
  std::string upperDefault = def;
  for (char& c : upperDefault) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    InstallCmd in{};
    std::string wantErr{};
    bool collector = false, runner = false;
    std::string region = "";
  };
  const Case cases[] = {
      {"token only", {.Token = "t"}, "", false, true},
      {"intake key only", {.IntakeKey = "k"}, "", true, false},
      {"both", {.IntakeKey = "k", .Token = "t"}, "", true, true},
      {"runner with intake key", {.IntakeKey = "k", .PlaybookRunner = true}, "", true, true},
      {"collector without key",
       {.Token = "t", .EventCollector = true},
       "--intake-key must be specified when using --event-collector"},
      {"runner alone",
       {.PlaybookRunner = true},
       "Either --intake-key or --token must be specified when using --playbook-runner"},
      {"nothing", {}, "An intake key or a token must be specified"},
      {"default region in upper case", {.Token = "t", .Region = upperDefault}, "", false, true, ""},
      {"other region lowercased", {.Token = "t", .Region = "Xyz9"}, "", false, true, "xyz9"},
      {"five characters",
       {.Token = "t", .Region = "abc12"},
       "--region must be composed of 3 letters followed by 1 number"},
      {"too short",
       {.Token = "t", .Region = "ab1"},
       "--region must be composed of 3 letters followed by 1 number"},
      {"digit first",
       {.Token = "t", .Region = "1abc"},
       "--region must be composed of 3 letters followed by 1 number"},
      {"non-ASCII letter",
       {.Token = "t",
        .Region = "\xc3\xa9"
                  "ab1"},
       "--region must be composed of 3 letters followed by 1 number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallCmd cmd = c.in;
    core::Error err = validateInstall(cmd);
    EXPECT_EQ(err.Message(), c.wantErr);
    if (err) continue;
    EXPECT_EQ(cmd.EventCollector, c.collector);
    EXPECT_EQ(cmd.PlaybookRunner, c.runner);
    EXPECT_EQ(cmd.Region, c.region);
  }
}

TEST(ValidateServiceTest, AllowedActions) {
  for (const char* ok : {"start", "stop", "restart", "install", "uninstall", "status"}) {
    EXPECT_FALSE(validateService({.Action = ok})) << ok;
  }
  for (const char* bad : {"pause", "Start", "", "start "}) {
    EXPECT_EQ(validateService({.Action = bad}).Message(),
              "Invalid action. Allowed actions are: start, stop, restart, install, uninstall, status")
        << bad;
  }
}

TEST(ParseArgsTest, SubcommandsAndOutcomes) {
  config::SetAgentID("agent-7");
  const std::string version = "Version: " + std::string(config::AgentVersion()) + "\nAgent ID: agent-7";
  EXPECT_EQ(Args::Version(), version);

  ParseOutcome o =
      ParseArgs({"ostrel-agent", "install", "--token", "t", "--name", "n", "--disable-auto-update"});
  ASSERT_TRUE(o.args);
  ASSERT_TRUE(o.args->Install);
  EXPECT_EQ(o.args->Install->Token, "t");
  EXPECT_EQ(o.args->Install->AgentName, "n");
  EXPECT_TRUE(o.args->Install->DisableAutoUpdate);
  EXPECT_TRUE(o.args->Install->PlaybookRunner);
  EXPECT_FALSE(o.args->Service || o.args->Update || o.args->Uninstall || o.args->Watchdog);

  o = ParseArgs({"ostrel-agent"});
  ASSERT_TRUE(o.args);
  EXPECT_FALSE(o.args->Install || o.args->Service || o.args->Update || o.args->Uninstall || o.args->Watchdog);
  EXPECT_TRUE(ParseArgs({"ostrel-agent", "watchdog"}).args->Watchdog);
  EXPECT_TRUE(ParseArgs({"ostrel-agent", "update"}).args->Update);
  EXPECT_TRUE(ParseArgs({"ostrel-agent", "uninstall"}).args->Uninstall);
  EXPECT_EQ(ParseArgs({"ostrel-agent", "service", "stop"}).args->Service->Action, "stop");

  o = ParseArgs({"ostrel-agent", "--version"});
  EXPECT_FALSE(o.args);
  EXPECT_EQ(o.exitStatus, 0);
  EXPECT_EQ(o.out, version + "\n");

  o = ParseArgs({"ostrel-agent", "--help"});
  EXPECT_EQ(o.exitStatus, 0);
  EXPECT_EQ(o.out.rfind("Ostrel Endpoint agent\n" + version + "\nUsage:", 0), 0u) << o.out;
  o = ParseArgs({"ostrel-agent", "install", "-h"});
  EXPECT_EQ(o.exitStatus, 0);
  EXPECT_NE(o.out.find("Set the region the agent will communicate with"), std::string::npos) << o.out;

  o = ParseArgs({"ostrel-agent", "service", "pause"});
  EXPECT_FALSE(o.args);
  EXPECT_EQ(o.exitStatus, -1);
  EXPECT_EQ(o.err.rfind(version + "\nUsage:", 0), 0u) << o.err;
  EXPECT_NE(
      o.err.find("\nerror: Invalid action. Allowed actions are: start, stop, restart, install, uninstall, status\n"),
      std::string::npos)
      << o.err;
  for (auto argv : {std::vector<std::string>{"ostrel-agent", "frobnicate"},
                    std::vector<std::string>{"ostrel-agent", "service"},
                    std::vector<std::string>{"ostrel-agent", "install", "--bogus"},
                    std::vector<std::string>{"ostrel-agent", "update", "install"}}) {
    o = ParseArgs(argv);
    EXPECT_EQ(o.exitStatus, -1) << argv.back();
    EXPECT_NE(o.err.find("\nerror: "), std::string::npos) << o.err;
  }
}

TEST(ParseArgsTest, QueryTakesOneTextAndSaysItIsLocal) {
  ParseOutcome o = ParseArgs({"ostrel-agent", "query", "SELECT * FROM range(end=2) WHERE _value > -1"});
  ASSERT_TRUE(o.args);
  ASSERT_TRUE(o.args->Query);
  EXPECT_EQ(o.args->Query->Query, "SELECT * FROM range(end=2) WHERE _value > -1");
  EXPECT_FALSE(o.args->Query->Verbose);
  EXPECT_FALSE(o.args->Install || o.args->Service || o.args->Update || o.args->Uninstall || o.args->Watchdog);
  // A text that starts like an option is given after "--".
  o = ParseArgs({"ostrel-agent", "query", "--verbose", "--", "-- a comment\nSELECT 1 FROM scope()"});
  ASSERT_TRUE(o.args && o.args->Query);
  EXPECT_TRUE(o.args->Query->Verbose);
  EXPECT_EQ(o.args->Query->Query, "-- a comment\nSELECT 1 FROM scope()");

  for (auto argv : {std::vector<std::string>{"ostrel-agent", "query"},
                    std::vector<std::string>{"ostrel-agent", "query", "a", "b"}}) {
    o = ParseArgs(argv);
    EXPECT_FALSE(o.args);
    EXPECT_EQ(o.exitStatus, -1) << argv.size();
    EXPECT_NE(o.err.find("\nerror: "), std::string::npos) << o.err;
  }
  o = ParseArgs({"ostrel-agent", "--help"});
  EXPECT_NE(o.out.find("not the management channel"), std::string::npos) << o.out;
}

TEST(RegisterWatchdogTest, OnlyWhenTheInstalledAgentIsTheParent) {
  const std::string installed = config::JoinPath(config::InstallDirectory(), "ostrel-agent");
  struct Case {
    std::string parentExe;
    bool registers;
  };
  const Case cases[] = {{installed, true}, {"/usr/bin/bash", false}, {installed + ".old", false}};
  for (const Case& c : cases) {
    platform::fake::FakeProcessInfo info(50);
    info.Add({.pid = 50, .ppid = 40, .executable = "/tmp/downloads/ostrel-agent"});
    info.Add({.pid = 40, .ppid = 1, .executable = c.parentExe});
    std::vector<std::string> registered;
    auto hooks = ParseHooks{.processInfo = &info,
                            .registerWatchdog = [&](const std::string& exe) { registered.push_back(exe); }};
    ParseOutcome o = ParseArgs({"ostrel-agent", "--version"}, hooks);
    EXPECT_EQ(o.exitStatus, 0);
    EXPECT_EQ(registered, c.registers ? std::vector<std::string>{"/tmp/downloads/ostrel-agent"}
                                      : std::vector<std::string>{})
        << c.parentExe;
  }
  // Any failure to read the parent gives an empty path: nothing registers.
  platform::fake::FakeProcessInfo info(50);
  info.Add({.pid = 50, .ppid = 40, .executable = "/x"});
  EXPECT_EQ(getParentExecutable(info), "");
}

}  // namespace
}  // namespace ostrel::agent::args
