#pragma once
// The tail library: follows one text file by name and hands its lines, in UTF-8 and without line
// terminators, to one consumer through the unbuffered Lines() queue, or, for a consumer that asks
// for it (Config::BatchLines), in runs of consecutive lines through the Batches() queue. It keeps
// reading as the file grows, reads a truncated file again from its beginning, and (with ReOpen)
// follows a file that was renamed or deleted to the new file that takes its name.
//
// Lifetime: TailFile starts one tailing task. The tail ends when killed (Stop, StopAtEOF, Kill),
// at the end of the file without Follow, when the file disappears without ReOpen (a normal end),
// or on an error; then Lines() and Batches() are closed, the file is closed and Wait() returns the
// reason. Destroying a Tail stops it and waits for its task.
//
// Thread-safety: Lines() (or Batches()) is read by one consumer; Tell, Stop, StopAtEOF and the
// lifetime operations may be called from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "platform/file_identity.h"
#include "platform/file_watch_open.h"
#include "tail/line_reader.h"
#include "tail/ratelimiter/leaky_bucket.h"
#include "tail/util/lifetime.h"
#include "tail/util/logger.h"
#include "tail/watch/file_watcher.h"

namespace ostrel::tail {

struct SeekInfo {
  int64_t Offset = 0;
  int Whence = 0;  // 0 from the start of the file, 1 from the current position, 2 from the end
};

struct Line {
  std::string Text;                            // without line terminator
  int Num = 0;                                 // counted from 1 since the file was last opened
  ::ostrel::tail::SeekInfo SeekInfo;           // Offset: the byte position just after this line
  std::chrono::system_clock::time_point Time;  // when the line was read
  core::Error Err;                             // set only on the rate-limit notice
  // Set only on an open notice (Config::ReportOpens): not a line of the file but word that the tail
  // has opened the file with this identity and reads on from SeekInfo.Offset; Num is 0, Text empty.
  std::optional<platform::FileIdentity> Opened;
};

// Consecutive lines of one file, in file order, each with its own number, offset and time. The
// lines' texts share one buffer owned by the batch, so a batch costs a few allocations whatever the
// number of its lines, and a consumer that only looks at the texts copies nothing. Move-only: the
// lines' texts point into the batch's own buffer.
class LineBatch {
 public:
  // A line of the batch: the members of Line, its Text valid as long as the batch is.
  struct Entry {
    std::string_view Text;
    int Num = 0;
    ::ostrel::tail::SeekInfo SeekInfo;
    std::chrono::system_clock::time_point Time;
    core::Error Err;
    std::optional<platform::FileIdentity> Opened;

    Line ToLine() const;
  };

  LineBatch() = default;
  LineBatch(LineBatch&&) noexcept = default;
  LineBatch& operator=(LineBatch&&) noexcept = default;
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;

  void Reserve(size_t lines, size_t textBytes);
  // Appends a line; its text is copied into the batch. The returned entry's Text is set by Seal.
  Entry& Add(std::string_view text);
  Entry& Add(Line line);
  // Points the texts into the buffer once it no longer grows; done before the batch is handed over.
  void Seal();

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  size_t TextBytes() const { return text_.size(); }
  const Entry& front() const { return entries_.front(); }
  const Entry& operator[](size_t i) const { return entries_[i]; }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<char> text_;  // a vector, not a string: moving it keeps the bytes where they are
  std::vector<Entry> entries_;
};

struct Config {
  std::optional<SeekInfo> Location;  // where to start; absent: at the beginning
  bool ReOpen = false;               // follow the file to a new one after deletion or renaming
  bool MustExist = false;            // fail at once when the file is missing (else wait for it)
  bool Poll = false;                 // poll for changes instead of using change notifications
  bool Pipe = false;                 // the file is a pipe: never ask for the read position
  bool Follow = false;               // keep reading after the end of the file
  int MaxLineSize = 0;               // above 0: longer lines are cut into pieces of this many bytes
  bool CompleteLines = false;        // deliver only lines that end with a newline
  std::shared_ptr<ratelimiter::LeakyBucket> RateLimiter;  // optional
  std::shared_ptr<util::Logger> Logger;                   // null: util::DefaultLogger()
  // IANA name; empty: detect it from the file's first bytes, once there are some (a file opened
  // while empty is not read until then).
  std::string Encoding;
  // Hand over an open notice (Line::Opened) each time the file is opened, at first and after every
  // truncation or replacement, before any line read from it: a consumer that records positions
  // learns which file they belong to, also when the new file is still empty.
  bool ReportOpens = false;

  // Capacity of Lines(). 0 (the default): unbuffered, each line is handed over when the consumer
  // takes it. A consumer that reads fast may ask for a few hundred to save a thread switch per line.
  size_t LinesBuffer = 0;
  // Above 0: the lines go to Batches() instead, up to this many per hand-over, and the file is read
  // in large blocks; Lines() then stays empty. A batch leaves when it is full, when the reader has
  // caught up with the end of the file, before a rate-limit pause and when the tail ends, so no line
  // waits for more input to arrive. Hand-overs cost a thread switch each: a batch spreads it over
  // its lines.
  size_t BatchLines = 0;
  // Capacity of Batches(), in batches. 0: unbuffered.
  size_t BatchesBuffer = 0;
  // Polling period of the polling watcher (not above 0: the default).
  std::chrono::nanoseconds PollInterval = std::chrono::milliseconds(250);
  // Pause after the rate limiter refused a line (not above 0: the default).
  std::chrono::nanoseconds CooloffInterval = std::chrono::seconds(1);
};

// Reason of a tail that ended because its file is gone (ReOpen off): a normal end.
const core::Error& ErrStop();
// Reason given by StopAtEOF: read on to the end of the file, then end.
const core::Error& ErrStopAtEOF();

class Tail {
 public:
  ~Tail();
  Tail(const Tail&) = delete;
  Tail& operator=(const Tail&) = delete;

  const std::string& Filename() const { return filename_; }
  const Config& GetConfig() const { return config_; }
  core::Channel<Line>& Lines() { return lines_; }
  core::Channel<LineBatch>& Batches() { return batches_; }

  // The byte position of the next unread byte; 0 when no file is open.
  [[nodiscard]] core::Result<int64_t> Tell();
  // Kill without reason, then Wait.
  core::Error Stop();
  // Kill with ErrStopAtEOF(), then Wait: the lines up to the end of the file are still delivered.
  core::Error StopAtEOF();

  void Kill(const core::Error& reason);
  const core::Context& Dying() const { return lifetime_->Dying(); }
  const core::Context& Dead() const { return lifetime_->Dead(); }
  core::Error Wait() const { return lifetime_->Wait(); }
  core::Error Err() const { return lifetime_->Err(); }

 private:
  friend core::Result<std::unique_ptr<Tail>> TailFile(const std::string& filename, Config config);
  Tail(std::string filename, Config config);

  enum class ReadStatus { kLine, kEof, kError, kTellError };
  void tailFileSync();
  void run();
  ReadStatus readLine(std::string& line, core::Error& err, int64_t& after);
  bool sendLine(std::string text, int64_t offset);
  bool deliver(Line line);
  bool takeBufferedLines();
  bool sendBatch();
  bool coolOff();
  core::Error waitForChanges();
  core::Error reopen();
  void openReader();
  // The configured or detected character set; none while the file holds no byte to detect it from.
  std::optional<std::string> getEncoding();                 // requires mu_
  bool decideEncoding();                                    // requires mu_; false while still undecided
  std::unique_ptr<LineReader> newReader(int64_t position);  // requires mu_
  bool reportOpen();
  core::Error seekTo(int64_t offset, platform::Whence whence);
  core::Result<int64_t> tellLocked();  // requires mu_
  core::Error onDeleted();
  bool unreadDataLeft();
  // True when the open file is now shorter than the read position: it was truncated.
  bool shrankBelowPosition();

  const std::string filename_;
  const Config config_;
  util::Logger& logger_;
  core::Channel<Line> lines_;
  core::Channel<LineBatch> batches_;
  const std::shared_ptr<util::Lifetime> lifetime_ = std::make_shared<util::Lifetime>();
  // Ends on every Kill except StopAtEOF: a tail asked to stop at the end of the file still waits
  // for its consumer to take each line.
  core::Context abort_;
  core::CancelFunc cancelAbort_;
  std::unique_ptr<watch::FileWatcher> watcher_;

  std::mutex mu_;  // guards file_, reader_ and encoding_ between the task and Tell
  std::unique_ptr<platform::SharedFile> file_;
  std::unique_ptr<LineReader> reader_;
  std::string encoding_;
  bool encodingPending_ = false;  // the file was empty when opened: encoding_ is not decided yet
  std::string detected_;          // the set last detected from bytes, kept across reopens

  // Owned by the tailing task.
  std::shared_ptr<watch::FileChanges> changes_;
  std::string lineBuf_;
  LineBatch batch_;  // lines not yet handed over (batch mode)
  size_t lastBatchText_ = 0;
  int lineNum_ = 0;
  bool reopenAfterDrain_ = false;

  std::jthread task_;
};

// Creates and starts a tail. ReOpen without Follow is a programming error that ends the process
// ("FATAL -- cannot set ReOpen without Follow."). Fails on an empty file name, on a missing file
// with MustExist, and on an Encoding no decoder knows.
[[nodiscard]] core::Result<std::unique_ptr<Tail>> TailFile(const std::string& filename, Config config);

}  // namespace ostrel::tail
