#include "agent/logstail/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "agent/logstail/offsets_cache.h"
#include "core/log.h"
#include "logstail_test_util.h"
#include "platform/file_identity.h"

namespace ostrel::agent::logstail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppendFile;
using testing::ByNumber;
using testing::Intake;
using testing::Numbered;
using testing::NumberedLines;
using testing::PipelineConfigFor;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

WatcherOptions FastOptions(const std::string& offsetsPath, core::Duration rescan = 1h) {
  WatcherOptions o;
  o.UpdateConfigInterval = rescan;
  o.OffsetsStoreInterval = 1h;
  o.OffsetsCachePath = offsetsPath;
  o.Tailer.PollInterval = 5ms;
  o.SettledStoreInterval = 1ms;
  return o;
}

// A watcher running on its own task until Stop() (or destruction).
class RunningWatcher {
 public:
  RunningWatcher(std::vector<FileEntry> entries, event::pipeline::Config pipelineConfig,
                 WatcherOptions options) {
    std::tie(ctx_, cancel_) = core::WithCancel(core::Context::Background());
    auto w = NewWatcher(ctx_, std::move(entries), std::move(pipelineConfig), std::move(options));
    EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().Message());
    if (!w.ok()) return;
    watcher_ = std::move(*w);
    task_ = std::jthread([this] { watcher_->Run(); });
  }
  ~RunningWatcher() { Stop(); }
  void Stop() {
    if (cancel_) cancel_();
    if (task_.joinable()) task_.join();
  }

 private:
  core::Context ctx_;
  core::CancelFunc cancel_;
  std::unique_ptr<Watcher> watcher_;
  std::jthread task_;
};

std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(NewWatcherTest, BadEntriesStopTheWatcherWithTheirMessage) {
  struct Case {
    std::vector<FileEntry> entries;
    std::string error;
    std::string logged;
  };
  const Case cases[] = {
      {{}, "no log files to watch", ""},
      {{{"/a.log", "k", ""}, {"", "k", ""}}, "file path is required", "The file path is required"},
      {{{"/a.log", "k", ""}, {"/b.log", "", ""}, {"", "", ""}},
       "intake key is required",
       "The intake key is required for each log file to watch"},
  };
  for (const Case& c : cases) {
    log::CaptureForTest capture;
    auto w = NewWatcher(core::Context::Background(), c.entries, {}, {});
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().Message(), c.error);
    if (c.logged.empty()) {
      EXPECT_TRUE(capture.Lines().empty());
    } else {
      const auto lines = capture.WithMessage(c.logged);
      ASSERT_EQ(lines.size(), 1u) << "the first bad entry stops the check";
      EXPECT_NE(lines[0].find(R"("level":"error")"), std::string::npos) << lines[0];
    }
  }
  auto noContext = NewWatcher(core::Context(), {{"/a.log", "k", ""}}, {}, {});
  ASSERT_FALSE(noContext.ok());
  EXPECT_EQ(noContext.error().Message(), "context must be provided");
}

TEST(WatcherTest, EntriesOfOneKeyShareAPipelineOtherKeysGetTheirOwnSpoolDirectory) {
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  WriteFile(dir / "a/1.log", NumberedLines("a1", 1, 3));
  WriteFile(dir / "b/2.log", NumberedLines("b2", 1, 2));
  WriteFile(dir / "b/3.txt", NumberedLines("b3", 1, 2));
  auto intake = std::make_shared<Intake>();
  {
    RunningWatcher w(
        {
            {dir / "a/*.log", "key-one", ""},
            {dir / "b/*.log", "key-one", ""},
            {dir / "b/*.txt", "key-two", ""},
        },
        PipelineConfigFor(intake, dir / "events"), FastOptions(dir / "offsets.json"));
    ASSERT_TRUE(intake->WaitForLines("key-one", 5));
    ASSERT_TRUE(intake->WaitForLines("key-two", 2));
  }
  EXPECT_EQ(intake->Senders(), (std::map<std::string, int>{{"key-one", 1}, {"key-two", 1}}));
  EXPECT_EQ(ByNumber(intake->Lines("key-one")),
            (std::vector<std::string>{"a1-1", "a1-2", "a1-3", "b2-1", "b2-2"}));
  EXPECT_EQ(ByNumber(intake->Lines("key-two")), Numbered("b3", 1, 2));
  std::vector<std::string> spool{event::pipeline::SpoolDirectoryName("key-one"),
                                 event::pipeline::SpoolDirectoryName("key-two")};
  std::sort(spool.begin(), spool.end());
  EXPECT_EQ(DirNames(dir / "events"), spool);
}

TEST(WatcherTest, OnePathMatchedTwiceIsTailedOncePerIntakeKey) {
  TempDir dir;
  WriteFile(dir / "app.log", NumberedLines("l", 1, 4));
  auto intake = std::make_shared<Intake>();
  RunningWatcher w(
      {
          {dir / "app.log", "k1", ""},
          {dir / "*.log", "k1", ""},
          {dir / "a?p.log", "k2", ""},
      },
      PipelineConfigFor(intake, dir / "events"), FastOptions(dir / "offsets.json"));
  ASSERT_TRUE(intake->WaitForLines("k1", 4));
  ASSERT_TRUE(intake->WaitForLines("k2", 4));
  w.Stop();
  EXPECT_EQ(ByNumber(intake->Lines("k1")), Numbered("l", 1, 4));
  EXPECT_EQ(ByNumber(intake->Lines("k2")), Numbered("l", 1, 4));
  EXPECT_EQ(ReadFile(dir / "offsets.json"), "{" + core::Quote(dir / "app.log") + ":16}");
}

TEST(WatcherTest, FileCreatedAfterStartIsFoundByTheNextScanAndReadFromItsBeginning) {
  TempDir dir;
  auto intake = std::make_shared<Intake>();
  log::CaptureForTest capture(log::Level::kInfo);
  RunningWatcher w({{dir / "*.log", "k", ""}}, PipelineConfigFor(intake, dir / "events"),
                   FastOptions(dir / "offsets.json", /*rescan=*/10ms));
  // Written in full before it can be found: everything must come, from the first line.
  WriteFile(dir / "new.tmp", NumberedLines("n", 1, 50));
  fs::rename(dir / "new.tmp", dir / "new.log");
  ASSERT_TRUE(intake->WaitForLines("k", 50));
  AppendFile(dir / "new.log", NumberedLines("n", 51, 52));
  ASSERT_TRUE(intake->WaitForLines("k", 52));
  w.Stop();
  EXPECT_EQ(ByNumber(intake->Lines("k")), Numbered("n", 1, 52));
  EXPECT_EQ(capture.WithMessage("Watching new file").size(), 1u);
}

TEST(WatcherTest, RestartResumesAtTheStoredOffsetsWithNothingLostOrRepeated) {
  TempDir dir;
  const std::string log1 = dir / "one.log";
  const std::string log2 = dir / "two.log";
  WriteFile(log1, NumberedLines("x", 1, 200));
  WriteFile(log2, NumberedLines("y", 1, 3));
  auto intake = std::make_shared<Intake>();
  // Batches leave only when the pipeline is closed: what arrives proves that shutdown drains.
  const auto pipelineConfig = PipelineConfigFor(intake, dir / "events", /*flushInterval=*/1h);
  {
    RunningWatcher w({{dir / "*.log", "k", ""}}, pipelineConfig, FastOptions(dir / "offsets.json"));
    // The file grows while it is read; the stop may come before or after these lines are read.
    AppendFile(log1, NumberedLines("x", 201, 400));
    w.Stop();
  }
  // Both files keep their place in the cache although their tails ended with the stop.
  auto stored = LoadOffsetsCache(dir / "offsets.json");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_TRUE(stored.contains(log1) && stored.contains(log2));

  AppendFile(log1, NumberedLines("x", 401, 410));
  AppendFile(log2, NumberedLines("y", 4, 5));
  {
    RunningWatcher w({{dir / "*.log", "k", ""}}, PipelineConfigFor(intake, dir / "events"),
                     FastOptions(dir / "offsets.json"));
    // What the first run spooled at its stop is sent by this run's pipeline of the same key.
    ASSERT_TRUE(intake->WaitForLines("k", 415));
  }
  std::vector<std::string> x, y;
  for (const std::string& l : intake->Lines("k")) (l[0] == 'x' ? x : y).push_back(l);
  EXPECT_EQ(ByNumber(x), Numbered("x", 1, 410));
  EXPECT_EQ(ByNumber(y), Numbered("y", 1, 5));
  EXPECT_EQ(LoadOffsetsCache(dir / "offsets.json"),
            (Offsets{{log1, static_cast<int64_t>(fs::file_size(log1))},
                     {log2, static_cast<int64_t>(fs::file_size(log2))}}));
}

TEST(WatcherTest, AFileFoundAgainAfterItsTailEndedResumesWhereTheTailStopped) {
  TempDir dir;
  const std::string path = dir / "app.log";
  WriteFile(path, NumberedLines("r", 1, 3));
  auto intake = std::make_shared<Intake>();
  log::CaptureForTest capture;
  auto logWaiter = testing::LogWaiter::Install();
  RunningWatcher w({{path, "k", ""}}, PipelineConfigFor(intake, dir / "events"),
                   FastOptions(dir / "offsets.json", /*rescan=*/10ms));
  ASSERT_TRUE(intake->WaitForLines("k", 3));

  // The file becomes unreadable (a directory takes its name): its tail ends with an error.
  fs::create_directory(dir / "swap");
  ASSERT_EQ(::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, (dir / "swap").c_str(), RENAME_EXCHANGE), 0);
  ASSERT_TRUE(logWaiter->WaitFor(R"("message":"Tail of file stopped")"));

  // The same file comes back with two more lines: only those are new.
  AppendFile(dir / "swap", NumberedLines("r", 4, 5));
  ASSERT_EQ(::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, (dir / "swap").c_str(), RENAME_EXCHANGE), 0);
  ASSERT_TRUE(intake->WaitForLines("k", 5));
  w.Stop();
  EXPECT_EQ(ByNumber(intake->Lines("k")), Numbered("r", 1, 5));
}

// Every line of every file that took the path is delivered once: what a scenario does between two
// runs of the watcher (or during the first) must not make a restart skip or repeat a line.
class WatcherRestartTest : public ::testing::Test {
 protected:
  void SetUp() override { logWaiter_ = testing::LogWaiter::Install(); }
  RunningWatcher* start(const std::string& encoding = "") {
    watcher_ = std::make_unique<RunningWatcher>(std::vector<FileEntry>{{path_, "k", encoding}},
                                                PipelineConfigFor(intake_, dir_ / "events"),
                                                FastOptions(dir_ / "offsets.json"));
    return watcher_.get();
  }
  void stop() { watcher_.reset(); }

  TempDir dir_;
  const std::string path_ = dir_ / "app.log";
  const std::shared_ptr<Intake> intake_ = std::make_shared<Intake>();
  log::CaptureForTest capture_{log::Level::kInfo};
  std::shared_ptr<testing::LogWaiter> logWaiter_;
  std::unique_ptr<RunningWatcher> watcher_;
};

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(WatcherRestartTest, RotationThenAStopBeforeTheNewFilesFirstLine) {
  WriteFile(path_, NumberedLines("old", 1, 3));
  start();
  ASSERT_TRUE(intake_->WaitForLines("k", 3));
  fs::rename(path_, path_ + ".1");
  WriteFile(path_, "");
  ASSERT_TRUE(logWaiter_->WaitFor("Successfully reopened " + path_));
  stop();
  // The new file grows past the old file's position while the agent is stopped.
  WriteFile(path_, NumberedLines("new", 1, 12));
  start();
  ASSERT_TRUE(intake_->WaitForLines("k", 15));
  stop();
  EXPECT_EQ(ByNumber(intake_->Lines("k")), Concat(Numbered("new", 1, 12), Numbered("old", 1, 3)));
}

TEST_F(WatcherRestartTest, FileReplacedWhileStoppedIsReadFromItsBeginning) {
  WriteFile(path_, NumberedLines("old", 1, 3));
  start();
  ASSERT_TRUE(intake_->WaitForLines("k", 3));
  stop();
  auto before = platform::StatFile(path_);
  ASSERT_TRUE(before.ok());
  const auto identities = LoadIdentityCache(IdentityCachePath(dir_ / "offsets.json"));
  ASSERT_TRUE(identities.contains(path_));
  EXPECT_EQ(identities.at(path_), (IdentityEntry{before->size, before->identity}));

  fs::rename(path_, path_ + ".1");
  WriteFile(path_, NumberedLines("new", 1, 12));
  start();
  ASSERT_TRUE(intake_->WaitForLines("k", 15));
  stop();
  EXPECT_EQ(ByNumber(intake_->Lines("k")), Concat(Numbered("new", 1, 12), Numbered("old", 1, 3)));
  EXPECT_EQ(capture_
                .WithMessage("The file was replaced since its position was recorded; reading it from its "
                             "beginning")
                .size(),
            1u);
}

TEST_F(WatcherRestartTest, TruncationThenARestart) {
  WriteFile(path_, NumberedLines("a", 1, 5));
  start();
  ASSERT_TRUE(intake_->WaitForLines("k", 5));
  WriteFile(path_, NumberedLines("b", 1, 2));
  ASSERT_TRUE(intake_->WaitForLines("k", 7));
  stop();
  AppendFile(path_, NumberedLines("b", 3, 9));
  start();
  ASSERT_TRUE(intake_->WaitForLines("k", 14));
  stop();
  EXPECT_EQ(ByNumber(intake_->Lines("k")), Concat(Numbered("a", 1, 5), Numbered("b", 1, 9)));
}

std::string UTF16LE(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

TEST_F(WatcherRestartTest, EmptyFileThatLaterReceivesUTF16Text) {
  WriteFile(path_, "");
  start();
  ASSERT_TRUE(logWaiter_->WaitFor("Watching new file"));
  AppendFile(path_, "\xFF\xFE" + UTF16LE(NumberedLines("u", 1, 2)));
  ASSERT_TRUE(intake_->WaitForLines("k", 2));
  stop();
  AppendFile(path_, UTF16LE(NumberedLines("u", 3, 4)));
  start();
  ASSERT_TRUE(intake_->WaitForLines("k", 4));
  stop();
  EXPECT_EQ(intake_->Lines("k"), Numbered("u", 1, 4)) << "no NUL, no mark, nothing twice";
}

// The cache records how far lines are settled (delivered or spooled), not how far the pipeline has
// taken them: lines waiting in a batch are read again after a crash instead of lost.
TEST(WatcherTest, OffsetsCacheHoldsSettledPositionsAndIsWrittenWhenLinesSettle) {
  TempDir dir;
  auto intake = std::make_shared<Intake>();
  auto config = PipelineConfigFor(intake, dir / "events", /*flushInterval=*/1h);
  config.MaxNumEvents = 3;
  WriteFile(dir / "held.log", NumberedLines("h", 1, 2));  // less than a batch: held in memory
  WriteFile(dir / "sent.log", NumberedLines("s", 1, 3));  // a full batch: delivered at once
  RunningWatcher w({{dir / "held.log", "held", ""}, {dir / "sent.log", "sent", ""}}, config,
                   FastOptions(dir / "offsets.json"));
  ASSERT_TRUE(intake->WaitForLines("sent", 3));
  const std::string want = "{" + core::Quote(dir / "held.log") + ":0," + core::Quote(dir / "sent.log") + ":" +
                           std::to_string(fs::file_size(dir / "sent.log")) + "}";
  // Written without a stop and without the periodic write (an hour away).
  const auto limit = core::Clock::now() + 20s;
  while (ReadFile(dir / "offsets.json") != want && core::Clock::now() < limit) std::this_thread::yield();
  EXPECT_EQ(ReadFile(dir / "offsets.json"), want);
  EXPECT_TRUE(intake->Lines("held").empty());
  w.Stop();
  EXPECT_EQ(LoadOffsetsCache(dir / "offsets.json").at(dir / "held.log"),
            static_cast<int64_t>(fs::file_size(dir / "held.log")));
}

}  // namespace
}  // namespace ostrel::agent::logstail
