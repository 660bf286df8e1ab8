#pragma once
// The real ostrel-agent run in a scratch OSTREL_ROOT, with its working directory inside it (the
// configuration store searches there) and its standard output and error in files: the fixture of
// the tests of its command line and of `ostrel-agent query`.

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
#include <string_view>
#include <vector>

extern char** environ;

namespace ostrel::testing {

struct RunResult {
  int status = -1;  // the exit status, or 1000 + the signal that ended it
  std::string out, err;
};

inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class ScratchAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("OSTREL_BIN_DIR");
    ASSERT_NE(bin, nullptr) << "OSTREL_BIN_DIR is set by ctest";
    agent_ = std::filesystem::path(bin) / "ostrel-agent";
    ASSERT_TRUE(std::filesystem::exists(agent_)) << agent_;
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-agent-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ / "cwd");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Starts the agent with `args`, without the caller's OSTREL_ROOT and URL or role overrides.
  pid_t Start(const std::vector<std::string>& args) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("OSTREL_ROOT=") || v.starts_with("SERVERURL=") || v.starts_with("INTAKEBATCHURL=") ||
          v.starts_with("CNCENABLED=")) {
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
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (root_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (root_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, (root_ / "cwd").c_str());
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, agent_.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << std::strerror(rc);
    return rc == 0 ? pid : -1;
  }

  RunResult Wait(pid_t pid) {
    RunResult r;
    if (pid <= 0) return r;
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    r.out = Slurp(root_ / "stdout");
    r.err = Slurp(root_ / "stderr");
    return r;
  }

  RunResult Run(const std::vector<std::string>& args) { return Wait(Start(args)); }

  std::filesystem::path agent_;
  std::filesystem::path root_;
};

}  // namespace ostrel::testing
