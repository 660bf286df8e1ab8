#include "agent/event/buffer/spool_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "agent/event/buffer/delivery_test_util.h"
#include "agent/event/buffer/file_locks.h"
#include "core/log.h"

namespace ostrel::agent::event::buffer {
namespace {

namespace fs = std::filesystem;
using testing::Ev;
using testing::ListNames;
using testing::ReadFile;
using testing::TempDir;
using testing::Texts;
using testing::WriteFile;

TEST(SpoolFilesTest, GeneratedNamesSortByCreationTime) {
  const std::regex form(R"(events_\d{19}_\d{1,4}\.json)");
  std::string previous;
  for (int i = 0; i < 50; ++i) {
    const std::string name = generateFileName();
    ASSERT_TRUE(std::regex_match(name, form)) << name;
    EXPECT_TRUE(isSpoolFileName(name));
    const std::string nanos = name.substr(7, 19);
    EXPECT_GE(nanos, previous);
    previous = nanos;
  }
}

TEST(SpoolFilesTest, SavedFileHoldsTheEventsAsAnArrayOfStrings) {
  TempDir dir;
  const std::vector<RawEvent> events = {Ev(R"({"a":"<b>&"})"), Ev("plain line"), Ev("quote\" \xff"),
                                        RawEvent()};
  auto path = saveToFile(events, dir.path());
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(ListNames(dir.path()), std::vector<std::string>{path->filename().string()})
      << "no temporary left";
  EXPECT_EQ(ReadFile(*path), R"(["{\"a\":\"<b>&\"}","plain line","quote\" \ufffd",null])");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(isFileLocked(path->filename().string()));

  auto back = decodeEvents(ReadFile(*path));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(Texts(*back),
            (std::vector<std::string>{R"({"a":"<b>&"})", "plain line", "quote\" \xef\xbf\xbd", ""}));
}

TEST(SpoolFilesTest, DecodeAcceptsOnlyArraysOfStrings) {
  struct Case {
    std::string bytes;
    bool ok;
    size_t count;
    bool asItStands;  // may go into a payload without being decoded
  } cases[] = {
      {R"([])", true, 0, true},
      {" [ \"a\" ,\t\"b\"\r\n] ", true, 2, true},
      {R"(["a",null])", true, 2, true},
      {R"([null , "x" ,null])", true, 3, true},
      {R"(["a\"],", "b\\", "[1]"])", true, 3, true},
      {"[\"\\u00e9\\/\\b\\f\\n\\r\\t\", \"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"]", true, 2, true},
      {"[\"bad \xff byte\"]", true, 1, false},  // decoded: the byte becomes U+FFFD
      {"[\"surrogate \xed\xa0\x80\"]", true, 1, false},
      {"[\"tab\tinside\"]", false, 0, false},  // raw control character
      {R"(["\x"])", false, 0, false},
      {R"(["\u12g4"])", false, 0, false},
      {R"(["a" "b"])", false, 0, false},
      {R"(["a",])", false, 0, false},
      {R"(["a"] x)", false, 0, false},
      {R"({"a":1})", false, 0, false},
      {R"(["a",1])", false, 0, false},
      {R"(["a")", false, 0, false},
      {R"(["a)", false, 0, false},
      {"", false, 0, false},
      {"garbage", false, 0, false},
      {R"([["a"]])", false, 0, false},
      {"null", false, 0, false},
      {R"("a")", false, 0, false},
      {R"(["a",true])", false, 0, false},
      {R"(["a",nul])", false, 0, false},
  };
  for (const Case& c : cases) {
    auto got = decodeEvents(c.bytes);
    EXPECT_EQ(got.ok(), c.ok) << c.bytes;
    if (got.ok()) {
      EXPECT_EQ(got->size(), c.count) << c.bytes;
    }
    EXPECT_EQ(isEncodedEventArray(c.bytes), c.asItStands) << c.bytes;
  }
}

TEST(SpoolFilesTest, ListingIsSortedAndHidesTakenAndPendingNames) {
  TempDir dir;
  for (const char* name : {"events_3.json", "events_1.json", "other.txt", "events_2.json", "events_4.json"}) {
    WriteFile(dir.path() / name, "[]");
  }
  fs::create_directory(dir.path() / "sub");
  ASSERT_TRUE(lockFile("events_2.json"));
  addFilePendingRemoval("events_4.json", dir.path());
  auto entries = syncListFiles(dir.path());
  unlockFile("events_2.json");
  dropFilePendingRemoval("events_4.json");
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> names;
  for (const FileEntry& e : *entries) names.push_back(e.name + (e.isDirectory ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"events_1.json", "events_3.json", "other.txt", "sub/"}));

  EXPECT_FALSE(syncListFiles(dir.path() / "missing").ok());
}

TEST(SpoolFilesTest, DirSizeCountsEveryFileBelow) {
  TempDir dir;
  WriteFile(dir.path() / "a", std::string(100, 'x'));
  fs::create_directories(dir.path() / "sub" / "deeper");
  WriteFile(dir.path() / "sub" / "b", std::string(20, 'x'));
  WriteFile(dir.path() / "sub" / "deeper" / "c", std::string(3, 'x'));
  auto size = DirSize(dir.path());
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, 123);
  EXPECT_FALSE(DirSize(dir.path() / "missing").ok());
}

TEST(SpoolFilesTest, RemovalOfMissingFileIsQuietAndFailedRemovalIsPending) {
  TempDir dir;
  syncRemoveFile(dir.path() / "events_1_1.json");
  EXPECT_FALSE(isFilePendingRemoval("events_1_1.json"));

  // A non-empty directory under a spool name cannot be removed as a file.
  fs::create_directories(dir.path() / "events_2_2.json" / "x");
  syncRemoveFile(dir.path() / "events_2_2.json");
  EXPECT_TRUE(isFilePendingRemoval("events_2_2.json"));
  EXPECT_FALSE(isFileLocked("events_2_2.json"));
  dropFilePendingRemoval("events_2_2.json");
}

TEST(SpoolFilesTest, LeftoverTemporaryFilesAreRecoveredWhenCompleteElseRemoved) {
  TempDir dir;
  WriteFile(dir.path() / "events_1000000000000000000_1.json.tmp", "[\"torn");
  WriteFile(dir.path() / "events_1000000000000000000_2.json.tmp", "[\"being written");
  WriteFile(dir.path() / "events_1000000000000000000_3.json", "[]");
  // Complete, but the crash undid its rename.
  WriteFile(dir.path() / "events_1000000000000000000_4.json.tmp", "[\"a\",\"b\"]");
  // Complete in length, but a block the file system never wrote reads back as zeros.
  WriteFile(dir.path() / "events_1000000000000000000_5.json.tmp", std::string("[\"a\0\0\0\"]", 8));
  // Complete, yet a file of the final name exists already: it is not replaced, and the batch is
  // kept under a fresh name.
  WriteFile(dir.path() / "events_1000000000000000000_3.json.tmp", "[\"c\"]");
  ASSERT_TRUE(lockFile("events_1000000000000000000_2.json.tmp"));
  log::CaptureForTest capture;
  recoverTempFiles(dir.path());
  unlockFile("events_1000000000000000000_2.json.tmp");
  std::vector<std::string> names = ListNames(dir.path());
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(
      std::vector<std::string>(names.begin(), names.begin() + 3),
      (std::vector<std::string>{"events_1000000000000000000_2.json.tmp", "events_1000000000000000000_3.json",
                                "events_1000000000000000000_4.json"}));
  EXPECT_EQ(ReadFile(dir.path() / "events_1000000000000000000_3.json"), "[]");
  EXPECT_EQ(ReadFile(dir.path() / "events_1000000000000000000_4.json"), "[\"a\",\"b\"]");
  EXPECT_TRUE(isSpoolFileName(names[3])) << names[3];
  EXPECT_EQ(ReadFile(dir.path() / names[3]), "[\"c\"]");
  EXPECT_EQ(capture.WithMessage("Recovered a spool file left under its temporary name").size(), 2u);
  EXPECT_EQ(capture.WithMessage("Removed an unfinished spool file").size(), 2u);
  for (const char* name : {"events_1000000000000000000_3.json", "events_1000000000000000000_4.json"}) {
    EXPECT_FALSE(isFileLocked(name));
  }
}

TEST(SpoolFilesTest, ALeftoverTemporaryFileThatCannotBeReadIsKept) {
  TempDir dir;
  const std::string name = "events_1000000000000000000_1.json.tmp";
  WriteFile(dir.path() / name, "[\"a\"]");
  log::CaptureForTest capture;
  recoverTempFiles(dir.path(), [](const std::string&) -> core::Result<std::string> {
    return core::Error::New("read: input/output error");
  });
  EXPECT_EQ(ListNames(dir.path()), std::vector<std::string>{name});
  EXPECT_EQ(capture.WithMessage("Impossible to read a leftover temporary spool file").size(), 1u);
  EXPECT_FALSE(isFileLocked(name));
  // Readable at the next start, it is recovered.
  recoverTempFiles(dir.path());
  EXPECT_EQ(ListNames(dir.path()), std::vector<std::string>{"events_1000000000000000000_1.json"});
}

// A writer killed at arbitrary moments never leaves a spool file that fails to decode: every
// events_*.json holds a complete batch.
TEST(SpoolFilesTest, KilledWriterLeavesOnlyCompleteFiles) {
  TempDir dir;
  const std::vector<RawEvent> batch(200, Ev(std::string(500, 'z')));
  for (int round = 0; round < 5; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) (void)saveToFile(batch, dir.path());
    }
    // Let the child write for a moment; the kill lands wherever it is.
    ::usleep(static_cast<useconds_t>(20000 + round * 7000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  int complete = 0;
  for (const std::string& name : ListNames(dir.path())) {
    if (!isSpoolFileName(name)) {
      EXPECT_TRUE(isTempSpoolFileName(name)) << name;
      continue;
    }
    auto events = decodeEvents(ReadFile(dir.path() / name));
    ASSERT_TRUE(events.ok()) << name << ": " << events.error().Message();
    EXPECT_EQ(events->size(), batch.size());
    ++complete;
  }
  EXPECT_GT(complete, 0);
}

}  // namespace
}  // namespace ostrel::agent::event::buffer
