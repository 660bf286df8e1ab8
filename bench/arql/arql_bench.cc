// `ostrel-agent query` listing the host's processes against ps listing the same columns, both as
// whole program runs with their output to /dev/null, alternated in the same loop so that the
// machine's load falls on both alike. The counter `ratio` is the agent's time over ps's (goal: at
// most 1). Two further figures show where the agent's time goes: its start-up with a query that
// yields nothing, and the list_processes query evaluated in this process (reading /proc and
// encoding the rows, without a program start).
//
//   scripts/bench.sh arql_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/arql/local_query.h"
#include "agent/arql/query.h"
#include "core/context.h"
#include "core/log.h"

extern char** environ;

namespace {

using namespace ostrel;
using Clock = std::chrono::steady_clock;

constexpr const char* kQuery = "SELECT Pid, Name, CommandLine FROM list_processes()";

std::string agentPath() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ostrel-agent").string();
}

// Runs the program to its end with standard output and standard error on /dev/null; the time it
// took, or a negative duration when it could not start or did not exit with status 0.
Clock::duration runQuiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Clock::duration(-1);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Clock::duration(-1);
  }
  return Clock::now() - start;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_QueryListProcessesVsPs(benchmark::State& state) {
  const std::vector<std::string> agent{agentPath(), "query", kQuery};
  const std::vector<std::string> ps{"ps", "-e", "-o", "pid,comm,args"};
  Clock::duration agentTotal{}, psTotal{};
  for (auto _ : state) {
    const auto a = runQuiet(agent);
    const auto p = runQuiet(ps);
    if (a.count() < 0 || p.count() < 0) {
      state.SkipWithError(a.count() < 0 ? "ostrel-agent query failed" : "ps failed");
      return;
    }
    agentTotal += a;
    psTotal += p;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["agent_ms"] = ms(agentTotal) / n;
  state.counters["ps_ms"] = ms(psTotal) / n;
  state.counters["ratio"] = ms(agentTotal) / ms(psTotal);
}
BENCHMARK(BM_QueryListProcessesVsPs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AgentStartWithEmptyQuery(benchmark::State& state) {
  const std::vector<std::string> agent{agentPath(), "query", "SELECT * FROM range(end=0)"};
  for (auto _ : state) {
    if (runQuiet(agent).count() < 0) {
      state.SkipWithError("ostrel-agent query failed");
      return;
    }
  }
}
BENCHMARK(BM_AgentStartWithEmptyQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListProcessesQueryInProcess(benchmark::State& state) {
  log::SetLevel(log::Level::kWarn);
  const core::Context ctx = core::Context::Background();
  size_t bytes = 0;
  for (auto _ : state) {
    auto outcome =
        agent::arql::RunLocalQuery(ctx, kQuery, agent::arql::NewAgentScope(), [&](std::string_view json) {
          bytes += json.size() + 1;
          return true;
        });
    benchmark::DoNotOptimize(outcome);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ListProcessesQueryInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
