// A crash loop does not flood the intake: the agent is killed (SIGKILL) again and again while lines
// are appended to a tailed file and the intake is down, so that batches go to the spool; then the
// intake comes up and the agent runs to a clean stop. Every line must arrive, and a line may arrive
// twice only when it was delivered or spooled after the last write of the offsets before a kill:
// the repeats are counted (printed, and recorded as test properties) and bounded.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cmd/agent_run.h"
#include "cmd/child_process.h"
#include "cmd/test_intake.h"
#include "core/value.h"
#include "json/decoder.h"

namespace ostrel::testing {
namespace {

constexpr const char* kLogsKey = AgentRun::kLogsKey;

size_t spooledLines(const AgentRun& run) {
  size_t n = 0;
  for (const std::string& name : run.SpoolFiles(kLogsKey)) {
    core::Value v;
    if (!json::Decode(AgentRun::ReadFile(run.SpoolDir(kLogsKey) / name), v) && v.IsList())
      n += v.AsList().size();
  }
  return n;
}

TEST(AgentLogKillTest, RepeatedKillsLoseNoLineAndRepeatFew) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  TestIntake intake(FreeLoopbackPort());
  AgentRun run;
  run.Configure(intake.URL(), 20, "100ms");

  // A crash loop: the agent is killed 50 times, 0.1 to 1 s after each start, while a writer appends
  // a line every 25 ms, whether an agent runs or not.
  constexpr int kKills = 50;
  std::vector<std::string> written;
  std::atomic<bool> writing{true};
  // Every line is 16 bytes, so none straddles a page: a write across a page boundary becomes
  // visible in two steps, and a tail that finds the first part at the end of the file hands it over
  // as a last line without newline, which is not what this test is about.
  std::thread writer([&] {
    for (int i = 0; writing.load(); ++i) {
      char line[32];
      std::snprintf(line, sizeof(line), "kill-%010d", i);
      std::ofstream(run.TailedFile(), std::ios::app) << line << '\n';
      written.emplace_back(line);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  });
  for (int kill = 0; kill < kKills; ++kill) {
    auto agent = run.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(100, 1000)(rng)));
    agent->Kill();
  }
  writing.store(false);
  writer.join();
  ASSERT_GT(spooledLines(run), 0u) << "the runs put lines on disk";

  ASSERT_TRUE(intake.Up());
  auto agent = run.Start();
  const bool all = WaitFor(
      [&] {
        std::map<std::string, int> got;
        for (const std::string& e : intake.Accepted(kLogsKey)) ++got[e];
        for (const std::string& l : written) {
          if (!got.count(l)) return false;
        }
        return run.SpoolFiles(kLogsKey).empty();
      },
      std::chrono::seconds(60));
  agent->Interrupt();
  EXPECT_EQ(agent->Wait(), 0);

  std::map<std::string, int> got;
  for (const std::string& e : intake.Accepted(kLogsKey)) ++got[e];
  int lost = 0;
  int repeats = 0;
  for (const std::string& l : written) {
    if (!got.count(l)) ++lost;
    if (got.count(l)) repeats += got[l] - 1;
  }
  EXPECT_TRUE(all);
  EXPECT_EQ(lost, 0) << "lines lost";
  EXPECT_EQ(got.size(), written.size()) << "only the written lines arrive";
  RecordProperty("lines", static_cast<int>(written.size()));
  RecordProperty("repeats", repeats);
  std::printf("%zu lines, %d kills, %d repeated deliveries (%.1f%%)\n", written.size(), kKills, repeats,
              100.0 * repeats / static_cast<double>(written.size()));
  // A kill repeats only the lines put on disk since the last write of the offsets: on a quiet
  // machine this scenario shows 1 to 3 %, where re-sending everything since the periodic write cost
  // 26 copies of each line and holding the position behind a batch retried in memory 12 to 18 %.
  // Under a heavy load the flushes of the offsets write take long and a kill lands in that window
  // more often (up to a quarter was seen), so the bound only catches a return to the floods.
  EXPECT_LT(repeats, static_cast<int>(written.size()) / 2) << "a repeat for at most every other line";
}

}  // namespace
}  // namespace ostrel::testing
