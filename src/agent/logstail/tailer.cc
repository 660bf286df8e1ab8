#include "agent/logstail/tailer.h"

#include "core/log.h"

namespace ostrel::agent::logstail {
namespace {

// The tail library's progress messages ("Waiting for ... to appear...") go to the agent log.
class InfoLogger final : public tail::util::Logger {
 public:
  void Print(const std::string& message) override { log::Info().Msg(message); }
};

}  // namespace

core::Result<std::unique_ptr<Tailer>> Tailer::New(const core::Context& ctx, std::shared_ptr<File> file,
                                                  LineSink& sink, const TailerOptions& options) {
  static const std::shared_ptr<tail::util::Logger> kLogger = std::make_shared<InfoLogger>();
  tail::Config config;
  const int64_t offset = file->offset.load();
  if (offset != 0) config.Location = tail::SeekInfo{.Offset = offset, .Whence = 0};
  config.Follow = true;
  config.ReOpen = true;
  config.MustExist = false;
  config.Poll = true;
  config.Logger = kLogger;
  config.Encoding = file->Encoding;
  config.BatchLines = options.BatchLines > 0 ? options.BatchLines : TailerOptions{}.BatchLines;
  config.PollInterval = options.PollInterval;
  config.ReportOpens = true;
  auto t = tail::TailFile(file->FilePath, std::move(config));
  if (!t.ok()) {
    log::Error()
        .Str("FilePath", file->FilePath)
        .Err(t.error())
        .Msg("An error occurred trying to tail the file");
    return t.error();
  }
  return std::unique_ptr<Tailer>(new Tailer(ctx, std::move(file), sink, std::move(*t)));
}

void Tailer::Tail() {
  while (true) {
    auto received = tail_->Batches().Recv(ctx_);
    if (received.status == core::RecvStatus::kCanceled) {
      (void)tail_->Stop();
      return;
    }
    if (!received.ok()) {
      waitAndLogError();
      return;
    }
    tail::LineBatch& lines = *received.value;
    event::buffer::EventRun run;
    run.reserve(lines.size());
    std::vector<int64_t> ends;
    ends.reserve(lines.size());
    for (const tail::LineBatch::Entry& line : lines) {
      if (line.Opened) {
        // A new file under the path (or the same one truncated): what went before belongs to the
        // old one, and the position starts again where the tail reads the new one.
        if (!hand(run, ends)) return;
        beforeOpen_ = file_->Accepted();
        identity_ = line.Opened;
        const FilePosition at{line.SeekInfo.Offset, identity_};
        file_->SetAccepted(at);
        sink_.Opened(file_, at);
        continue;
      }
      // Each line becomes an event of its own from here on.
      run.emplace_back(std::string(line.Text));
      ends.push_back(line.SeekInfo.Offset);
    }
    if (!hand(run, ends)) return;
  }
}

// False when the run was not taken: the tail is stopped, and the offset stays before these lines,
// which a restart reads again.
bool Tailer::hand(event::buffer::EventRun& run, std::vector<int64_t>& ends) {
  if (run.empty()) return true;
  const FilePosition at{ends.back(), identity_};
  if (!sink_.Hand(ctx_, std::move(run), std::move(ends), file_, identity_)) {
    (void)tail_->Stop();
    return false;
  }
  run = event::buffer::EventRun();
  ends = std::vector<int64_t>();
  file_->SetAccepted(at);
  beforeOpen_.reset();
  return true;
}

void Tailer::waitAndLogError() {
  if (core::Error err = tail_->Wait()) {
    // What the tail opened last could not be read (a directory took the name, say): a tail of the
    // path started later resumes where the readable file was left.
    if (beforeOpen_) file_->SetAccepted(*beforeOpen_);
    log::Error().Err(err).Str("FilePath", file_->FilePath).Msg("Tail of file stopped");
  }
}

}  // namespace ostrel::agent::logstail
