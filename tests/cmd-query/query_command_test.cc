// `ostrel-agent query` on the real executable: rows as JSON lines in the runner's encoding, the
// exit statuses a playbook author relies on, and an interrupt that stops the query and the process
// it started.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/scratch_agent.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

using ::ostrel::testing::RunResult;
using ::ostrel::testing::Slurp;

class QueryCommandTest : public ::ostrel::testing::ScratchAgentTest {
 protected:
  // Starts `ostrel-agent query <text>` with no agent installed in the scratch root.
  pid_t start(const std::string& text) { return Start({"query", text}); }
  RunResult run(const std::string& text) { return Run({"query", text}); }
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
  const std::string cmdline = Slurp("/proc/self/cmdline");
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
      // A query that cannot run at all fails with the engine's reason.
      {"SELECT * FROM no_such_plugin()", "",
       "Query evaluation failed: plugin \"no_such_plugin\" not found\n"},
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
      {"SELECT * FROM exec(arguments=['echo', 'a\\x00b'])",
       "{\"Failed\":true,\"Error\":\"exec: \\\"echo\\\": argument 1 contains a NUL byte\","
       "\"Stdout\":\"\",\"Stderr\":\"\",\"ReturnCode\":-1}\n",
       "The query's last row failed: exec: \"echo\": argument 1 contains a NUL byte\n"},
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
  RunResult r = Run({"query"});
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
  RunResult r = Wait(agent);
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Query canceled (SIGINT)"), std::string::npos) << r.err;
  // The agent reaps the process it killed before it ends.
  EXPECT_EQ(kill(child, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
