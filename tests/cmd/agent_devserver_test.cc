// The real executables on 127.0.0.1: ostrel-agent in the foreground against ostrel-devserver.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/value.h"
#include "json/decoder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A child process whose standard output and error are read line by line through pipes.
class Child {
 public:
  Child(const std::string& path, std::vector<std::string> args, std::vector<std::string> extraEnv) {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (auto& e : extraEnv) env.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data()), 0) << path;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = fdopen(out[0], "r");
    err_ = fdopen(err[0], "r");
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (out_) fclose(out_);
    if (err_) fclose(err_);
  }
  // Next line of standard output or error; false at end of stream.
  bool ReadOut(std::string& line) { return readLine(out_, line); }
  bool ReadErr(std::string& line) { return readLine(err_, line); }
  void Interrupt() { kill(pid_, SIGINT); }
  int Wait() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  static bool readLine(FILE* f, std::string& line) {
    line.clear();
    for (int c; (c = fgetc(f)) != EOF;) {
      if (c == '\n') return true;
      line.push_back(static_cast<char>(c));
    }
    return !line.empty();
  }
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  FILE* err_ = nullptr;
};

std::string binary(const char* name) { return std::string(getenv("OSTREL_BIN_DIR")) + "/" + name; }

TEST(AgentDevserverTest, StatisticsEventsFromTheRunningAgentReachTheIntake) {
  std::string tmpl = (fs::temp_directory_path() / "ostrel-e2e-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;

  Child server(binary("ostrel-devserver"), {"--port", "0"}, {});
  std::string line, url;
  while (url.empty() && server.ReadErr(line)) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(http://127\.0\.0\.1:\d+/batch)"))) url = m.str();
  }
  ASSERT_FALSE(url.empty()) << "the development server did not report its address";

  const fs::path configDir = root / "etc/ostrel/endpoint-agent";
  fs::create_directories(configDir);
  std::ofstream(configDir / "config.yaml") << "intakekey: e2e-key\n"
                                              "roles: [event-collector]\n"
                                              "intakebatchurl: " << url << "\n"
                                              "maxnumevents: 2\n"
                                              "flushinterval: 50ms\n"
                                              "statsfrequency: 100ms\n";

  Child agent(binary("ostrel-agent"), {}, {"OSTREL_ROOT=" + root.string()});
  // The server prints one line per received event; read until a statistics event arrived.
  ostrel::core::Value stats;
  int events = 0;
  while (server.ReadOut(line)) {
    ++events;
    ostrel::core::Value v;
    ASSERT_FALSE(ostrel::json::Decode(line, v)) << line;
    const auto* ostrel = v.Find("ostrel");
    if (ostrel && ostrel->Find("agent")) {
      stats = v;
      break;
    }
  }
  agent.Interrupt();
  EXPECT_EQ(agent.Wait(), 0);

  ASSERT_TRUE(stats.IsMap()) << "no statistics event after " << events << " events";
  const auto& agentStats = *stats.Find("ostrel")->Find("agent");
  EXPECT_NE(agentStats.Find("cpu_usage"), nullptr) << "written even when 0";
  ASSERT_NE(agentStats.Find("memory_usage"), nullptr);
  ASSERT_NE(agentStats.Find("heap_size"), nullptr);
  const auto* host = stats.Find("ostrel")->Find("host");
  ASSERT_NE(host, nullptr);
  ASSERT_NE(host->Find("memory_total"), nullptr);
  EXPECT_NE(stats.Find("host")->Find("uptime"), nullptr);
  EXPECT_EQ(stats.Find("host")->Find("os")->Find("type")->AsString(), "linux");
  EXPECT_EQ(stats.Find("agent")->Find("id")->IsString(), true);

  server.Interrupt();
  server.Wait();
  fs::remove_all(root);
}

}  // namespace
