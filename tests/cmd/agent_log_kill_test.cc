// A crash loop does not flood the intake: the agent is killed (SIGKILL) again and again while lines
// are appended to a tailed file and the intake is down, so that batches go to the spool; then the
// intake comes up and the agent runs to a clean stop. Every line must arrive, and a line may arrive
// twice only when it was delivered or spooled after the last write of the offsets before a kill:
// the repeats are counted (printed, and recorded as test properties) and bounded.

#include <gtest/gtest.h>

#include <chrono>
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

  constexpr int kKills = 15;
  constexpr int kLinesPerRun = 50;
  std::vector<std::string> written;
  for (int kill = 0; kill < kKills; ++kill) {
    auto agent = run.Start();
    const size_t before = spooledLines(run);
    for (const std::string& l : run.AppendLines("kill-", kill * kLinesPerRun, (kill + 1) * kLinesPerRun)) {
      written.push_back(l);
    }
    // The kill comes once this run has put some lines on disk, a random moment later: right after
    // a spool write, or well after it.
    ASSERT_TRUE(WaitFor([&] { return spooledLines(run) > before; }, std::chrono::seconds(30)))
        << "run " << kill << " spooled nothing";
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(0, 300)(rng)));
    agent->Kill();
  }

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
  // Kills that come right after a spool write, before the offsets that cover it are written, and
  // the first run's batch that stays in memory while the intake refuses it, still cost repeats: this
  // scenario shows 0.4 to 1.4 repeats per line depending on the machine's load (without recording
  // settled positions it was 26 copies of each line). The bound catches a return to re-sending
  // everything since the periodic write without failing on a busy machine.
  EXPECT_LT(repeats, 5 * static_cast<int>(written.size())) << "at most five repeats per line";
}

}  // namespace
}  // namespace ostrel::testing
