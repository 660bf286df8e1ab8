#include "tail/tail.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/losses.h"
#include "platform/file_identity.h"
#include "tail_support.h"

namespace ostrel::tail {
namespace {

using namespace ::ostrel::tail::testing;

struct FollowMode {
  bool poll;
  size_t batchLines;  // 0: lines one by one on Lines()
};

// Every following scenario runs with both watchers, and with lines handed over one by one and in
// batches (small ones, so that batches leave both full and at the end of the file).
class TailFollowTest : public ::testing::TestWithParam<FollowMode> {
 protected:
  void TearDown() override { ForgetHeldLines(); }
  Config following() const {
    Config c;
    c.Follow = true;
    c.Poll = GetParam().poll;
    c.BatchLines = GetParam().batchLines;
    c.PollInterval = 2ms;
    c.Logger = logger_;
    return c;
  }
  std::unique_ptr<Tail> start(const Config& config) {
    auto t = TailFile(path_, config);
    EXPECT_TRUE(t.ok()) << t.error().Message();
    return t.ok() ? std::move(*t) : nullptr;
  }

  TempDir dir_;
  const std::string path_ = dir_.File("app.log");
  const std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
};

INSTANTIATE_TEST_SUITE_P(Watchers, TailFollowTest,
                         ::testing::Values(FollowMode{true, 0}, FollowMode{false, 0}, FollowMode{true, 2},
                                           FollowMode{false, 2}),
                         [](const auto& info) {
                           return std::string(info.param.poll ? "Polling" : "Inotify") +
                                  (info.param.batchLines > 0 ? "Batches" : "Lines");
                         });

TEST_P(TailFollowTest, LastLineWithoutNewlineIsDeliveredAndItsContinuationIsALineOfItsOwn) {
  WriteFile(path_, "one\ntwo");
  auto tail = start(following());
  ASSERT_TRUE(tail);
  Line one = NextLine(*tail);
  EXPECT_EQ(one.Text, "one");
  EXPECT_EQ(one.Num, 1);
  EXPECT_EQ(one.SeekInfo.Offset, 4);
  Line two = NextLine(*tail);
  EXPECT_EQ(two.Text, "two");
  EXPECT_EQ(two.Num, 2);
  EXPECT_EQ(two.SeekInfo.Offset, 7);
  EXPECT_FALSE(two.Err);

  AppendFile(path_, " more\nthree\n");
  Line more = NextLine(*tail);
  EXPECT_EQ(more.Text, " more");
  EXPECT_EQ(more.Num, 3);
  EXPECT_EQ(more.SeekInfo.Offset, 13);
  EXPECT_EQ(NextLine(*tail).Text, "three");
  EXPECT_TRUE(tail->Stop().Ok());
  EXPECT_TRUE(tail->Lines().Closed());
}

TEST_P(TailFollowTest, TextAppendedWhileThePartialLineWaitsForTheConsumerIsNotSkipped) {
  WriteFile(path_, "abc");
  auto tail = start(following());
  ASSERT_TRUE(tail);
  // The tail may already hold "abc" waiting for us; whatever it has read, "def" must follow it.
  AppendFile(path_, "def\n");
  std::string got = NextLine(*tail).Text;
  if (got == "abc") got += NextLine(*tail).Text;
  EXPECT_EQ(got, "abcdef");
}

TEST_P(TailFollowTest, TruncatedFileIsReadAgainFromItsBeginning) {
  WriteFile(path_, "first line\nsecond line\n");
  auto tail = start(following());
  ASSERT_TRUE(tail);
  EXPECT_EQ(NextLine(*tail).Text, "first line");
  EXPECT_EQ(NextLine(*tail).Text, "second line");

  WriteFile(path_, "a\n");  // truncates to 0, then writes
  Line a = NextLine(*tail);
  EXPECT_EQ(a.Text, "a");
  EXPECT_EQ(a.Num, 1);
  EXPECT_EQ(a.SeekInfo.Offset, 2);
  EXPECT_TRUE(logger_->WaitFor("Re-opening truncated file " + path_ + " ..."));
  EXPECT_TRUE(logger_->WaitFor("Successfully reopened truncated " + path_));
}

TEST_P(TailFollowTest, RotationWithReOpenFollowsTheNewFileAfterDrainingTheOldOne) {
  WriteFile(path_, "old1\n");
  Config c = following();
  c.ReOpen = true;
  auto tail = start(c);
  ASSERT_TRUE(tail);
  EXPECT_EQ(NextLine(*tail).Text, "old1");

  // Written just before the rename, while the tail may not have looked yet.
  AppendFile(path_, "old2\n");
  std::filesystem::rename(path_, path_ + ".1");
  WriteFile(path_, "new1\nnew2\n");

  EXPECT_EQ(NextLine(*tail).Text, "old2");
  Line n1 = NextLine(*tail);
  EXPECT_EQ(n1.Text, "new1");
  EXPECT_EQ(n1.Num, 1);
  EXPECT_EQ(n1.SeekInfo.Offset, 5);
  EXPECT_EQ(NextLine(*tail).Text, "new2");
  EXPECT_TRUE(logger_->WaitFor("Re-opening moved/deleted file " + path_ + " ..."));
  EXPECT_TRUE(logger_->WaitFor("Successfully reopened " + path_));

  AppendFile(path_ + ".1", "ignored\n");
  AppendFile(path_, "new3\n");
  EXPECT_EQ(NextLine(*tail).Text, "new3");
}

std::string UTF16LE(std::string_view ascii, bool bom) {
  std::string out = bom ? "\xFF\xFE" : "";
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// The character set is decided on the first bytes, not on an empty file: a file found empty, a log
// rotated to an empty file and a file truncated to nothing all get their UTF-16 text right.
TEST_P(TailFollowTest, CharacterSetIsDecidedOnceTheFileHasBytes) {
  enum class Start { kEmptyFile, kRotatedToEmpty, kTruncatedToEmpty };
  for (Start how : {Start::kEmptyFile, Start::kRotatedToEmpty, Start::kTruncatedToEmpty}) {
    SCOPED_TRACE(static_cast<int>(how));
    ForgetHeldLines();
    std::filesystem::remove(path_);
    Config c = following();
    c.ReOpen = true;
    WriteFile(path_, how == Start::kEmptyFile ? "" : "plain first\n");
    auto tail = start(c);
    ASSERT_TRUE(tail);
    if (how != Start::kEmptyFile) {
      EXPECT_EQ(NextLine(*tail).Text, "plain first");
      if (how == Start::kRotatedToEmpty) {
        std::filesystem::rename(path_, path_ + ".1");
        WriteFile(path_, "");
        ASSERT_TRUE(logger_->WaitFor("Successfully reopened " + path_));
      } else {
        WriteFile(path_, "");
        ASSERT_TRUE(logger_->WaitFor("Successfully reopened truncated " + path_));
      }
    }
    AppendFile(path_, UTF16LE("h\xE9llo\n", true));
    AppendFile(path_, UTF16LE("second\n", false));
    Line first = NextLine(*tail);
    EXPECT_EQ(first.Text, "h\xC3\xA9llo");
    EXPECT_EQ(first.SeekInfo.Offset, 14);
    EXPECT_EQ(NextLine(*tail).Text, "second");
    EXPECT_TRUE(tail->Stop().Ok());
  }
}

// Open notices tell a consumer which file the following lines come from and where reading starts.
TEST_P(TailFollowTest, OpenNoticesPrecedeTheLinesOfEachFileOpened) {
  WriteFile(path_, "one\ntwo\n");
  Config c = following();
  c.ReOpen = true;
  c.ReportOpens = true;
  c.Location = SeekInfo{.Offset = 4, .Whence = 0};
  auto tail = start(c);
  ASSERT_TRUE(tail);
  auto first = platform::StatFile(path_);
  ASSERT_TRUE(first.ok());
  Line opened = NextLine(*tail);
  ASSERT_TRUE(opened.Opened.has_value());
  EXPECT_EQ(*opened.Opened, first->identity);
  EXPECT_EQ(opened.SeekInfo.Offset, 4);
  EXPECT_EQ(opened.Num, 0);
  EXPECT_EQ(NextLine(*tail).Text, "two");

  std::filesystem::rename(path_, path_ + ".1");
  WriteFile(path_, "");
  Line reopened = NextLine(*tail);
  ASSERT_TRUE(reopened.Opened.has_value()) << reopened.Text;
  EXPECT_NE(*reopened.Opened, first->identity);
  EXPECT_EQ(reopened.SeekInfo.Offset, 0);

  AppendFile(path_, "new\n");
  EXPECT_EQ(NextLine(*tail).Text, "new");
  WriteFile(path_, "");
  Line truncated = NextLine(*tail);
  ASSERT_TRUE(truncated.Opened.has_value()) << truncated.Text;
  EXPECT_EQ(truncated.SeekInfo.Offset, 0);
  AppendFile(path_, "again\n");
  Line again = NextLine(*tail);
  EXPECT_EQ(again.Text, "again");
  EXPECT_FALSE(again.Opened.has_value());
}

TEST_P(TailFollowTest, RotationWithoutReOpenEndsNormally) {
  WriteFile(path_, "old1\n");
  auto tail = start(following());
  ASSERT_TRUE(tail);
  EXPECT_EQ(NextLine(*tail).Text, "old1");
  std::filesystem::rename(path_, path_ + ".1");
  WriteFile(path_, "new1\n");
  EXPECT_TRUE(Closes(*tail));
  EXPECT_TRUE(tail->Wait().Ok()) << tail->Wait().Message();
  EXPECT_TRUE(logger_->WaitFor("Stopping tail as file no longer exists: " + path_));
}

TEST_P(TailFollowTest, DeletedFileWithReOpenIsWaitedFor) {
  WriteFile(path_, "before\n");
  Config c = following();
  c.ReOpen = true;
  auto tail = start(c);
  ASSERT_TRUE(tail);
  EXPECT_EQ(NextLine(*tail).Text, "before");
  std::filesystem::remove(path_);
  ASSERT_TRUE(logger_->WaitFor("Waiting for " + path_ + " to appear..."));
  WriteFile(path_, "after\n");
  Line after = NextLine(*tail);
  EXPECT_EQ(after.Text, "after");
  EXPECT_EQ(after.Num, 1);
}

TEST_P(TailFollowTest, FileThatAppearsLaterIsRead) {
  auto tail = start(following());
  ASSERT_TRUE(tail);
  ASSERT_TRUE(logger_->WaitFor("Waiting for " + path_ + " to appear..."));
  EXPECT_EQ(tail->Tell().value_or(-1), 0) << "no file open yet";
  WriteFile(path_, "hello\n");
  Line hello = NextLine(*tail);
  EXPECT_EQ(hello.Text, "hello");
  EXPECT_EQ(hello.Num, 1);
}

TEST_P(TailFollowTest, CompleteLinesAssemblesPartialReads) {
  WriteFile(path_, "par");
  Config c = following();
  c.CompleteLines = true;
  auto tail = start(c);
  ASSERT_TRUE(tail);
  // Once the tail has consumed the three bytes it holds them back.
  const auto deadline = core::Clock::now() + kPatience;
  while (tail->Tell().value_or(0) != 3 && core::Clock::now() < deadline) std::this_thread::yield();
  AppendFile(path_, "tial\r\nnext\n");
  EXPECT_EQ(NextLine(*tail).Text, "partial");
  EXPECT_EQ(NextLine(*tail).Text, "next");
}

TEST_P(TailFollowTest, StopAtEOFDeliversTheRestThenEnds) {
  WriteFile(path_, "1\n2\n3\n");
  auto tail = start(following());
  ASSERT_TRUE(tail);
  core::Error stopped;
  std::jthread stopper([&] { stopped = tail->StopAtEOF(); });
  EXPECT_EQ(NextLine(*tail).Text, "1");
  EXPECT_EQ(NextLine(*tail).Text, "2");
  EXPECT_EQ(NextLine(*tail).Text, "3");
  EXPECT_TRUE(Closes(*tail));
  stopper.join();
  EXPECT_TRUE(core::Is(stopped, ErrStopAtEOF()));
  EXPECT_EQ(stopped.Message(), "tail: stop at eof");
}

TEST_P(TailFollowTest, RateLimitSendsTheNoticeCoolsOffAndSkipsTheFlood) {
  WriteFile(path_, "1\n2\n3\n4\n5\n");
  const uint64_t skippedBefore = core::losses::Count(core::losses::Loss::kLogBytesSkipped);
  Config c = following();
  c.RateLimiter = std::make_shared<ratelimiter::LeakyBucket>(2, std::chrono::hours(1));
  c.CooloffInterval = 1ms;
  auto tail = start(c);
  ASSERT_TRUE(tail);
  EXPECT_EQ(NextLine(*tail).Text, "1");
  EXPECT_EQ(NextLine(*tail).Text, "2");
  EXPECT_EQ(NextLine(*tail).Text, "3");  // the pour of this one overflows the bucket
  Line notice = NextLine(*tail);
  const std::string msg = "Too much log activity; waiting a second before resuming tailing";
  EXPECT_EQ(notice.Text, msg);
  ASSERT_TRUE(notice.Err);
  EXPECT_EQ(notice.Err.Message(), msg);
  EXPECT_EQ(notice.Num, 3);
  EXPECT_EQ(notice.SeekInfo.Offset, 6);
  EXPECT_TRUE(logger_->WaitFor("Leaky bucket full (" + path_ + "); entering 1s cooloff period."));
  // After the pause the tail jumps to the end: 4 and 5 are dropped.
  const auto deadline = core::Clock::now() + kPatience;
  while (tail->Tell().value_or(0) != 10 && core::Clock::now() < deadline) std::this_thread::yield();
  AppendFile(path_, "6\n");
  EXPECT_EQ(NextLine(*tail).Text, "6");
  // "4\n5\n" were jumped over, and counted as lost.
  EXPECT_EQ(core::losses::Count(core::losses::Loss::kLogBytesSkipped) - skippedBefore, 4u);
}

// The scenarios below do not depend on the watcher.
class TailTest : public ::testing::Test {
 protected:
  void TearDown() override { ForgetHeldLines(); }
  TempDir dir_;
  const std::string path_ = dir_.File("app.log");
  const std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
};

TEST_F(TailTest, CarriageReturnsAndNewlinesAreStripped) {
  WriteFile(path_, "crlf\r\nlf\nmany\r\r\n\nlast\r");
  // Offsets stay exact when the queue lets the tail read ahead of its consumer, and in batches.
  struct Mode {
    size_t buffer;
    size_t batchLines;
  };
  for (const Mode mode : {Mode{0, 0}, Mode{4, 0}, Mode{0, 2}, Mode{1, 64}}) {
    Config c;
    c.Logger = logger_;
    c.LinesBuffer = mode.batchLines > 0 ? 0 : mode.buffer;
    c.BatchLines = mode.batchLines;
    c.BatchesBuffer = mode.batchLines > 0 ? mode.buffer : 0;
    auto tail = TailFile(path_, c);
    ASSERT_TRUE(tail.ok());
    struct Want {
      std::string text;
      int64_t offset;
    };
    for (const Want& w : {Want{"crlf", 6}, Want{"lf", 9}, Want{"many", 16}, Want{"", 17}, Want{"last", 22}}) {
      Line line = NextLine(**tail);
      EXPECT_EQ(line.Text, w.text);
      EXPECT_EQ(line.SeekInfo.Offset, w.offset)
          << w.text << " buffer " << mode.buffer << " batch " << mode.batchLines;
    }
    EXPECT_TRUE(Closes(**tail)) << "without Follow the tail ends at the end of the file";
    EXPECT_TRUE((*tail)->Wait().Ok());
  }
}

TEST_F(TailTest, MaxLineSizeCutsLinesIntoPiecesWithOneOffset) {
  WriteFile(path_, "abcdefghij\nxy\n");
  const uint64_t cutBefore = core::losses::Count(core::losses::Loss::kLogLinesCut);
  // In batches the pieces of one line may be split between two batches.
  for (size_t batchLines : {0, 2}) {
    Config c;
    c.MaxLineSize = 4;
    c.BatchLines = batchLines;
    c.Logger = logger_;
    auto tail = TailFile(path_, c);
    ASSERT_TRUE(tail.ok());
    struct Want {
      std::string text;
      int num;
      int64_t offset;
    };
    for (const Want& w : {Want{"abcd", 1, 11}, Want{"efgh", 2, 11}, Want{"ij", 3, 11}, Want{"xy", 4, 14}}) {
      Line line = NextLine(**tail);
      EXPECT_EQ(line.Text, w.text) << "batch " << batchLines;
      EXPECT_EQ(line.Num, w.num);
      EXPECT_EQ(line.SeekInfo.Offset, w.offset);
    }
    EXPECT_TRUE(Closes(**tail));
  }
  EXPECT_EQ(core::losses::Count(core::losses::Loss::kLogLinesCut) - cutBefore, 2u) << "one line cut, twice";
}

TEST_F(TailTest, BatchesLeaveFullAndAtTheEndOfTheFileAndLinesStaysEmpty) {
  std::string data;
  for (int i = 1; i <= 7; ++i) data += "line " + std::to_string(i) + "\n";
  WriteFile(path_, data);
  Config c;
  c.Follow = true;
  c.Poll = true;
  c.PollInterval = 2ms;
  c.BatchLines = 3;
  c.Logger = logger_;
  auto tail = TailFile(path_, c);
  ASSERT_TRUE(tail.ok());
  // Three, three, and the last one at once: the tail does not wait for more lines to fill a batch.
  std::vector<size_t> sizes;
  int num = 0;
  while (num < 7) {
    auto r = (*tail)->Batches().RecvUntil(core::Clock::now() + kPatience);
    ASSERT_TRUE(r.ok());
    sizes.push_back(r.value->size());
    for (const LineBatch::Entry& line : *r.value) {
      ++num;
      EXPECT_EQ(line.Text, "line " + std::to_string(num));
      EXPECT_EQ(line.Num, num);
      EXPECT_EQ(line.SeekInfo.Offset, 7 * num);
    }
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 3, 1}));
  AppendFile(path_, "line 8\n");
  auto r = (*tail)->Batches().RecvUntil(core::Clock::now() + kPatience);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value->size(), 1u);
  EXPECT_EQ(r.value->front().Text, "line 8");
  EXPECT_FALSE((*tail)->Lines().TryRecv());
  EXPECT_TRUE((*tail)->Stop().Ok());
  EXPECT_TRUE((*tail)->Batches().Closed());
  EXPECT_TRUE((*tail)->Lines().Closed());
}

TEST_F(TailTest, LocationStartsReadingThere) {
  WriteFile(path_, "skip\nkeep\ntail\n");
  struct Case {
    SeekInfo at;
    std::string first;
  };
  for (const Case& k : {Case{{5, 0}, "keep"}, Case{{-5, 2}, "tail"}, Case{{0, 0}, "skip"}}) {
    Config c;
    c.Location = k.at;
    c.MustExist = true;
    c.Logger = logger_;
    auto tail = TailFile(path_, c);
    ASSERT_TRUE(tail.ok());
    EXPECT_EQ(NextLine(**tail).Text, k.first);
  }
}

TEST_F(TailTest, ImpossibleLocationEndsTheTailWithASeekError) {
  WriteFile(path_, "x\n");
  for (const SeekInfo& at : {SeekInfo{-100, 0}, SeekInfo{0, 7}}) {
    Config c;
    c.Location = at;
    c.Logger = logger_;
    auto tail = TailFile(path_, c);
    ASSERT_TRUE(tail.ok());
    EXPECT_TRUE(Closes(**tail));
    EXPECT_EQ((*tail)->Wait().Message().rfind("Seek error on " + path_ + ": ", 0), 0u)
        << (*tail)->Wait().Message();
  }
  auto unnamed = TailFile("", Config{});
  ASSERT_FALSE(unnamed.ok());
  EXPECT_EQ(unnamed.error().Message(), "file name must be provided");
}

TEST_F(TailTest, UTF16LEWithByteOrderMarkIsDeliveredAsUTF8) {
  // U+FEFF, "héllo", LF, "wörld €", LF in UTF-16LE.
  const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("h\0\xE9\0l\0l\0o\0\n\0", 12) +
                            std::string("w\0\xF6\0r\0l\0d\0 \0\xAC\x20\n\0", 16);
  WriteFile(path_, utf16);
  Config c;
  c.Follow = true;
  c.Poll = true;
  c.PollInterval = 2ms;
  c.Logger = logger_;
  auto tail = TailFile(path_, c);
  ASSERT_TRUE(tail.ok());
  Line one = NextLine(**tail);
  EXPECT_EQ(one.Text, "h\xC3\xA9llo");
  EXPECT_EQ(one.SeekInfo.Offset, 14) << "positions count the file's bytes";
  Line two = NextLine(**tail);
  EXPECT_EQ(two.Text, "w\xC3\xB6rld \xE2\x82\xAC");
  EXPECT_EQ(two.SeekInfo.Offset, 30);
  AppendFile(path_, std::string("!\0\n\0", 4));
  Line three = NextLine(**tail);
  EXPECT_EQ(three.Text, "!");
  EXPECT_EQ(three.SeekInfo.Offset, 34);
}

TEST_F(TailTest, ConfiguredEncodingIsUsedAndUnknownNamesAreRejected) {
  WriteFile(path_, "caf\xE9\n");
  Config c;
  c.Encoding = "ISO-8859-1";
  c.Logger = logger_;
  auto tail = TailFile(path_, c);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(NextLine(**tail).Text, "caf\xC3\xA9");

  c.Encoding = "NO-SUCH-CHARSET";
  auto bad = TailFile(path_, c);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unknown character set \"NO-SUCH-CHARSET\"");
}

TEST_F(TailTest, MustExistFailsOnAMissingFile) {
  Config c;
  c.MustExist = true;
  c.Logger = logger_;
  auto tail = TailFile(path_, c);
  ASSERT_FALSE(tail.ok());
  EXPECT_NE(tail.error().Message().find("No such file or directory"), std::string::npos)
      << tail.error().Message();
}

TEST_F(TailTest, StopEndsAWaitingTailWithoutError) {
  Config c;
  c.Follow = true;
  c.ReOpen = true;
  c.Logger = logger_;
  auto tail = TailFile(path_, c);
  ASSERT_TRUE(tail.ok());
  ASSERT_TRUE(logger_->WaitFor("Waiting for " + path_ + " to appear..."));
  EXPECT_TRUE((*tail)->Stop().Ok());
  EXPECT_TRUE((*tail)->Dead().IsDone());
  EXPECT_TRUE((*tail)->Lines().Closed());
}

TEST_F(TailTest, UnopenableFileEndsTheTailWithItsError) {
  std::filesystem::create_directory(path_);  // a directory opens, but reading it fails
  Config c;
  c.Logger = logger_;
  auto tail = TailFile(path_, c);
  ASSERT_TRUE(tail.ok());
  EXPECT_TRUE(Closes(**tail));
  EXPECT_EQ((*tail)->Wait().Message().rfind("Error reading " + path_ + ": ", 0), 0u)
      << (*tail)->Wait().Message();
}

TEST(TailDeathTest, ReOpenWithoutFollowIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Config c;
  c.ReOpen = true;
  EXPECT_EXIT((void)TailFile("/nonexistent/x.log", c), ::testing::ExitedWithCode(1),
              "FATAL -- cannot set ReOpen without Follow\\.");
}

}  // namespace
}  // namespace ostrel::tail
