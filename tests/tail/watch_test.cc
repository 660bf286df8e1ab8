#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file_identity.h"
#include "tail/watch/file_changes.h"
#include "tail/watch/inotify_watcher.h"
#include "tail/watch/polling_watcher.h"
#include "tail_support.h"

namespace ostrel::tail::watch {
namespace {

using namespace ::ostrel::tail::testing;

TEST(FileChangesTest, NoticesMergeAndTruncationComesFirst) {
  FileChanges changes;
  changes.NotifyModified();
  changes.NotifyModified();
  changes.NotifyDeleted();
  changes.NotifyTruncated();
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  EXPECT_EQ(changes.Next(ctx), Change::kTruncated);
  EXPECT_EQ(changes.Next(ctx), Change::kDeleted);
  EXPECT_EQ(changes.Next(ctx), Change::kModified);
  EXPECT_EQ(changes.Take(), Change::kNone);
  cancel();
  EXPECT_EQ(changes.Next(ctx), Change::kNone) << "a dying lifetime ends the wait";
}

class WatcherTest : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<FileWatcher> watcher() {
    if (GetParam()) return std::make_unique<PollingFileWatcher>(path_, std::chrono::milliseconds(2));
    return std::make_unique<InotifyFileWatcher>(path_);
  }
  TempDir dir_;
  const std::string path_ = dir_.File("w.log");
  const std::shared_ptr<util::Lifetime> lifetime_ = std::make_shared<util::Lifetime>();
};

INSTANTIATE_TEST_SUITE_P(Watchers, WatcherTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Polling" : "Inotify"; });

TEST_P(WatcherTest, SeesGrowthTruncationAndReplacement) {
  WriteFile(path_, "12345\n");
  auto w = watcher();
  auto changes = w->ChangeEvents(lifetime_, 6, std::nullopt);
  ASSERT_TRUE(changes.ok()) << changes.error().Message();
  AppendFile(path_, "more\n");
  auto first = (*changes)->Next(lifetime_->Dying());
  EXPECT_EQ(first, Change::kModified);
  WriteFile(path_, "x");
  // A pending modification may come before the truncation; the truncation must follow.
  Change next = (*changes)->Next(lifetime_->Dying());
  if (next == Change::kModified) next = (*changes)->Next(lifetime_->Dying());
  EXPECT_EQ(next, Change::kTruncated);
  std::filesystem::rename(path_, path_ + ".old");
  WriteFile(path_, "new\n");
  next = (*changes)->Next(lifetime_->Dying());
  while (next == Change::kModified || next == Change::kTruncated) next = (*changes)->Next(lifetime_->Dying());
  EXPECT_EQ(next, Change::kDeleted);
  lifetime_->Kill({});
}

// A rotation that lands before the watcher has looked at the write that preceded it: the name
// already leads to the new, shorter file. That must read as the file gone (so the reader drains
// the one it holds), never as a truncation of it (which would make it reopen and skip the end).
TEST_P(WatcherTest, RotationRightAfterAWriteIsNotATruncation) {
  WriteFile(path_, "old1\n");
  auto opened = platform::StatFile(path_);
  ASSERT_TRUE(opened.ok());
  auto w = watcher();
  auto changes = w->ChangeEvents(lifetime_, 5, opened->identity);
  ASSERT_TRUE(changes.ok()) << changes.error().Message();
  AppendFile(path_, "old2\n");
  std::filesystem::rename(path_, path_ + ".1");
  WriteFile(path_, "");
  Change next = (*changes)->Next(lifetime_->Dying());
  while (next == Change::kModified) next = (*changes)->Next(lifetime_->Dying());
  EXPECT_EQ(next, Change::kDeleted);
  lifetime_->Kill({});
}

TEST_P(WatcherTest, BlockUntilExistsReturnsOnCreationOrWhenDying) {
  auto w = watcher();
  std::jthread creator([&] { WriteFile(path_, ""); });
  EXPECT_TRUE(w->BlockUntilExists(lifetime_).Ok());
  creator.join();

  auto other = GetParam() ? std::unique_ptr<FileWatcher>(std::make_unique<PollingFileWatcher>(
                                dir_.File("never"), std::chrono::milliseconds(2)))
                          : std::make_unique<InotifyFileWatcher>(dir_.File("never"));
  lifetime_->Kill({});
  EXPECT_TRUE(core::Is(other->BlockUntilExists(lifetime_), util::ErrDying()));
}

TEST(PollingWatcherTest, AnUnexpectedStatFailureEndsOnlyThatTail) {
  TempDir dir;
  const std::string path = dir.File("link.log");
  WriteFile(dir.File("real.log"), "x\n");
  std::filesystem::create_symlink(dir.File("real.log"), path);
  auto lifetime = std::make_shared<util::Lifetime>();
  PollingFileWatcher w(path, std::chrono::milliseconds(2));
  auto changes = w.ChangeEvents(lifetime, 2, std::nullopt);
  ASSERT_TRUE(changes.ok());
  // Atomically replaced by a link to itself: stat fails, but not with "not found".
  std::filesystem::create_symlink(path, dir.File("loop"));
  std::filesystem::rename(dir.File("loop"), path);
  ASSERT_TRUE(lifetime->Dying().WaitFor(kPatience));
  EXPECT_EQ(lifetime->Err().Message().rfind("Failed to stat file " + path + ": ", 0), 0u)
      << lifetime->Err().Message();
}

TEST(InotifyTrackerTest, EveryWatcherOfOneFileSeesItsEvents) {
  TempDir dir;
  const std::string path = dir.File("shared.log");
  WriteFile(path, "");
  auto notifier = platform::NewChangeNotifier();
  ASSERT_TRUE(notifier.ok());
  InotifyTracker tracker(std::move(*notifier));
  auto a = tracker.Events(path);
  auto b = tracker.Events(path);
  ASSERT_TRUE(tracker.Watch(path).Ok());
  ASSERT_TRUE(tracker.Watch(path).Ok());
  AppendFile(path, "x\n");
  for (auto* q : {&a, &b}) {
    auto r = (*q)->RecvUntil(core::Clock::now() + kPatience);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value->name, path);
    EXPECT_TRUE(r.value->ops & platform::kChangeWrite);
  }
  tracker.Cleanup(a);
  EXPECT_TRUE(a->Closed());
  EXPECT_TRUE(tracker.RemoveWatch(path).Ok());
  EXPECT_TRUE(tracker.RemoveWatch(path).Ok());
  EXPECT_FALSE(tracker.Watch(dir.File("missing/x")).Ok());
}

}  // namespace
}  // namespace ostrel::tail::watch
