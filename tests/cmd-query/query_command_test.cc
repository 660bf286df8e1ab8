// `ostrel-agent query` on the real executable: rows as JSON lines in the runner's encoding, the
// exit statuses a playbook author relies on, and an interrupt that stops the query and the process
// it started.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
  int status = -1;  // the exit status, or 1000 + the signal that ended it
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class QueryCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("OSTREL_BIN_DIR");
    ASSERT_NE(bin, nullptr) << "OSTREL_BIN_DIR is set by ctest";
    agent_ = fs::path(bin) / "ostrel-agent";
    ASSERT_TRUE(fs::exists(agent_)) << agent_;
    std::string tmpl = (fs::temp_directory_path() / "ostrel-query-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "cwd");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Starts `ostrel-agent query <text>` with its output in files under the scratch root and with no
  // agent installed there.
  pid_t start(const std::string& text) { return startArgs({"query", text}); }
  pid_t startArgs(const std::vector<std::string>& args) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).rfind("OSTREL_ROOT=", 0) != 0) env.emplace_back(*e);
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

  RunResult wait(pid_t pid) {
    RunResult r;
    if (pid <= 0) return r;
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    r.out = slurp(root_ / "stdout");
    r.err = slurp(root_ / "stderr");
    return r;
  }

  RunResult run(const std::string& text) { return wait(start(text)); }

  fs::path agent_;
  fs::path root_;
};

TEST_F(QueryCommandTest, RowsAreJSONLinesInColumnOrder) {
  RunResult r = run("select _value, _value * 2 AS `Double` from range(start=1, end=4) where _value != 2");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"_value\":1,\"Double\":2}\n{\"_value\":3,\"Double\":6}\n");
  EXPECT_EQ(r.err, "");

  // This test program is one of the processes, with its whole command line.
  const std::string self = std::to_string(getpid());
  r = run("SELECT Pid, Name, CommandLine FROM list_processes() WHERE Pid = " + self);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string cmdline = slurp("/proc/self/cmdline");
  std::string expected = "{\"Pid\":" + self + ",\"Name\":\"cmd_query_test\",\"CommandLine\":\"";
  for (size_t i = 0; i < cmdline.size(); ++i) {
    if (cmdline[i] != '\0')
      expected += cmdline[i];
    else if (i + 1 < cmdline.size())
      expected += ' ';
  }
  EXPECT_EQ(r.out, expected + "\"}\n");

  // Every column of a process row, in the result record's order.
  r = run("SELECT * FROM list_processes() WHERE Pid = " + self);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(lines(r.out).size(), 1u) << r.out;
  const std::string row = r.out;
  size_t at = 0;
  for (const std::string& key : std::vector<std::string>{
           "\"Failed\":false,\"Error\":\"\",\"Name\":", "\"CommandLine\":", "\"Status\":", "\"UIDs\":[",
           "\"GIDs\":[", "\"Groups\":[",
           "\"CreateTime\":", "\"Pid\":", "\"Parent\":" + std::to_string(getppid()), "\"NumThreads\":"}) {
    const size_t next = row.find(key, at);
    ASSERT_NE(next, std::string::npos) << key << " after " << at << " in " << row;
    at = next;
  }
}

TEST_F(QueryCommandTest, ExecRowsKeepTheRunnersEncoding) {
  // The text ends with U+2028 (LINE SEPARATOR) in UTF-8.
  RunResult r = run(
      "SELECT * FROM exec(arguments=['sh', '-c', 'printf \"a<b>&c\xe2\x80\xa8\"; echo oops >&2; exit 3'])");
  // A non-zero exit code is not a failure of the query.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"Failed\":false,\"Error\":\"\",\"Stdout\":\"a\\u003cb\\u003e\\u0026c\\u2028\","
            "\"Stderr\":\"oops\\n\",\"ReturnCode\":3}\n");
  EXPECT_EQ(r.err, "");

  r = run("SELECT Stdout FROM exec(arguments=['printf', 'a\\n\\nb\\n'], separator='\\n')");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"Stdout\":\"a\"}\n{\"Stdout\":\"b\"}\n");
}

TEST_F(QueryCommandTest, ExecChildrenDoNotInheritTheBlockedSignals) {
  // The agent blocks the console's signals for its own waiter; a command must still be stoppable
  // by them (as `timeout` relies on).
  for (const char* sig : {"TERM", "INT", "HUP"}) {
    SCOPED_TRACE(sig);
    RunResult r =
        run(std::string("SELECT * FROM exec(arguments=['sh', '-c', 'kill -") + sig + " $$; echo survived'])");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out.find("survived"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"Failed\":true,\"Error\":\"signal: "), std::string::npos) << r.out;
  }
}

TEST_F(QueryCommandTest, ProblemsGoToStandardErrorWithStatus1) {
  struct Case {
    std::string query;
    std::string out;  // expected standard output
    std::string err;  // found in standard error
  };
  const Case cases[] = {
      {"SELECT * FROM", "", "Impossible to parse query: "},
      {"SELECT * FROM range(end=1) SELECT * FROM range(end=1)", "", "Impossible to parse query: "},
      {"", "", "Impossible to parse query: "},
      // The engine reports what it cannot evaluate only in its log.
      {"SELECT * FROM no_such_plugin()", "", "Query evaluation failed"},
      {"SELECT * FROM range(end=2, bogus=1)", "", "Invalid arguments to query plugin"},
      // The outcome comes from the last row as selected, as on the management channel ...
      {"SELECT * FROM exec(arguments=['/nonexistent/program'])",
       "{\"Failed\":true,\"Error\":\"fork/exec /nonexistent/program: No such file or directory\","
       "\"Stdout\":\"\",\"Stderr\":\"\",\"ReturnCode\":-1}\n",
       "The query's last row failed: fork/exec /nonexistent/program: No such file or directory\n"},
      {"SELECT * FROM exec()",
       "{\"Failed\":true,\"Error\":\"\",\"Stdout\":\"\",\"Stderr\":\"Error parsing "
       "args\",\"ReturnCode\":-1}\n",
       "The query's last row failed\n"},
      // ... and a plugin's logged failure still fails the local run when the columns hide it.
      {"SELECT ReturnCode FROM exec(arguments=['/nonexistent/program'])", "{\"ReturnCode\":-1}\n",
       "Exec: Error while running command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    RunResult r = run(c.query);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// The local tool starts without fixing the agent's identity; its usage text still shows one.
TEST_F(QueryCommandTest, UsageWithoutAQueryShowsTheVersionAndAgentID) {
  RunResult r = wait(startArgs({"query"}));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("query is required"), std::string::npos) << r.err;
  const size_t at = r.err.find("Agent ID: ");
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_NE(r.err[at + 10], '\n') << "an empty identity: " << r.err;
}

TEST_F(QueryCommandTest, InterruptCancelsTheQueryAndKillsItsProcess) {
  // The child names itself through a FIFO: opening it for reading waits until the child runs.
  const fs::path fifo = root_ / "child.pid";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const pid_t agent =
      start("SELECT * FROM exec(arguments=['sh', '-c', 'echo $$ > " + fifo.string() + "; exec sleep 600'])");
  ASSERT_GT(agent, 0);
  std::ifstream in(fifo);
  pid_t child = 0;
  in >> child;
  ASSERT_GT(child, 0);

  ASSERT_EQ(kill(agent, SIGINT), 0);
  RunResult r = wait(agent);
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Query canceled (SIGINT)"), std::string::npos) << r.err;
  // The agent reaps the process it killed before it ends.
  EXPECT_EQ(kill(child, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
