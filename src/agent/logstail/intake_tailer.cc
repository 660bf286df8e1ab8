#include "agent/logstail/intake_tailer.h"

#include "core/log.h"
#include "core/task.h"

namespace ostrel::agent::logstail {

IntakeTailer::IntakeTailer(const core::Context& ctx, std::string intakeKey,
                           const event::pipeline::Config& pipelineConfig, const TailerOptions& tailerOptions,
                           TailEndFunc onTailEnd, std::function<void()> onSettled)
    : ctx_(ctx),
      intakeKey_(std::move(intakeKey)),
      config_(pipelineConfig),
      tailerOptions_(tailerOptions),
      onTailEnd_(std::move(onTailEnd)),
      onSettled_(std::move(onSettled)) {}

IntakeTailer::~IntakeTailer() {
  tasks_.clear();
  if (pipeline_.joinable()) pipeline_.join();
}

void IntakeTailer::startPipeline() {
  config_.Events = nullptr;
  config_.EventRuns = channel_;
  config_.IntakeKey = intakeKey_;
  config_.OnSettled = [this](uint64_t settled) { onPipelineSettled(settled); };
  // The lines stay in their files until they settle: while the intake keeps up, a batch waits for
  // the forwarder rather than going through a spool file.
  config_.WaitWhileForwarderHealthy = true;
  event::pipeline::Config config = config_;
  pipeline_ = core::Go(
      nullptr,
      [spool = config.FilePath](std::exception_ptr e) {
        log::Error()
            .Str("FilePath", spool)
            .Str("error", core::DescribeException(e))
            .Msg("Recovered from panic while running the events pipeline of log files");
      },
      [config = std::move(config)] {
        if (core::Error err = event::pipeline::RunEventsPipeline(config)) {
          log::Error()
              .Str("FilePath", config.FilePath)
              .Err(err)
              .Msg("Could not start the events pipeline of log files");
        }
      });
  running_ = true;
}

void IntakeTailer::reapEndedTasks() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    it = it->ended.load() ? tasks_.erase(it) : std::next(it);
  }
}

void IntakeTailer::AddFile(const std::shared_ptr<File>& file) {
  if (!running_) startPipeline();
  reapEndedTasks();
  auto tailer = Tailer::New(ctx_, file, *this, tailerOptions_);
  if (!tailer.ok()) return;
  tails_.Add();
  TailTask& task = tasks_.emplace_back();
  task.thread = core::Go(&tails_, nullptr,
                         [this, &task, file, tailer = std::shared_ptr<Tailer>(std::move(*tailer))]() mutable {
                           try {
                             tailer->Tail();
                           } catch (...) {
                             log::Error()
                                 .Str("FilePath", file->FilePath)
                                 .Str("error", core::DescribeException(std::current_exception()))
                                 .Msg("Recovered from panic while tailing a log file");
                           }
                           tailer.reset();  // stops the tail and joins its task before the count drops
                           // A tail that ends with the agent is not a file to find again.
                           if (!ctx_.Ended()) onTailEnd_(file);
                           task.ended.store(true);
                         });
}

bool IntakeTailer::Hand(const core::Context& ctx, event::buffer::EventRun run, std::vector<int64_t> ends,
                        const std::shared_ptr<File>& file,
                        const std::optional<platform::FileIdentity>& identity) {
  std::lock_guard hand(handMu_);
  if (channel_->Send(ctx, std::move(run)) != core::SendStatus::kOk) return false;
  std::lock_guard lock(settleMu_);
  const uint64_t begin = handed_;
  handed_ += ends.size();
  pending_.push_back(Pending{begin, file, identity, std::move(ends), 0, false});
  // The pipeline may have settled these events before they were recorded here.
  settleLocked();
  return true;
}

void IntakeTailer::Opened(const std::shared_ptr<File>& file, const FilePosition& at) {
  std::lock_guard hand(handMu_);
  std::lock_guard lock(settleMu_);
  pending_.push_back(Pending{handed_, file, at.identity, {at.offset}, 0, true});
  settleLocked();
}

void IntakeTailer::onPipelineSettled(uint64_t settled) {
  std::lock_guard lock(settleMu_);
  settled_ = settled;
  settleLocked();
}

void IntakeTailer::settleLocked() {
  bool moved = false;
  while (!pending_.empty()) {
    Pending& p = pending_.front();
    // Events of this entry settled so far (a notice counts as one once everything before it is).
    const size_t reached =
        p.notice
            ? (settled_ >= p.begin ? 1 : 0)
            : static_cast<size_t>(std::min<uint64_t>(settled_ - std::min(settled_, p.begin), p.ends.size()));
    if (reached > p.done) {
      p.file->SetSettled(FilePosition{p.ends[reached - 1], p.identity});
      p.done = reached;
      // An open notice alone is no reason for a write: the next lines, the periodic write or the
      // last one record it, and the first write prompted by lines then goes out at once.
      moved = moved || !p.notice;
    }
    if (p.done < p.ends.size()) break;
    pending_.pop_front();
  }
  if (moved && onSettled_) onSettled_();
}

void IntakeTailer::WaitPipeline() {
  if (pipeline_.joinable()) pipeline_.join();
}

}  // namespace ostrel::agent::logstail
