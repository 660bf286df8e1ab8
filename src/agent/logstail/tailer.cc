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
                                                  std::shared_ptr<event::buffer::EventRunChannel> events,
                                                  const TailerOptions& options) {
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
  auto t = tail::TailFile(file->FilePath, std::move(config));
  if (!t.ok()) {
    log::Error()
        .Str("FilePath", file->FilePath)
        .Err(t.error())
        .Msg("An error occurred trying to tail the file");
    return t.error();
  }
  return std::unique_ptr<Tailer>(new Tailer(ctx, std::move(file), std::move(events), std::move(*t)));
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
    if (lines.empty()) continue;
    const int64_t after = lines.back().SeekInfo.Offset;
    event::buffer::EventRun run;
    run.reserve(lines.size());
    // The texts move on as they are: no line is copied.
    for (tail::Line& line : lines) run.emplace_back(std::move(line.Text));
    if (events_->Send(ctx_, std::move(run)) != core::SendStatus::kOk) {
      // Not taken by the pipeline: the offset stays before these lines, which a restart reads again.
      (void)tail_->Stop();
      return;
    }
    file_->offset.store(after);
  }
}

void Tailer::waitAndLogError() {
  if (core::Error err = tail_->Wait()) {
    log::Error().Err(err).Str("FilePath", file_->FilePath).Msg("Tail of file stopped");
  }
}

}  // namespace ostrel::agent::logstail
