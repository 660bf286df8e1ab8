// The real ostrel-agent executable: its command-line errors, statuses and the configuration check
// that every role but install makes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct RunResult {
  int status = -1;
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("OSTREL_BIN_DIR");
    ASSERT_NE(bin, nullptr) << "OSTREL_BIN_DIR is set by ctest";
    agent_ = fs::path(bin) / "ostrel-agent";
    ASSERT_TRUE(fs::exists(agent_)) << agent_;
    std::string tmpl = (fs::temp_directory_path() / "ostrel-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "cwd");
  }
  void TearDown() override { fs::remove_all(root_); }

  RunResult run(const std::vector<std::string>& args) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.rfind("OSTREL_ROOT=", 0) == 0 || v.rfind("SERVERURL=", 0) == 0 ||
          v.rfind("INTAKEBATCHURL=", 0) == 0 || v.rfind("CNCENABLED=", 0) == 0) {
        continue;
      }
      env.emplace_back(v);
    }
    env.push_back("OSTREL_ROOT=" + root_.string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvStore{agent_.string()};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    const fs::path out = root_ / "stdout", err = root_ / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The store searches the working directory: keep it inside the scratch root.
    posix_spawn_file_actions_addchdir_np(&fa, (root_ / "cwd").c_str());
    pid_t pid = 0;
    RunResult r;
    int rc = posix_spawn(&pid, agent_.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << std::strerror(rc);
    if (rc != 0) return r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  fs::path configDir() const { return root_ / "etc/ostrel/endpoint-agent"; }

  fs::path agent_;
  fs::path root_;
};

TEST_F(CliTest, CommandLineErrorsEndWithStatus255OnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"service", "pause"}, "Invalid action. Allowed actions are: start, stop, restart, install, uninstall"},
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
    RunResult r = run(c.args);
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
  RunResult v = run({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.err, "");
  EXPECT_EQ(v.out.rfind("Version: v", 0), 0u) << v.out;
  EXPECT_NE(v.out.find("+"), std::string::npos) << v.out;  // the source revision as build metadata
  EXPECT_NE(v.out.find("\nAgent ID: agent-from-file\n"), std::string::npos) << v.out;

  RunResult h = run({"--help"});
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
    RunResult r = run(args);
    EXPECT_EQ(r.status, 1) << (args.empty() ? "(none)" : args[0]);
    EXPECT_NE((r.out + r.err).find("Impossible to read the configuration file. Is the agent installed?"),
              std::string::npos)
        << r.out << r.err;
  }
  // The line also reaches the log file.
  EXPECT_NE(slurp(root_ / "var/log/ostrel/endpoint-agent/agent.log").find("Is the agent installed?"),
            std::string::npos);
}

TEST_F(CliTest, WithAConfigurationTheFileIsUpgradedBeforeTheRole) {
  fs::create_directories(configDir());
  std::ofstream(configDir() / "config.yaml") << "IntakeKey: k\nsigningkey: old\n";
  RunResult r = run({"update"});
  // The updater is not part of this build: the role says so and fails.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("does not include"), std::string::npos) << r.err;
  const std::string text = slurp(configDir() / "config.yaml");
  EXPECT_NE(text.find("roles:\n  - event-collector"), std::string::npos) << text;
  EXPECT_EQ(text.find("signingkey"), std::string::npos) << text;
  EXPECT_EQ(slurp(root_ / "var/backups/ostrel/endpoint-agent/config.yaml"), text);
}

}  // namespace
