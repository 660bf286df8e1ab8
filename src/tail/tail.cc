#include "tail/tail.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/errorf.h"
#include "core/losses.h"
#include "core/task.h"
#include "platform/file_identity.h"
#include "tail/watch/inotify_watcher.h"
#include "tail/watch/polling_watcher.h"

namespace ostrel::tail {

namespace {
constexpr size_t kReaderBuffer = 4096;
// A batching consumer wants throughput: one read call per few hundred lines.
constexpr size_t kBatchReaderBuffer = 64 * 1024;
constexpr const char* kCooloffMessage = "Too much log activity; waiting a second before resuming tailing";

size_t readerBufferSize(const Config& config) {
  if (config.MaxLineSize <= 0) return config.BatchLines > 0 ? kBatchReaderBuffer : kReaderBuffer;
  return std::max<size_t>(static_cast<size_t>(config.MaxLineSize) + 2, 16);
}

std::shared_ptr<util::Logger> loggerOf(const Config& config) {
  return config.Logger ? config.Logger : util::DefaultLogger();
}
}  // namespace

Line LineBatch::Entry::ToLine() const {
  Line line;
  line.Text = std::string(Text);
  line.Num = Num;
  line.SeekInfo = SeekInfo;
  line.Time = Time;
  line.Err = Err;
  line.Opened = Opened;
  return line;
}

void LineBatch::Reserve(size_t lines, size_t textBytes) {
  entries_.reserve(lines);
  text_.reserve(textBytes);
}

LineBatch::Entry& LineBatch::Add(std::string_view text) {
  const size_t start = text_.size();
  text_.insert(text_.end(), text.begin(), text.end());
  Entry& e = entries_.emplace_back();
  // Only the size counts until Seal: the buffer may still move as it grows.
  e.Text = std::string_view(text_.data() + start, text.size());
  return e;
}

LineBatch::Entry& LineBatch::Add(Line line) {
  Entry& e = Add(std::string_view(line.Text));
  e.Num = line.Num;
  e.SeekInfo = line.SeekInfo;
  e.Time = line.Time;
  e.Err = std::move(line.Err);
  e.Opened = std::move(line.Opened);
  return e;
}

void LineBatch::Seal() {
  size_t at = 0;
  for (Entry& e : entries_) {
    e.Text = std::string_view(text_.data() + at, e.Text.size());
    at += e.Text.size();
  }
}

const core::Error& ErrStop() {
  static const core::Error kErr = core::Error::New("tail should now stop");
  return kErr;
}

const core::Error& ErrStopAtEOF() {
  static const core::Error kErr = core::Error::New("tail: stop at eof");
  return kErr;
}

Tail::Tail(std::string filename, Config config)
    : filename_(std::move(filename)),
      config_(std::move(config)),
      logger_(*config_.Logger),
      lines_(config_.LinesBuffer),
      batches_(config_.BatchesBuffer) {
  std::tie(abort_, cancelAbort_) = core::WithCancel(core::Context::Background());
  batch_.Reserve(config_.BatchLines, 0);
}

Tail::~Tail() {
  Kill({});
  if (task_.joinable()) task_.join();
  cancelAbort_();
}

core::Result<std::unique_ptr<Tail>> TailFile(const std::string& filename, Config config) {
  if (config.ReOpen && !config.Follow) {
    util::Fatal(loggerOf(config).get(), "cannot set ReOpen without Follow.");
  }
  if (filename.empty()) return core::Error::New("file name must be provided");
  config.Logger = loggerOf(config);
  if (config.PollInterval <= std::chrono::nanoseconds::zero())
    config.PollInterval = watch::kDefaultPollInterval;
  if (config.CooloffInterval <= std::chrono::nanoseconds::zero())
    config.CooloffInterval = std::chrono::seconds(1);
  std::unique_ptr<Tail> tail(new Tail(filename, std::move(config)));
  const Config& cfg = tail->config_;
  if (cfg.Poll) {
    tail->watcher_ = std::make_unique<watch::PollingFileWatcher>(filename, cfg.PollInterval);
  } else {
    tail->watcher_ = std::make_unique<watch::InotifyFileWatcher>(
        std::filesystem::path(filename).lexically_normal().string());
  }
  if (cfg.MustExist) {
    auto file = platform::OpenFile(filename, platform::kOpenReadOnly, 0);
    if (!file.ok()) return file.error();
    tail->file_ = std::move(*file);
  }
  if (!cfg.Encoding.empty()) {
    if (core::Error err = LookupEncoding(cfg.Encoding)) return err;
  }
  Tail* t = tail.get();
  tail->task_ = std::jthread([t] { t->tailFileSync(); });
  return tail;
}

void Tail::Kill(const core::Error& reason) {
  lifetime_->Kill(reason);
  if (!core::Is(reason, ErrStopAtEOF())) cancelAbort_();
}

core::Error Tail::Stop() {
  Kill({});
  return Wait();
}

core::Error Tail::StopAtEOF() {
  Kill(ErrStopAtEOF());
  return Wait();
}

core::Result<int64_t> Tail::tellLocked() {
  if (!file_) return int64_t{0};
  // Only the reader moves the file once it exists, so it knows the position without asking.
  if (reader_) {
    if (auto pos = reader_->Position()) return *pos;
  }
  auto pos = file_->Seek(0, platform::Whence::kCurrent);
  if (!pos.ok()) return pos.error();
  if (!reader_) return *pos;
  return *pos - reader_->Unconsumed();
}

core::Result<int64_t> Tail::Tell() {
  std::lock_guard lock(mu_);
  return tellLocked();
}

void Tail::tailFileSync() {
  try {
    run();
  } catch (...) {
    // A fault ends this tail only, with its description as the reason.
    Kill(core::Errorf("tail of {} failed: {}", filename_, core::DescribeException(std::current_exception())));
  }
  lines_.Close();
  batches_.Close();
  {
    std::lock_guard lock(mu_);
    reader_.reset();
    file_.reset();
  }
  lifetime_->Done();
}

void Tail::run() {
  if (!config_.MustExist) {
    if (core::Error err = reopen()) {
      if (!core::Is(err, util::ErrDying())) Kill(err);
      return;
    }
  }
  if (config_.Location) {
    core::Error err;
    {
      std::lock_guard lock(mu_);
      auto pos =
          file_->Seek(config_.Location->Offset, static_cast<platform::Whence>(config_.Location->Whence));
      if (!pos.ok()) err = pos.error();
    }
    if (err) {
      Kill(core::Errorf("Seek error on {}: {}", filename_, err));
      return;
    }
  }
  openReader();
  if (!reportOpen()) return;

  const bool takeWhole = config_.BatchLines > 0 && !config_.RateLimiter && config_.MaxLineSize <= 0;
  for (;;) {
    if (takeWhole && !takeBufferedLines()) return;
    std::string line;
    core::Error err;
    int64_t after = 0;
    const ReadStatus st = readLine(line, err, after);
    if (st == ReadStatus::kTellError) {
      sendBatch();  // the lines read before the failure are sound
      Kill(err);
      return;
    }
    if (st == ReadStatus::kLine) {
      if (!sendLine(std::move(line), after) && !coolOff()) return;
    } else if (st == ReadStatus::kEof) {
      if (!config_.Follow) {
        if (!line.empty()) sendLine(std::move(line), after);
        sendBatch();
        return;
      }
      // A last line without newline goes out now; what is appended to it later is a line of its
      // own. Reading goes on from the byte after it, so nothing written meanwhile is skipped.
      if (!line.empty()) sendLine(std::move(line), after);
      // Caught up with the writer: what was read goes out before waiting for more.
      if (!sendBatch()) return;
      if (core::Error werr = waitForChanges()) {
        if (!core::Is(werr, ErrStop())) Kill(werr);
        return;
      }
    } else {
      sendBatch();
      Kill(core::Errorf("Error reading {}: {}", filename_, err));
      return;
    }
    if (!lifetime_->Alive() && !core::Is(lifetime_->Err(), ErrStopAtEOF())) return;
  }
}

// The lines the reader already holds whole go to the batch in one step: one lock, one clock reading
// and no allocation of their own, their positions known from the reader's buffer. What needs
// reading, assembling, cutting or rate limiting goes the line-by-line way. False when the tail is
// being killed and a full batch was not taken.
bool Tail::takeBufferedLines() {
  if (!lineBuf_.empty()) return true;  // an assembled line waits for its end: the next read gives it
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!reader_ || encodingPending_ || !reader_->Position()) return true;
      std::optional<std::chrono::system_clock::time_point> now;
      std::string_view text;
      while (batch_.size() < config_.BatchLines && reader_->NextBufferedLine(text)) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        if (!now) now = std::chrono::system_clock::now();
        LineBatch::Entry& e = batch_.Add(text);
        e.Num = ++lineNum_;
        e.SeekInfo.Offset = reader_->KnownPosition();
        e.Time = *now;
      }
      if (batch_.size() < config_.BatchLines) return true;
    }
    if (!sendBatch()) return false;
  }
}

// One lock for the position check before the read, the read and the position after it: the tail
// takes it once per line, not three times.
Tail::ReadStatus Tail::readLine(std::string& line, core::Error& err, int64_t& after) {
  LineReader::Status st;
  {
    std::lock_guard lock(mu_);
    if (!config_.Pipe) {
      if (auto pos = tellLocked(); !pos.ok()) {
        err = pos.error();
        return ReadStatus::kTellError;
      }
    }
    // Nothing is read before the character set is known: the first bytes decide it.
    if (encodingPending_ && !decideEncoding()) {
      after = tellLocked().value_or(0);
      return ReadStatus::kEof;
    }
    st = reader_->ReadLine(line, err);
    after = tellLocked().value_or(0);
  }
  const bool newline = st == LineReader::Status::kLine;
  auto strip = [](std::string& s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  };
  if (st == LineReader::Status::kError) return ReadStatus::kError;
  if (!config_.CompleteLines) {
    strip(line);
    return newline ? ReadStatus::kLine : ReadStatus::kEof;
  }
  // Carriage returns are stripped from whole lines only: one split between two reads stays.
  lineBuf_ += line;
  if (newline) {
    line = std::move(lineBuf_);
    lineBuf_.clear();
    strip(line);
    return ReadStatus::kLine;
  }
  if (config_.Follow) {
    line.clear();
  } else {
    line = lineBuf_;
    strip(line);
  }
  return ReadStatus::kEof;
}

// `offset`: the position just after the line, for every piece of it.
bool Tail::sendLine(std::string text, int64_t offset) {
  const auto now = std::chrono::system_clock::now();
  auto make = [&](std::string pieceText) {
    Line line;
    line.Text = std::move(pieceText);
    line.Num = ++lineNum_;
    line.SeekInfo.Offset = offset;
    line.Time = now;
    return line;
  };
  size_t pieces = 1;
  if (config_.MaxLineSize > 0 && text.size() > static_cast<size_t>(config_.MaxLineSize)) {
    const size_t max = static_cast<size_t>(config_.MaxLineSize);
    const std::string_view all(text);
    pieces = 0;
    core::losses::Add(core::losses::Loss::kLogLinesCut);
    logger_.Printf("Cut a line of {} bytes in {} into pieces of {} ({} lines cut since start)", all.size(),
                   filename_, max, core::losses::Count(core::losses::Loss::kLogLinesCut));
    for (size_t start = 0; start < all.size(); start += max) {
      ++pieces;
      if (!deliver(make(std::string(all.substr(start, max))))) return true;
    }
  } else if (!deliver(make(std::move(text)))) {
    return true;
  }
  if (config_.RateLimiter &&
      !config_.RateLimiter->Pour(static_cast<uint16_t>(std::min<size_t>(pieces, UINT16_MAX)))) {
    logger_.Printf("Leaky bucket full ({}); entering 1s cooloff period.", filename_);
    return false;
  }
  return true;
}

// False when the tail is being killed and the line was not taken.
bool Tail::deliver(Line line) {
  if (config_.BatchLines == 0) return lines_.Send(abort_, std::move(line)) == core::SendStatus::kOk;
  batch_.Add(std::move(line));
  return batch_.size() < config_.BatchLines || sendBatch();
}

// Hands over the lines gathered so far. False when the tail is being killed and they were not taken.
bool Tail::sendBatch() {
  if (batch_.empty()) return true;
  batch_.Seal();
  lastBatchText_ = batch_.TextBytes();
  LineBatch out = std::move(batch_);
  batch_ = LineBatch();
  // The next batch is likely about as large as this one: its text buffer grows at most once or twice.
  batch_.Reserve(config_.BatchLines, lastBatchText_);
  return batches_.Send(abort_, std::move(out)) == core::SendStatus::kOk;
}

// The notice, the pause, then a jump to the end of the file. False when the tail must end.
bool Tail::coolOff() {
  Line notice;
  notice.Text = kCooloffMessage;
  notice.Err = core::Error::New(kCooloffMessage);
  notice.Num = lineNum_;
  notice.SeekInfo.Offset = Tell().value_or(0);
  notice.Time = std::chrono::system_clock::now();
  if (!deliver(std::move(notice)) || !sendBatch()) return false;
  if (lifetime_->Dying().WaitFor(config_.CooloffInterval)) return false;
  if (config_.Pipe) return true;
  const int64_t from = Tell().value_or(-1);
  if (core::Error err = seekTo(0, platform::Whence::kEnd)) {
    Kill(err);
    return false;
  }
  if (const int64_t to = Tell().value_or(-1); from >= 0 && to > from) {
    core::losses::Add(core::losses::Loss::kLogBytesSkipped, static_cast<uint64_t>(to - from));
    logger_.Printf("Skipped {} unread bytes of {} after the cool-off ({} bytes skipped since start)",
                   to - from, filename_, core::losses::Count(core::losses::Loss::kLogBytesSkipped));
  }
  return true;
}

bool Tail::shrankBelowPosition() {
  std::lock_guard lock(mu_);
  if (!file_ || config_.Pipe) return false;
  auto st = file_->Stat();
  auto pos = file_->Seek(0, platform::Whence::kCurrent);
  return st.ok() && pos.ok() && st->size < *pos;
}

bool Tail::unreadDataLeft() {
  std::lock_guard lock(mu_);
  if (!file_) return false;
  auto st = file_->Stat();
  auto pos = file_->Seek(0, platform::Whence::kCurrent);
  return st.ok() && pos.ok() && st->size > *pos;
}

core::Error Tail::waitForChanges() {
  if (reopenAfterDrain_) {
    reopenAfterDrain_ = false;
    return onDeleted();
  }
  if (!changes_) {
    int64_t position = 0;
    std::optional<platform::FileIdentity> opened;
    {
      std::lock_guard lock(mu_);
      if (!config_.Pipe) {
        auto pos = file_->Seek(0, platform::Whence::kCurrent);
        if (!pos.ok()) return pos.error();
        position = *pos;
      }
      if (auto st = file_->Stat(); st.ok()) opened = st->identity;
    }
    auto changes = watcher_->ChangeEvents(lifetime_, position, opened);
    if (!changes.ok()) return changes.error();
    changes_ = std::move(*changes);
  }
  switch (changes_->Next(lifetime_->Dying())) {
    case watch::Change::kNone:
      return ErrStop();
    case watch::Change::kModified:
    case watch::Change::kTruncated:
      // The watcher judges by the sizes it saw itself: a write and a truncation close together can
      // show it only growth, and a truncation this reader has already reopened for can still be
      // waiting as a notice. Only the reader knows where it stands.
      if (!shrankBelowPosition()) return {};
      logger_.Printf("Re-opening truncated file {} ...", filename_);
      if (core::Error err = reopen()) return err;
      logger_.Printf("Successfully reopened truncated {}", filename_);
      openReader();
      if (!reportOpen()) return util::ErrDying();
      return {};
    case watch::Change::kDeleted:
      changes_.reset();
      // Lines the writer added before renaming or deleting the file are still in the open file:
      // read them before letting go of it.
      if (unreadDataLeft()) {
        reopenAfterDrain_ = true;
        return {};
      }
      return onDeleted();
  }
  return {};
}

core::Error Tail::onDeleted() {
  if (config_.ReOpen) {
    logger_.Printf("Re-opening moved/deleted file {} ...", filename_);
    if (core::Error err = reopen()) return err;
    logger_.Printf("Successfully reopened {}", filename_);
    openReader();
    if (!reportOpen()) return util::ErrDying();
    return {};
  }
  logger_.Printf("Stopping tail as file no longer exists: {}", filename_);
  return ErrStop();
}

core::Error Tail::reopen() {
  lineBuf_.clear();
  {
    std::lock_guard lock(mu_);
    reader_.reset();
    file_.reset();
  }
  lineNum_ = 0;
  for (;;) {
    auto file = platform::OpenFile(filename_, platform::kOpenReadOnly, 0);
    if (file.ok()) {
      std::lock_guard lock(mu_);
      file_ = std::move(*file);
      return {};
    }
    if (!core::Is(file.error(), platform::ErrFileNotFound())) {
      return core::Errorf("Unable to open file {}: {}", filename_, file.error());
    }
    logger_.Printf("Waiting for {} to appear...", filename_);
    if (core::Error err = watcher_->BlockUntilExists(lifetime_)) {
      if (core::Is(err, util::ErrDying())) return err;
      return core::Errorf("Failed to detect creation of {}: {}", filename_, err);
    }
  }
}

std::optional<std::string> Tail::getEncoding() {
  if (!config_.Encoding.empty()) return config_.Encoding;
  auto here = file_->Seek(0, platform::Whence::kCurrent);
  if (!here.ok()) return "UTF-8";
  std::string sample(kDetectionSampleSize, '\0');
  size_t got = 0;
  bool readOk = file_->Seek(0, platform::Whence::kStart).ok();
  while (readOk && got < sample.size()) {
    auto n = file_->Read(sample.data() + got, sample.size() - got);
    if (!n.ok()) readOk = false;
    if (!n.ok() || *n == 0) break;
    got += *n;
  }
  const bool back = file_->Seek(*here, platform::Whence::kStart).ok();
  if (!readOk || !back) return "UTF-8";
  if (got == 0) return std::nullopt;
  sample.resize(got);
  std::string found = DetectEncoding(sample);
  // A log rotated to a new file keeps its set: text whose NULs show it is not UTF-8 yet carries no
  // mark the detector trusts is read as the previous file was.
  if (IsUTF8(found) && !detected_.empty() && !IsUTF8(detected_) && sample.find('\0') != std::string::npos) {
    found = detected_;
  }
  detected_ = found;
  return found;
}

std::unique_ptr<LineReader> Tail::newReader(int64_t position) {
  std::unique_ptr<Decoder> decoder;
  if (!IsUTF8(encoding_)) {
    if (auto d = Decoder::New(encoding_); d.ok()) {
      decoder = std::move(*d);
    } else {
      logger_.Printf("No decoder for character set {} of {}; reading it as UTF-8", encoding_, filename_);
      encoding_ = "UTF-8";
    }
  }
  return std::make_unique<LineReader>(*file_, std::move(decoder), readerBufferSize(config_), position);
}

bool Tail::decideEncoding() {
  auto position = reader_->Position();
  if (!position) {
    // The position is unknown (a pipe): nothing to sample, read it as it comes.
    encodingPending_ = false;
    return true;
  }
  auto found = getEncoding();
  if (!found) return false;
  encodingPending_ = false;
  encoding_ = *found;
  if (!IsUTF8(encoding_)) reader_ = newReader(*position);
  return true;
}

void Tail::openReader() {
  std::lock_guard lock(mu_);
  auto found = config_.Pipe ? std::optional<std::string>("UTF-8") : getEncoding();
  encodingPending_ = !found;
  encoding_ = found.value_or("UTF-8");
  auto pos = file_->Seek(0, platform::Whence::kCurrent);
  if (pos.ok()) {
    reader_ = newReader(*pos);
  } else {
    encodingPending_ = false;
    reader_ = std::make_unique<LineReader>(*file_, nullptr, readerBufferSize(config_), std::nullopt);
  }
}

// The open notice, handed over on its own so that it never travels with lines of the previous file.
bool Tail::reportOpen() {
  if (!config_.ReportOpens) return true;
  Line notice;
  {
    std::lock_guard lock(mu_);
    auto st = file_->Stat();
    notice.Opened = st.ok() ? st->identity : platform::FileIdentity{};
    notice.SeekInfo.Offset = tellLocked().value_or(0);
  }
  notice.Time = std::chrono::system_clock::now();
  if (!sendBatch()) return false;
  return deliver(std::move(notice)) && sendBatch();
}

core::Error Tail::seekTo(int64_t offset, platform::Whence whence) {
  {
    std::lock_guard lock(mu_);
    auto pos = file_->Seek(offset, whence);
    if (!pos.ok()) return core::Errorf("Seek error on {}: {}", filename_, pos.error());
    // A fresh reader (and decoder) drops whatever was buffered before the jump.
    reader_ = newReader(*pos);
  }
  return {};
}

}  // namespace ostrel::tail
