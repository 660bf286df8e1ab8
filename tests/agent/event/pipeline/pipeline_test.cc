#include "agent/event/pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "agent/event/buffer/delivery_test_util.h"
#include "agent/event/buffer/spool_files.h"
#include "agent/event/shipper/intake_server.h"
#include "core/log.h"
#include "json/decoder.h"

namespace ostrel::agent::event::pipeline {
namespace {

using namespace std::chrono_literals;
using testing::Ev;
using testing::IntakeServer;
using testing::ListNames;
using testing::TempDir;

constexpr std::string_view kKey = "my-intake-key";
constexpr std::string_view kKeyDir = "14349917-fa6f-5a3a-9f4b-1cecc02acc65";

std::vector<std::string> EventsOf(const std::string& body) {
  core::Value v;
  EXPECT_TRUE(json::Decode(body, v).Ok()) << body;
  std::vector<std::string> out;
  for (const core::Value& e : v.Find("jsons")->AsList()) out.push_back(e.AsString());
  return out;
}

// The intake's accepted batches, in the order they were accepted.
class RecordingIntake {
 public:
  // `answer` gives the status of each request by its index.
  explicit RecordingIntake(std::function<int(int)> answer)
      : server_([this, answer = std::move(answer)](int index, const testing::ReceivedRequest& r) {
          const int status = answer(index);
          if (status == 200) {
            std::lock_guard lock(mu_);
            accepted_.push_back(EventsOf(r.body));
          }
          attempts_.fetch_add(1);
          return IntakeServer::Answer{status, ""};
        }) {}

  std::string URL() const { return server_.URL(); }
  int Attempts() const { return attempts_.load(); }
  std::vector<std::vector<std::string>> Accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  std::vector<std::string> AcceptedEvents() const {
    std::vector<std::string> all;
    for (const auto& batch : Accepted()) all.insert(all.end(), batch.begin(), batch.end());
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> accepted_;
  std::atomic<int> attempts_{0};
  IntakeServer server_;
};

struct PipelineRun {
  std::shared_ptr<buffer::EventChannel> events = std::make_shared<buffer::EventChannel>(100);
  Config config;
  core::Error result;
  std::jthread task;

  PipelineRun(const std::string& filePath, const std::string& url, int maxNumEvents,
              core::Duration flushInterval) {
    config = Config{.Events = events,
                    .IntakeKey = std::string(kKey),
                    .FilePath = filePath,
                    .IntakeBatchURL = url,
                    .MaxNumEvents = maxNumEvents,
                    .FlushInterval = flushInterval,
                    .NumConsummers = 10,
                    .ShutdownGrace = 100ms,
                    .BackoffInitialInterval = 1ms,
                    .BackoffMaxInterval = 5ms,
                    .FilePollInterval = 20ms};
  }
  void Start() {
    task = std::jthread([this] { result = RunEventsPipeline(config); });
  }
  void Push(int from, int to) {
    for (int i = from; i < to; ++i)
      ASSERT_EQ(events->Send(Ev("e" + std::to_string(i))), core::SendStatus::kOk);
  }
  void Stop() {
    events->Close();
    task.join();
  }
};

std::vector<std::string> Seq(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("e" + std::to_string(i));
  return out;
}

template <class Pred>
void WaitUntil(Pred pred) {
  const auto limit = core::Clock::now() + 20s;
  while (!pred()) {
    ASSERT_LT(core::Clock::now(), limit) << "condition not reached";
    std::this_thread::yield();
  }
}

TEST(PipelineTest, SpoolDirectoryIsTheKeysNameBasedUUID) {
  EXPECT_EQ(SpoolDirectoryName(kKey), kKeyDir);
  EXPECT_EQ(SpoolDirectoryName("other"), "ecdb45f1-e50e-5952-a909-5f8e1c73f32d");
  EXPECT_EQ(SpoolDirectoryName(kKey), SpoolDirectoryName(std::string(kKey)));
}

TEST(PipelineTest, ConstructionErrorsStartNothing) {
  TempDir dir;
  auto events = std::make_shared<buffer::EventChannel>(1);
  struct Case {
    Config config;
    std::string want;
  } cases[] = {
      {Config{.Events = events, .IntakeKey = "k"}, "FilePath must be provided"},
      {Config{.IntakeKey = "k", .FilePath = dir.str()}, "Events channel must be provided"},
      {Config{.Events = events, .FilePath = dir.str()}, "intake key must be provided"},
  };
  for (const Case& c : cases) EXPECT_EQ(RunEventsPipeline(c.config).Message(), c.want);
}

TEST(PipelineTest, FlakyIntakeGetsEveryEventOnceInBoundedBatches) {
  TempDir dir;
  RecordingIntake intake([](int index) { return index < 3 ? 503 : 200; });
  PipelineRun run(dir.str(), intake.URL(), 5, 10ms);
  run.Start();
  run.Push(0, 23);
  WaitUntil([&] { return intake.AcceptedEvents().size() == 23; });
  run.Stop();
  EXPECT_TRUE(run.result.Ok());

  for (const auto& batch : intake.Accepted()) EXPECT_LE(batch.size(), 5u);
  auto got = intake.AcceptedEvents();
  std::sort(got.begin(), got.end());
  auto want = Seq(0, 23);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want) << "nothing lost, nothing duplicated";
  EXPECT_TRUE(ListNames(dir.path() / kKeyDir).empty());
}

TEST(PipelineTest, IntakeDownThenUpDeliversSpooledBatchesOldestFirst) {
  TempDir dir;
  std::atomic<bool> down{true};
  RecordingIntake intake([&](int) { return down ? 503 : 200; });
  PipelineRun run(dir.str(), intake.URL(), 2, 1h);
  run.Start();
  // One batch in flight, retried while the intake is down...
  run.Push(0, 2);
  WaitUntil([&] { return intake.Attempts() >= 2; });
  // ...so every later batch finds the forwarder busy and goes to disk.
  run.Push(2, 20);
  const auto spool = dir.path() / kKeyDir;
  // Nine complete files, and nothing else (a file still being written has a temporary name).
  // A tenth when the first batch itself reached the disk because the forwarder was not yet
  // waiting for it: it is then retried from its file, which stays until delivered.
  WaitUntil([&] {
    const auto names = ListNames(spool);
    return names.size() >= 9 && std::all_of(names.begin(), names.end(), buffer::isSpoolFileName);
  });

  down = false;
  WaitUntil([&] { return intake.AcceptedEvents().size() == 20; });
  run.Stop();
  EXPECT_EQ(intake.AcceptedEvents(), Seq(0, 20));
  EXPECT_TRUE(ListNames(spool).empty()) << "delivered files are deleted";
}

// The settled count covers only a whole prefix of the input: batches spooled behind a batch still
// retried in memory do not count until that batch is delivered.
TEST(PipelineTest, SettledCountStaysBehindABatchStillInMemory) {
  TempDir dir;
  std::atomic<bool> down{true};
  RecordingIntake intake([&](int) { return down ? 503 : 200; });
  PipelineRun run(dir.str(), intake.URL(), 2, 1h);
  std::mutex mu;
  std::vector<uint64_t> reports;
  run.config.OnSettled = [&](uint64_t n) {
    std::lock_guard lock(mu);
    reports.push_back(n);
  };
  auto last = [&] {
    std::lock_guard lock(mu);
    return reports.empty() ? uint64_t{0} : reports.back();
  };
  run.Start();
  run.Push(0, 2);
  WaitUntil([&] { return intake.Attempts() >= 2; });
  const bool firstInMemory = ListNames(dir.path() / kKeyDir).empty();
  run.Push(2, 10);
  WaitUntil([&] { return ListNames(dir.path() / kKeyDir).size() >= 4; });
  if (firstInMemory) {
    EXPECT_EQ(last(), 0u) << "events 0-1 are only in memory";
  }
  down = false;
  WaitUntil([&] { return last() == 10; });
  run.Stop();
  std::lock_guard lock(mu);
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  EXPECT_EQ(std::adjacent_find(reports.begin(), reports.end()), reports.end()) << "each report is news";
}

TEST(PipelineTest, ShutdownSpoolsTheRetryingBatchAfterTheGraceAndNextRunSendsIt) {
  TempDir dir;
  log::CaptureForTest capture;
  const auto spool = dir.path() / kKeyDir;
  {
    RecordingIntake intake([](int) { return 503; });
    PipelineRun run(dir.str(), intake.URL(), 3, 1h);
    run.Start();
    run.Push(0, 3);
    WaitUntil([&] { return intake.Attempts() >= 2; });
    const auto closedAt = core::Clock::now();
    run.Stop();
    EXPECT_GE(core::Clock::now() - closedAt, run.config.ShutdownGrace);
    EXPECT_EQ(capture.WithMessage("Event pipeline exited").size(), 1u);
    EXPECT_TRUE(capture.WithMessage("Sending events failed").empty());
  }
  auto names = ListNames(spool);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(testing::ReadFile(spool / names[0]), R"(["e0","e1","e2"])");

  RecordingIntake intake([](int) { return 200; });
  PipelineRun next(dir.str(), intake.URL(), 3, 1h);
  next.Start();
  WaitUntil([&] { return !intake.Accepted().empty(); });
  next.Stop();
  EXPECT_EQ(intake.AcceptedEvents(), Seq(0, 3));
  EXPECT_TRUE(ListNames(spool).empty());
}

TEST(PipelineTest, ClosingWithNothingPendingEndsQuietly) {
  TempDir dir;
  log::CaptureForTest capture;
  RecordingIntake intake([](int) { return 200; });
  PipelineRun run(dir.str(), intake.URL(), 0, 0s);
  run.Start();
  run.Stop();
  EXPECT_TRUE(run.result.Ok());
  EXPECT_EQ(intake.Attempts(), 0);
  EXPECT_TRUE(ListNames(dir.path() / kKeyDir).empty());
  EXPECT_EQ(capture.WithMessage("Event pipeline exited").size(), 1u);
}

TEST(PipelineTest, CleanerKeepsTheSpoolUnderQuotaWhileIntakeIsDown) {
  TempDir dir;
  log::CaptureForTest capture;
  RecordingIntake intake([](int) { return 503; });
  PipelineRun run(dir.str(), intake.URL(), 1, 1h);
  run.config.CleanerInterval = 5ms;
  run.config.MaxDirSize = 1;
  run.Start();
  const std::string big(200'000, 'x');
  for (int i = 0; i < 12; ++i) ASSERT_EQ(run.events->Send(Ev(big)), core::SendStatus::kOk);
  WaitUntil([&] { return !capture.WithMessage("Old events must be removed from disk").empty(); });
  WaitUntil([&] { return buffer::DirSize((dir.path() / kKeyDir).string()).value() < 1'000'000; });
  run.Stop();
}

}  // namespace
}  // namespace ostrel::agent::event::pipeline
