#include "agent/arql/plugins/plugins.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "platform/fake/process_info_fake.h"

namespace ostrel::agent::arql::plugins {
namespace {

// Runs `query` in a scope with the built-ins and `plugins`, returning every row as JSON.
std::vector<std::string> RunQuery(const std::string& query, std::vector<PluginPtr> plugins,
                                  ScopePtr* keepScope = nullptr) {
  std::vector<PluginPtr> all = BuiltinPlugins();
  for (auto& p : plugins) all.push_back(std::move(p));
  ScopePtr scope = NewScope(BuiltinFunctions(), std::move(all));
  if (keepScope) *keepScope = scope;
  auto st = Parse(query);
  EXPECT_TRUE(st.ok()) << query;
  std::vector<std::string> out;
  if (!st) return out;
  auto rows = Evaluate(core::Context::Background(), *st, scope);
  while (auto row = rows->Next(core::Context::Background())) out.push_back(ToJSON(*row));
  scope->Close();
  return out;
}

std::vector<std::string> RunExec(const std::string& args) {
  return RunQuery("SELECT * FROM exec(" + args + ")", {NewExecPlugin(platform::NewProcessSpawner())});
}

std::string ExecRow(bool failed, const std::string& error, const std::string& out, const std::string& err,
                    int64_t code) {
  return std::string(R"({"Failed":)") + (failed ? "true" : "false") + R"(,"Error":")" + error +
         R"(","Stdout":")" + out + R"(","Stderr":")" + err + R"(","ReturnCode":)" + std::to_string(code) +
         "}";
}

TEST(ExecPlugin, Outcomes) {
  struct Case {
    const char* name;
    std::string args;
    std::vector<std::string> rows;
  } cases[] = {
      {"program found on the search path, arguments not given to a shell",
       "arguments=['echo', 'a;b', '$HOME', '`id`']",
       {ExecRow(false, "", "a;b $HOME `id`\\n", "", 0)}},
      {"non-zero exit is not a failure",
       "arguments=['/bin/sh', '-c', 'echo out; echo err >&2; exit 3']",
       {ExecRow(false, "", "out\\n", "err\\n", 3)}},
      {"unknown program",
       "arguments=['no-such-program-xyz']",
       {ExecRow(true, R"(exec: \"no-such-program-xyz\": executable file not found in $PATH)", "", "", -1)}},
      {"missing arguments", "", {ExecRow(true, "", "", "Error parsing args", -1)}},
      {"empty arguments", "arguments=[]", {ExecRow(true, "", "", "Error parsing args", -1)}},
      {"undeclared argument", "arguments=['true'], foo=1", {ExecRow(true, "", "", "Error parsing args", -1)}},
      // The system reads each text up to a NUL byte: a NUL would run another command than asked.
      {"NUL byte in an argument",
       "arguments=['echo', 'a\\x00b']",
       {ExecRow(true, R"(exec: \"echo\": argument 1 contains a NUL byte)", "", "", -1)}},
      {"NUL byte in the program name",
       "arguments=['/bin/true\\x00x']",
       {ExecRow(true, R"(exec: \"/bin/true\\x00x\": program name contains a NUL byte)", "", "", -1)}},
      {"NUL byte in an environment value",
       "arguments=['true'], env=dict(ARQL_TEST_NUL='a\\x00b')",
       {ExecRow(true, R"(exec: \"true\": environment variable \"ARQL_TEST_NUL\" contains a NUL byte)", "", "",
                -1)}},
      {"separator splits stdout then stderr, dropping empty pieces",
       "arguments=['/bin/sh', '-c', 'printf \"a\\n\\nb\\n\"; printf \"e\\n\" >&2'], separator='\\n'",
       {ExecRow(false, "", "a", "", 0), ExecRow(false, "", "b", "", 0), ExecRow(false, "", "", "e", 0)}},
  };
  for (const auto& c : cases) EXPECT_EQ(RunExec(c.args), c.rows) << c.name;
}

TEST(ExecPlugin, EnvironmentMergesAndSkipsNonText) {
  ::setenv("ARQL_TEST_INHERITED", "agent", 1);
  ::setenv("ARQL_TEST_REPLACED", "agent", 1);
  auto rows = RunExec(
      "arguments=['/bin/sh', '-c', 'echo "
      "$ARQL_TEST_INHERITED,$ARQL_TEST_REPLACED,$ARQL_TEST_NUM,$ARQL_TEST_NEW'], "
      "env=dict(arql_test_replaced='query', ARQL_TEST_NUM=5, ARQL_TEST_NEW='new')");
  // The query's lower-case name replaced the agent's variable (names compared without case).
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], ExecRow(false, "", "agent,,,new\\n", "", 0));
  auto named = RunExec(
      "arguments=['/bin/sh', '-c', 'echo $arql_test_replaced'], "
      "env=dict(arql_test_replaced='query')");
  EXPECT_EQ(named, (std::vector<std::string>{ExecRow(false, "", "query\\n", "", 0)}));
  ::unsetenv("ARQL_TEST_INHERITED");
  ::unsetenv("ARQL_TEST_REPLACED");
}

// Closing the query's scope kills the command. The command reports through a FIFO that it runs, so
// the scope is closed only once the process exists.
TEST(ExecPlugin, ClosingTheScopeKillsTheCommand) {
  char dir[] = "/tmp/arql-exec-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  std::vector<PluginPtr> all = BuiltinPlugins();
  all.push_back(NewExecPlugin(platform::NewProcessSpawner()));
  ScopePtr scope = NewScope(BuiltinFunctions(), std::move(all));
  auto st =
      Parse("SELECT * FROM exec(arguments=['/bin/sh', '-c', 'echo up > " + fifo + "; exec sleep 1000'])");
  ASSERT_TRUE(st.ok());
  auto rows = Evaluate(core::Context::Background(), *st, scope);
  {
    std::ifstream started(fifo);
    std::string line;
    std::getline(started, line);
    EXPECT_EQ(line, "up");
  }
  scope->Close();
  auto row = rows->Next(core::Context::Background());
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(ToJSON(*row), ExecRow(true, "signal: killed", "", "", -1));
  EXPECT_FALSE(rows->Next(core::Context::Background()).has_value());
  ::unlink(fifo.c_str());
  ::rmdir(dir);
}

// Reading ahead of a LIMIT is only for plugins whose rows cause nothing: one that runs or kills
// must hand over each row as it is taken, so that a reader that stops early stops it too.
TEST(PluginRowBuffers, OnlySideEffectFreePluginsProduceAhead) {
  EXPECT_GT(NewListProcessesPlugin(platform::NewProcessInfo())->Info().RowBuffer, 0u);
  EXPECT_EQ(NewExecPlugin(platform::NewProcessSpawner())->Info().RowBuffer, 0u);
  EXPECT_EQ(NewKillProcessPlugin(platform::NewProcessInfo())->Info().RowBuffer, 0u);
  for (const PluginPtr& p : BuiltinPlugins()) EXPECT_EQ(p->Info().RowBuffer, 0u) << p->Info().Name;
}

TEST(ListProcessesPlugin, ListsThisProcessFromProc) {
  // The test's main thread is either running or waiting for the plugin's task.
  auto rows = RunQuery("SELECT Pid, Name, UIDs, Parent, Failed FROM list_processes() WHERE Pid = " +
                           std::to_string(::getpid()) + " AND (Status = 'Sleep' OR Status = 'Running')",
                       {NewListProcessesPlugin(platform::NewProcessInfo())});
  ASSERT_EQ(rows.size(), 1u);
  const std::string uid = std::to_string(::getuid());
  EXPECT_EQ(rows[0], R"({"Pid":)" + std::to_string(::getpid()) + R"(,"Name":"arql_plugins_test","UIDs":[)" +
                         uid + "," + uid + "," + uid + "," + uid + R"(],"Parent":)" +
                         std::to_string(::getppid()) + R"(,"Failed":false})");
}

TEST(ListProcessesPlugin, RowsFromTheFacility) {
  auto fake = std::make_shared<platform::fake::FakeProcessInfo>();
  fake->Add({.pid = 7,
             .ppid = 1,
             .commandLine = "init",
             .name = "init",
             .createTimeMillis = 1000,
             .numThreads = 2,
             .state = "Z",
             .uids = {0},
             .gids = {0},
             .groups = {4, 27}});
  fake->Add({.pid = 9, .ppid = 7, .name = "child", .state = "Q"});
  EXPECT_EQ(
      RunQuery("SELECT * FROM list_processes()", {NewListProcessesPlugin(fake)}),
      (std::vector<std::string>{
          R"({"Failed":false,"Error":"","Name":"init","CommandLine":"init","Status":"Zombie ","UIDs":[0],"GIDs":[0],"Groups":[4,27],"CreateTime":1000,"Pid":7,"Parent":0,"NumThreads":2})",
          R"({"Failed":false,"Error":"","Name":"child","CommandLine":"","Status":"","UIDs":[],"GIDs":[],"Groups":[],"CreateTime":0,"Pid":9,"Parent":7,"NumThreads":1})"}));

  fake->SetFailure("List", core::Error::New("no proc"));
  auto failed = RunQuery("SELECT Failed, Error FROM list_processes()", {NewListProcessesPlugin(fake)});
  EXPECT_EQ(failed, (std::vector<std::string>{R"({"Failed":true,"Error":"no proc"})"}));
}

// A table whose processes end between the enumeration and the reading of their facts, as /proc
// does when a process exits during a listing.
class VanishingProcessInfo : public platform::fake::FakeProcessInfo {
 public:
  std::vector<int32_t> exitDuringListing;
  core::Result<std::vector<std::unique_ptr<platform::Process>>> List(const core::Context& ctx) override {
    auto list = FakeProcessInfo::List(ctx);
    for (int32_t pid : exitDuringListing) Remove(pid);
    return list;
  }
};

TEST(ListProcessesPlugin, ProcessesThatEndDuringTheListingAreLeftOut) {
  auto fake = std::make_shared<VanishingProcessInfo>();
  fake->Add({.pid = 7, .ppid = 1, .name = "stays"});
  fake->Add({.pid = 8, .ppid = 7, .name = "exits"});
  fake->Add({.pid = 9, .ppid = 8, .name = "orphan"});
  fake->exitDuringListing = {8};
  EXPECT_EQ(RunQuery("SELECT Pid, Name, Parent FROM list_processes()", {NewListProcessesPlugin(fake)}),
            (std::vector<std::string>{R"({"Pid":7,"Name":"stays","Parent":0})",
                                      R"({"Pid":9,"Name":"orphan","Parent":8})"}));
}

TEST(KillProcessPlugin, KillsAChildOfTheTest) {
  pid_t child = -1;
  const char* argv[] = {"sleep", "1000", nullptr};
  ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  auto rows = RunQuery("SELECT * FROM kill_process(pid=" + std::to_string(child) + ")",
                       {NewKillProcessPlugin(platform::NewProcessInfo())});
  EXPECT_EQ(rows, (std::vector<std::string>{R"({"Failed":false,"Error":"","Success":true})"}));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(KillProcessPlugin, Failures) {
  auto fake = std::make_shared<platform::fake::FakeProcessInfo>();
  struct Case {
    std::string args;
    std::string row;
  } cases[] = {
      {"pid=4242", R"({"Failed":true,"Error":"process does not exist","Success":false})"},
      {"pid=0", R"({"Failed":true,"Error":"process does not exist","Success":false})"},
      {"pid=-1", R"({"Failed":true,"Error":"process does not exist","Success":false})"},
      {"", R"({"Failed":true,"Error":"Error extracting args","Success":false})"},
      {"pid='x'", R"({"Failed":true,"Error":"Error extracting args","Success":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunQuery("SELECT * FROM kill_process(" + c.args + ")", {NewKillProcessPlugin(fake)}),
              (std::vector<std::string>{c.row}))
        << c.args;
  }
  EXPECT_TRUE(fake->Terminated().empty());
}

TEST(KillProcessPlugin, EachProcessOfOneName) {
  auto fake = std::make_shared<platform::fake::FakeProcessInfo>();
  fake->Add({.pid = 5, .name = "miner"});
  fake->Add({.pid = 6, .name = "shell"});
  fake->Add({.pid = 8, .name = "miner"});
  auto rows = RunQuery(
      "SELECT * FROM foreach(row={SELECT Pid FROM list_processes() WHERE Name = 'miner'}, "
      "query={SELECT * FROM kill_process(pid=Pid)})",
      {NewListProcessesPlugin(fake), NewKillProcessPlugin(fake)});
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(fake->Terminated(), (std::vector<int32_t>{5, 8}));
}

TEST(ResponsePlugins, RegisteredInOrderWithTheirArguments) {
  auto plugins = ResponsePlugins();
  ASSERT_EQ(plugins.size(), 4u);
  EXPECT_EQ(plugins[0]->Info().Name, "exec");
  EXPECT_EQ(plugins[0]->Info().Doc, "Execute the command given by arguments.");
  ASSERT_EQ(plugins[0]->Info().Args.size(), 3u);
  EXPECT_EQ(plugins[0]->Info().Args[2].Name, "arguments");
  EXPECT_TRUE(plugins[0]->Info().Args[2].Required);
  EXPECT_EQ(plugins[1]->Info().Name, "list_processes");
  EXPECT_EQ(plugins[1]->Info().Doc, "List processes on the host.");
  EXPECT_EQ(plugins[2]->Info().Name, "kill_process");
  EXPECT_EQ(plugins[2]->Info().Doc, "Kill the given process");
  EXPECT_EQ(plugins[3]->Info().Name, "docker");
  EXPECT_EQ(plugins[3]->Info().Doc, "Runs a docker container");
}

}  // namespace
}  // namespace ostrel::agent::arql::plugins
