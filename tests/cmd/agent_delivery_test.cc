// Delivery proven with the real agent on 127.0.0.1: the lines of a tailed file travel through the
// agent's events pipeline to an in-process intake that the test controls (up, down, scripted
// answers), and the spool directory on disk is inspected in between.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/agent_run.h"
#include "cmd/child_process.h"
#include "cmd/test_intake.h"
#include "core/value.h"
#include "json/decoder.h"

namespace ostrel::testing {
namespace {

constexpr const char* kLogsKey = AgentRun::kLogsKey;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The events held by one spool file; a file that is not a JSON array of strings fails the test.
std::vector<std::string> spooledEvents(const std::filesystem::path& path) {
  core::Value v;
  const std::string bytes = AgentRun::ReadFile(path);
  EXPECT_FALSE(json::Decode(bytes, v)) << path << ": " << bytes;
  std::vector<std::string> out;
  if (!v.IsList()) {
    ADD_FAILURE() << path << " is not a JSON array: " << bytes;
    return out;
  }
  for (const core::Value& e : v.AsList()) {
    EXPECT_TRUE(e.IsString()) << path;
    if (e.IsString()) out.push_back(e.AsString());
  }
  return out;
}

size_t spooledLineCount(const AgentRun& run) {
  size_t n = 0;
  for (const std::string& name : run.SpoolFiles(kLogsKey)) {
    n += spooledEvents(run.SpoolDir(kLogsKey) / name).size();
  }
  return n;
}

void stopAgent(Child& agent) {
  agent.Interrupt();
  EXPECT_EQ(agent.Wait(), 0) << "the agent must stop cleanly on SIGINT";
}

TEST(AgentDeliveryTest, EventsReachTheIntakeInBatchesOfAtMostMaxNumEvents) {
  TestIntake intake(FreeLoopbackPort());
  ASSERT_TRUE(intake.Up());
  AgentRun run;
  run.Configure(intake.URL(), 3, "200ms");
  std::vector<std::string> lines = run.AppendLines("line-", 0, 20);
  auto agent = run.Start();
  ASSERT_TRUE(WaitFor([&] { return intake.Accepted(kLogsKey).size() >= lines.size(); }));
  // Lines written while the agent runs take the same road.
  auto more = run.AppendLines("line-", 20, 27);
  lines.insert(lines.end(), more.begin(), more.end());
  ASSERT_TRUE(WaitFor([&] { return intake.Accepted(kLogsKey).size() >= lines.size(); }));
  stopAgent(*agent);

  EXPECT_EQ(sorted(intake.Accepted(kLogsKey)), sorted(lines)) << "every line exactly once";
  bool fullBatch = false, ownLogLine = false;
  for (const ReceivedBatch& b : intake.Batches()) {
    EXPECT_GE(b.events.size(), 1u);
    EXPECT_LE(b.events.size(), 3u) << "batch of key " << b.intakeKey;
    if (b.intakeKey == kLogsKey && b.events.size() == 3) fullBatch = true;
    for (const std::string& e : b.events) {
      if (b.intakeKey == AgentRun::kAgentKey && e.find("Watching new file") != std::string::npos)
        ownLogLine = true;
    }
  }
  EXPECT_TRUE(fullBatch) << "20 lines read at once make batches cut at the count";
  EXPECT_TRUE(ownLogLine) << "the agent's own log lines travel under its intake key";
}

// With the intake down, the first batch stays with the forwarder (retrying) and the others become
// spool files; returns the spool file names (oldest first) once `lines` are on disk but for at most
// one batch.
std::vector<std::string> spoolWhileDown(AgentRun& run, size_t lineCount, size_t batchSize) {
  EXPECT_TRUE(WaitFor([&] { return spooledLineCount(run) >= lineCount - batchSize; }))
      << "spooled " << spooledLineCount(run) << " of " << lineCount << " lines";
  return run.SpoolFiles(kLogsKey);
}

TEST(AgentDeliveryTest, IntakeDownSpoolsBatchesThatAreDeliveredOldestFirstAndDeleted) {
  TestIntake intake(FreeLoopbackPort());  // down until the batches are on disk
  AgentRun run;
  run.Configure(intake.URL(), 2, "100ms");
  const std::vector<std::string> lines = run.AppendLines("spooled-", 0, 10);
  auto agent = run.Start();
  const std::vector<std::string> names = spoolWhileDown(run, lines.size(), 2);
  ASSERT_GE(names.size(), 4u);

  const std::regex kName(R"(events_\d{19}_\d{1,4}\.json)");
  std::vector<std::vector<std::string>> fileBatches;
  for (const std::string& name : names) {
    EXPECT_TRUE(std::regex_match(name, kName)) << name;
    const auto path = run.SpoolDir(kLogsKey) / name;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
    fileBatches.push_back(spooledEvents(path));
    EXPECT_EQ(fileBatches.back().size(), 2u) << name;
  }
  struct stat dirSt {};
  ASSERT_EQ(stat(run.SpoolDir(kLogsKey).c_str(), &dirSt), 0);
  EXPECT_EQ(dirSt.st_mode & 0007, 0u) << "the spool directory is not readable by others";

  ASSERT_TRUE(intake.Up());
  ASSERT_TRUE(WaitFor([&] {
    return intake.Accepted(kLogsKey).size() >= lines.size() && run.SpoolFiles(kLogsKey).empty();
  })) << intake.Accepted(kLogsKey).size()
      << " lines delivered, " << run.SpoolFiles(kLogsKey).size() << " files left";
  stopAgent(*agent);

  EXPECT_EQ(sorted(intake.Accepted(kLogsKey)), sorted(lines));
  // The spooled batches arrive in the order of their file names.
  std::vector<size_t> order;
  for (const ReceivedBatch& b : intake.Batches()) {
    if (b.intakeKey != kLogsKey) continue;
    const auto it = std::find(fileBatches.begin(), fileBatches.end(), b.events);
    if (it != fileBatches.end()) order.push_back(static_cast<size_t>(it - fileBatches.begin()));
  }
  ASSERT_EQ(order.size(), fileBatches.size());
  // The batch the forwarder was retrying when the intake came back goes first (it is kept on disk
  // while it is retried); the others follow in the order of their file names.
  EXPECT_TRUE(std::is_sorted(order.begin() + 1, order.end())) << "spool files are sent oldest first";
}

TEST(AgentDeliveryTest, A400AnswerDropsTheBatchAndDeletesItsFile) {
  TestIntake intake(FreeLoopbackPort());
  AgentRun run;
  run.Configure(intake.URL(), 2, "100ms");
  const std::vector<std::string> refused = run.AppendLines("refused-", 0, 6);
  auto agent = run.Start();
  ASSERT_GE(spoolWhileDown(run, refused.size(), 2).size(), 2u);

  intake.SetScript([](const ReceivedBatch& b, int) {
    return b.intakeKey == kLogsKey && b.events.front().starts_with("refused-") ? 400 : 200;
  });
  ASSERT_TRUE(intake.Up());
  ASSERT_TRUE(WaitFor([&] { return run.SpoolFiles(kLogsKey).empty(); }));
  // The forwarder sends one batch at a time, so once a later line is accepted no refused batch can
  // still be retried.
  const std::vector<std::string> later = run.AppendLines("later-", 0, 1);
  ASSERT_TRUE(WaitFor([&] { return intake.Accepted(kLogsKey) == later; }));
  stopAgent(*agent);

  std::vector<std::string> refusedSeen;
  for (const ReceivedBatch& b : intake.Batches()) {
    if (b.intakeKey != kLogsKey || b.status != 400) continue;
    refusedSeen.insert(refusedSeen.end(), b.events.begin(), b.events.end());
  }
  EXPECT_EQ(sorted(refusedSeen), sorted(refused)) << "each refused batch is sent once, never retried";
  const std::string log = run.AgentLog();
  EXPECT_NE(log.find("Non retryable error returned by the shipper"), std::string::npos);
  EXPECT_NE(log.find("Request failed with status 400"), std::string::npos);
}

TEST(AgentDeliveryTest, A503AnswerIsRetriedUntilAccepted) {
  TestIntake intake(FreeLoopbackPort());
  intake.SetScript(
      [](const ReceivedBatch& b, int attempt) { return b.intakeKey == kLogsKey && attempt < 2 ? 503 : 200; });
  ASSERT_TRUE(intake.Up());
  AgentRun run;
  run.Configure(intake.URL(), 10, "100ms");
  const std::vector<std::string> lines = run.AppendLines("retried-", 0, 3);
  auto agent = run.Start();
  ASSERT_TRUE(WaitFor([&] { return intake.Accepted(kLogsKey).size() >= lines.size(); }));
  stopAgent(*agent);

  EXPECT_EQ(sorted(intake.Accepted(kLogsKey)), sorted(lines)) << "accepted once, after the retries";
  std::vector<int> statuses;
  for (const ReceivedBatch& b : intake.Batches()) {
    if (b.intakeKey == kLogsKey) statuses.push_back(b.status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{503, 503, 200}));
  EXPECT_TRUE(run.SpoolFiles(kLogsKey).empty());
}

TEST(AgentDeliveryTest, StoppingWhileRetryingKeepsTheBatchOnDiskAndTheNextRunDeliversIt) {
  TestIntake intake(FreeLoopbackPort());
  intake.SetScript([](const ReceivedBatch& b, int) { return b.intakeKey == kLogsKey ? 503 : 200; });
  ASSERT_TRUE(intake.Up());
  AgentRun run;
  run.Configure(intake.URL(), 10, "100ms");
  const std::vector<std::string> lines = run.AppendLines("in-flight-", 0, 2);
  {
    auto agent = run.Start();
    ASSERT_TRUE(WaitFor([&] {
      const auto batches = intake.Batches();
      return std::any_of(batches.begin(), batches.end(),
                         [](const ReceivedBatch& b) { return b.intakeKey == kLogsKey; });
    }));
    EXPECT_TRUE(WaitFor([&] { return run.SpoolFiles(kLogsKey).size() == 1; }))
        << "the batch being retried is kept on disk meanwhile";
    stopAgent(*agent);  // returns after the 5-second grace
  }
  const std::vector<std::string> names = run.SpoolFiles(kLogsKey);
  ASSERT_EQ(names.size(), 1u) << "the cancelled send is on disk once";
  EXPECT_EQ(spooledEvents(run.SpoolDir(kLogsKey) / names.front()), lines);
  EXPECT_EQ(run.AgentLog().find("Sending events failed"), std::string::npos)
      << "a send cancelled at shutdown is not reported as a failure";

  intake.SetScript({});
  auto agent = run.Start();
  ASSERT_TRUE(
      WaitFor([&] { return !intake.Accepted(kLogsKey).empty() && run.SpoolFiles(kLogsKey).empty(); }));
  stopAgent(*agent);
  EXPECT_EQ(intake.Accepted(kLogsKey), lines) << "delivered once, by the next run";
}

// The quota with the intake down: a spool directory over SpoolMaxDirSize loses its oldest files
// that no task is using, and nothing else; what is left is delivered once the intake returns.
TEST(AgentDeliveryTest, CleanerKeepsTheSpoolUnderItsQuotaByDeletingTheOldestFiles) {
  TestIntake intake(FreeLoopbackPort());  // down
  AgentRun run;
  run.Configure(intake.URL(), 10, "100ms", "spoolmaxdirsize: 1\nspoolcleanerinterval: 200ms\n");
  // Four batches left by an earlier run, 1.2 MB in all: 0.2 MB over the quota of 1 MB. Oldest first,
  // the forwarder takes one of the two oldest (and keeps it while the intake is down); the cleaner
  // deletes the other, which frees enough.
  std::filesystem::create_directories(run.SpoolDir(kLogsKey));
  std::vector<std::string> names, contents;
  for (int i = 1; i <= 4; ++i) {
    names.push_back("events_100000000000000000" + std::to_string(i) + "_1.json");
    contents.push_back("old-batch-" + std::to_string(i) + "-" + std::string(299'980, 'x'));
    std::ofstream(run.SpoolDir(kLogsKey) / names.back()) << "[\"" << contents.back() << "\"]";
  }
  auto agent = run.Start();
  ASSERT_TRUE(WaitFor([&] { return run.SpoolFiles(kLogsKey).size() == 3; }))
      << run.SpoolFiles(kLogsKey).size() << " spool files";
  const std::vector<std::string> left = run.SpoolFiles(kLogsKey);
  EXPECT_TRUE(left == (std::vector<std::string>{names[0], names[2], names[3]}) ||
              left == (std::vector<std::string>{names[1], names[2], names[3]}))
      << "one of the two oldest is gone, the newer ones stay";
  ASSERT_TRUE(WaitFor(
      [&] { return run.AgentLog().find("Old events must be removed from disk") != std::string::npos; }));
  EXPECT_NE(run.AgentLog().find(R"("max_dir_size":1)"), std::string::npos);
  EXPECT_NE(run.AgentLog().find(R"("current_dir_size":1)"), std::string::npos);

  ASSERT_TRUE(intake.Up());
  ASSERT_TRUE(
      WaitFor([&] { return intake.Accepted(kLogsKey).size() >= 3 && run.SpoolFiles(kLogsKey).empty(); }));
  stopAgent(*agent);
  std::vector<std::string> expected;
  for (const std::string& name : left) {
    expected.push_back(
        contents[static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin())]);
  }
  EXPECT_TRUE(sorted(intake.Accepted(kLogsKey)) == sorted(expected))
      << "the files left are delivered, the deleted one never";
}

// The same roads through ostrel-devserver steered by its control listener: refused connections,
// then 503 answers, then normal answers.
TEST(AgentDeliveryTest, ThroughTheDevserverRefusedThen503ThenAcceptedDeliversEveryLineOnce) {
  AgentRun run;
  const auto output = run.Root() / "received.jsonl";
  Child server(Binary("ostrel-devserver"),
               {"--port", "0", "--control-port", "0", "--output", output.string(), "--state-dir",
                (run.Root() / "devserver").string()},
               {});
  std::string line, intakeURL;
  int controlPort = 0;
  while ((intakeURL.empty() || controlPort == 0) && server.ReadErr(line)) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(intake listening on (http://127\.0\.0\.1:\d+/batch))"))) {
      intakeURL = m[1];
    }
    if (std::regex_search(line, m, std::regex(R"(control listening on http://127\.0\.0\.1:(\d+))"))) {
      controlPort = std::stoi(m[1]);
    }
  }
  ASSERT_FALSE(intakeURL.empty());
  ASSERT_NE(controlPort, 0);
  httplib::Client control("127.0.0.1", controlPort);
  const auto steer = [&](const std::string& body) {
    auto res = control.Post("/control/intake", body, "application/json");
    ASSERT_TRUE(res) << body;
    ASSERT_EQ(res->status, 200) << body << ": " << res->body;
  };

  steer(R"({"refuse": true})");
  run.Configure(intakeURL, 2, "100ms");
  const std::vector<std::string> lines = run.AppendLines("steered-", 0, 6);
  auto agent = run.Start();
  ASSERT_GE(spoolWhileDown(run, lines.size(), 2).size(), 2u);

  steer(R"({"refuse": false, "status": 503})");
  ASSERT_TRUE(WaitFor([&] { return run.AgentLog().find(R"("StatusCode":503)") != std::string::npos; }))
      << "the agent meets the 503 answers";
  EXPECT_FALSE(run.SpoolFiles(kLogsKey).empty()) << "nothing is lost to a 503";

  steer(R"({"status": 0})");
  const auto received = [&] {
    std::vector<std::string> got;
    std::istringstream in(AgentRun::ReadFile(output));
    for (std::string l; std::getline(in, l);) {
      std::string text;
      if (l.starts_with('"') && !json::Decode(l, text)) l = text;
      if (l.starts_with("steered-")) got.push_back(l);
    }
    return got;
  };
  ASSERT_TRUE(WaitFor([&] { return received().size() >= lines.size() && run.SpoolFiles(kLogsKey).empty(); }));
  stopAgent(*agent);
  server.Interrupt();
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(sorted(received()), sorted(lines));
}

}  // namespace
}  // namespace ostrel::testing
