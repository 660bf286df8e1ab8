#include "agent/event/buffer/cleaner.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/event/buffer/delivery_test_util.h"
#include "agent/event/buffer/file_locks.h"
#include "core/log.h"
#include "core/losses.h"

namespace ostrel::agent::event::buffer {
namespace {

using namespace std::chrono_literals;
using testing::ListNames;
using testing::TempDir;
using testing::WriteFile;

std::unique_ptr<Cleaner> MakeCleaner(const TempDir& dir, const core::Context& ctx,
                                     core::Duration interval = 10min) {
  return NewCleaner(
             CleanerConfig{.Context = ctx, .FilePath = dir.str(), .Interval = interval, .MaxDirSize = 1})
      .value();
}

TEST(CleanerTest, Validation) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  EXPECT_EQ(NewCleaner(CleanerConfig{}).error().Message(), "filePath must be provided");
  EXPECT_EQ(NewCleaner(CleanerConfig{.FilePath = "/x"}).error().Message(), "context must be provided");
  cancel();
}

TEST(CleanerTest, RemovesOldestEntriesUntilUnderQuota) {
  struct Case {
    std::vector<int64_t> sizes;  // oldest first
    std::vector<bool> kept;
  } cases[] = {
      // Exactly at the quota: the excess is zero and the first removal reaches it.
      {{500'000, 500'000}, {false, true}},
      {{400'000, 400'000, 400'000}, {false, true, true}},
      {{300'000, 300'000, 300'000, 300'000}, {false, true, true, true}},
      {{200'000, 200'000, 900'000}, {false, false, true}},
      {{999'999}, {true}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> names;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      names.push_back("events_100000000000000000" + std::to_string(i) + "_1.json");
      WriteFile(dir.path() / names.back(), std::string(static_cast<size_t>(c.sizes[i]), 'x'));
    }
    MakeCleaner(dir, core::Context::Background())->cleanIfNeeded();
    std::vector<std::string> want;
    for (size_t i = 0; i < names.size(); ++i) {
      if (c.kept[i]) want.push_back(names[i]);
    }
    EXPECT_EQ(ListNames(dir.path()), want) << "first size " << c.sizes[0];
  }
}

TEST(CleanerTest, DeletedFilesAndTheirEventsAreCountedAsLost) {
  TempDir dir;
  const std::string event(300'000, 'x');
  WriteFile(dir.path() / "events_1000000000000000001_1.json", "[\"" + event + "\",\"" + event + "\"]");
  WriteFile(dir.path() / "events_1000000000000000002_1.json", "[\"" + event + "\",\"" + event + "\"]");
  const uint64_t filesBefore = core::losses::Count(core::losses::Loss::kSpoolFilesDeleted);
  const uint64_t eventsBefore = core::losses::Count(core::losses::Loss::kSpoolEventsDeleted);
  log::CaptureForTest capture;
  MakeCleaner(dir, core::Context::Background())->cleanIfNeeded();
  EXPECT_EQ(ListNames(dir.path()), std::vector<std::string>{"events_1000000000000000002_1.json"});
  EXPECT_EQ(core::losses::Count(core::losses::Loss::kSpoolFilesDeleted) - filesBefore, 1u);
  EXPECT_EQ(core::losses::Count(core::losses::Loss::kSpoolEventsDeleted) - eventsBefore, 2u);
  const auto lines = capture.WithMessage("Deleted an unsent spool file to stay within the disk quota");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("level":"warn")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("events":2)"), std::string::npos) << lines[0];
}

TEST(CleanerTest, EveryEntryCountsButTakenFilesAndDirectoriesStay) {
  TempDir dir;
  log::CaptureForTest capture;
  std::filesystem::create_directories(dir.path() / "a-dir");
  WriteFile(dir.path() / "a-dir" / "inner", std::string(300'000, 'x'));
  WriteFile(dir.path() / "b-notes.txt", std::string(300'000, 'x'));
  WriteFile(dir.path() / "events_1000000000000000001_1.json", std::string(300'000, 'x'));
  WriteFile(dir.path() / "events_1000000000000000002_1.json", std::string(300'000, 'x'));
  ASSERT_TRUE(lockFile("events_1000000000000000001_1.json"));
  MakeCleaner(dir, core::Context::Background())->cleanIfNeeded();
  unlockFile("events_1000000000000000001_1.json");
  EXPECT_EQ(ListNames(dir.path()), (std::vector<std::string>{"a-dir", "events_1000000000000000001_1.json",
                                                             "events_1000000000000000002_1.json"}));
  auto lines = capture.WithMessage("Old events must be removed from disk");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("max_dir_size":1,"current_dir_size":1)"), std::string::npos) << lines[0];
}

TEST(CleanerTest, RetriesPendingRemovalsOfItsOwnDirectory) {
  TempDir dir;
  TempDir other;
  WriteFile(dir.path() / "events_1000000000000000001_1.json", "[]");
  addFilePendingRemoval("events_1000000000000000001_1.json", dir.path());
  addFilePendingRemoval("events_1000000000000000009_1.json", other.path());
  MakeCleaner(dir, core::Context::Background())->cleanIfNeeded();
  EXPECT_TRUE(ListNames(dir.path()).empty());
  EXPECT_FALSE(isFilePendingRemoval("events_1000000000000000001_1.json"));
  EXPECT_TRUE(isFilePendingRemoval("events_1000000000000000009_1.json")) << "another directory's name stays";
  dropFilePendingRemoval("events_1000000000000000009_1.json");
}

TEST(CleanerTest, MonitorChecksEveryIntervalUntilCancelled) {
  TempDir dir;
  log::CaptureForTest capture(log::Level::kDebug);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto cleaner = MakeCleaner(dir, ctx, 2ms);
  std::jthread task([&] { cleaner->Monitor(); });
  while (capture.WithMessage("Event directory doesn't need to be cleaned").size() < 2)
    std::this_thread::yield();
  cancel();
  task.join();
  EXPECT_EQ(capture.WithMessage("Stopping cleaner").size(), 1u);
}

}  // namespace
}  // namespace ostrel::agent::event::buffer
