// Files followed while another program writes them, on Windows: the shared open leaves the writer
// free to rename and delete, and the change notifier reports what happens to watched files and
// directories.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "platform/file_identity.h"
#include "platform/file_watch_notify.h"
#include "platform/file_watch_open.h"
#include "platform/windows/windows_api.h"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;

class WindowsFileWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrel-file-watch-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static void write(const std::string& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::app) << text;
  }

  fs::path dir_;
};

TEST_F(WindowsFileWatchTest, OpenFileLeavesTheWriterFreeToRenameAndDelete) {
  const std::string name = path("app.log");
  write(name, "first line\n");
  auto file = OpenFile(name, kOpenReadOnly, 0);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  char buf[64];
  auto n = (*file)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "first line\n");
  EXPECT_EQ((*file)->Read(buf, sizeof buf).value_or(99), 0u);

  // The writer appends, then rotates the file away, while it is open here.
  write(name, "second\n");
  EXPECT_EQ(std::string(buf, (*file)->Read(buf, sizeof buf).value_or(0)), "second\n");
  auto before = (*file)->Stat();
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->identity, StatFile(name)->identity);
  ASSERT_TRUE(
      ::MoveFileExW(fs::path(name).wstring().c_str(), fs::path(path("app.log.1")).wstring().c_str(), 0));
  write(name, "new file\n");
  EXPECT_NE((*file)->Stat()->identity, StatFile(name)->identity);
  EXPECT_EQ((*file)->Stat()->identity, StatFile(path("app.log.1"))->identity);
  EXPECT_TRUE(::DeleteFileW(fs::path(path("app.log.1")).wstring().c_str()));
}

TEST_F(WindowsFileWatchTest, OpenFlags) {
  const std::string name = path("flags.txt");
  auto created = Open(name, kOpenWriteOnly | kOpenCreate | kOpenExclusive, 0644);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  ASSERT_EQ((*created)->Write("0123456789", 10).value_or(0), 10u);
  EXPECT_EQ((*created)->Seek(-4, Whence::kEnd).value_or(-1), 6);
  EXPECT_EQ((*created)->Seek(1, Whence::kCurrent).value_or(-1), 7);
  created->reset();

  auto again = Open(name, kOpenWriteOnly | kOpenCreate | kOpenExclusive, 0644);
  ASSERT_FALSE(again.ok());
  auto appender = Open(name, kOpenWriteOnly | kOpenAppend, 0);
  ASSERT_TRUE(appender.ok()) << appender.error().Message();
  ASSERT_TRUE((*appender)->Seek(0, Whence::kStart).ok());
  ASSERT_EQ((*appender)->Write("ab", 2).value_or(0), 2u);
  EXPECT_EQ(StatFile(name)->size, 12);
  appender->reset();

  auto truncated = Open(name, kOpenReadWrite | kOpenTruncate, 0);
  ASSERT_TRUE(truncated.ok()) << truncated.error().Message();
  EXPECT_EQ((*truncated)->Stat()->size, 0);
  truncated->reset();

  for (const std::string& missing : {std::string(), path("absent.txt")}) {
    auto opened = Open(missing, kOpenReadOnly, 0);
    ASSERT_FALSE(opened.ok()) << missing;
    EXPECT_TRUE(core::Is(opened.error(), ErrFileNotFound())) << opened.error().Message();
  }
}

// Reads until `want` has been seen, or fails after a bound (closing the notifier wakes the read).
std::vector<ChangeEvent> readUntil(ChangeNotifier& notifier,
                                   const std::function<bool(const ChangeEvent&)>& want) {
  std::vector<ChangeEvent> seen;
  auto reading = std::async(std::launch::async, [&] {
    for (;;) {
      auto events = notifier.Read();
      if (!events.ok()) return false;
      for (auto& e : *events) {
        seen.push_back(e);
        if (want(e)) return true;
      }
    }
  });
  if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    notifier.Close();
    reading.wait();
    ADD_FAILURE() << "no matching change within the bound";
  }
  return seen;
}

TEST_F(WindowsFileWatchTest, DirectoryWatchReportsItsEntries) {
  auto notifier = NewChangeNotifier();
  ASSERT_TRUE(notifier.ok()) << notifier.error().Message();
  ChangeNotifier& n = **notifier;
  ASSERT_TRUE(n.Add(dir_.string()).Ok());
  const std::string file = path("entry.log");
  const struct {
    std::function<void()> change;
    unsigned op;
    std::string name;
  } cases[] = {
      {[&] { write(file, "x"); }, kChangeCreate, file},
      {[&] { write(file, "more"); }, kChangeWrite, file},
      {[&] { fs::rename(file, path("moved.log")); }, kChangeRename, file},
      {[&] { fs::remove(path("moved.log")); }, kChangeRemove, path("moved.log")},
  };
  for (const auto& c : cases) {
    c.change();
    auto seen = readUntil(n, [&](const ChangeEvent& e) { return e.name == c.name && (e.ops & c.op); });
    std::string names;
    for (const auto& e : seen) names += e.name + ":" + std::to_string(e.ops) + " ";
    EXPECT_FALSE(seen.empty()) << c.name << " saw " << names;
  }
  EXPECT_TRUE(n.Remove(dir_.string()).Ok());
  EXPECT_TRUE(n.Remove(dir_.string()));
  n.Close();
}

TEST_F(WindowsFileWatchTest, FileWatchReportsOnlyThatFile) {
  const std::string file = path("watched.log");
  write(file, "x");
  auto notifier = NewChangeNotifier();
  ASSERT_TRUE(notifier.ok());
  ChangeNotifier& n = **notifier;
  ASSERT_TRUE(n.Add(file).Ok());
  write(path("sibling.log"), "not watched");
  write(file, "appended");
  auto seen = readUntil(n, [&](const ChangeEvent& e) { return e.name == file && (e.ops & kChangeWrite); });
  fs::remove(file);
  auto removed =
      readUntil(n, [&](const ChangeEvent& e) { return e.name == file && (e.ops & kChangeRemove); });
  seen.insert(seen.end(), removed.begin(), removed.end());
  for (const auto& e : seen) EXPECT_EQ(e.name, file);
  n.Close();
}

TEST_F(WindowsFileWatchTest, CloseWakesABlockedRead) {
  auto notifier = NewChangeNotifier();
  ASSERT_TRUE(notifier.ok());
  ASSERT_TRUE((*notifier)->Add(dir_.string()).Ok());
  auto reading = std::async(std::launch::async, [&] { return (*notifier)->Read(); });
  (*notifier)->Close();
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto result = reading.get();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(core::Is(result.error(), ErrNotifierClosed()));
  EXPECT_TRUE(core::Is((*notifier)->Add(dir_.string()), ErrNotifierClosed()));
}

}  // namespace
}  // namespace ostrel::platform
