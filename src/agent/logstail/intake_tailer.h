#pragma once
// IntakeTailer: everything of one intake key: one unbuffered queue of runs of lines shared by the
// tails of all its files, and the events pipeline that reads it (its own spool directory under the
// pipeline's FilePath). A slow pipeline therefore holds back the reading of every file of its key.
//
// Lifetime: the pipeline starts with the first file and runs until Close(); WaitTails() then
// Close() then WaitPipeline() is the orderly end. Destruction stops nothing by itself: the tails
// end with the context and the pipeline with Close(); it only joins the threads.
//
// Thread-safety: AddFile, WaitTails, Close and WaitPipeline are called by the watcher task only;
// `onTailEnd` runs on the ending file's task.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/event/buffer/batch.h"
#include "agent/event/pipeline/pipeline.h"
#include "agent/logstail/file.h"
#include "agent/logstail/tailer.h"
#include "core/context.h"
#include "core/wait_group.h"

namespace ostrel::agent::logstail {

class IntakeTailer final : public LineSink {
 public:
  using TailEndFunc = std::function<void(const std::shared_ptr<File>&)>;

  // `onSettled` runs (on a pipeline thread, briefly) each time a file's settled position moved.
  IntakeTailer(const core::Context& ctx, std::string intakeKey, const event::pipeline::Config& pipelineConfig,
               const TailerOptions& tailerOptions, TailEndFunc onTailEnd,
               std::function<void()> onSettled = {});
  ~IntakeTailer();
  IntakeTailer(const IntakeTailer&) = delete;
  IntakeTailer& operator=(const IntakeTailer&) = delete;

  // Starts the pipeline if needed, then the file's tail on a task of its own. A file that cannot
  // be tailed is left aside (NewTailer has logged it).
  void AddFile(const std::shared_ptr<File>& file);

  void WaitTails() { tails_.Wait(); }
  // Closes the queue: the pipeline flushes what it holds, sends or spools it, and ends.
  void Close() { channel_->Close(); }
  void WaitPipeline();

  // LineSink, for the tails of this key. Runs are handed one at a time, so the order in which the
  // pipeline takes them is the order in which they are recorded.
  bool Hand(const core::Context& ctx, event::buffer::EventRun run, std::vector<int64_t> ends,
            const std::shared_ptr<File>& file,
            const std::optional<platform::FileIdentity>& identity) override;
  void Opened(const std::shared_ptr<File>& file, const FilePosition& at) override;

 private:
  // Positions a file reaches as the pipeline's events [begin, begin + ends.size()) settle, one per
  // event; an open notice has no event and one position, reached once the events before it settle.
  struct Pending {
    uint64_t begin;
    std::shared_ptr<File> file;
    std::optional<platform::FileIdentity> identity;
    std::vector<int64_t> ends;
    size_t done = 0;      // positions of `ends` already reached
    bool notice = false;  // an open notice
  };
  void onPipelineSettled(uint64_t settled);
  void settleLocked();  // requires settleMu_
  struct TailTask {
    std::atomic<bool> ended{false};
    std::jthread thread;
  };
  void startPipeline();
  void reapEndedTasks();

  const core::Context ctx_;
  const std::string intakeKey_;
  const std::shared_ptr<event::buffer::EventRunChannel> channel_ =
      std::make_shared<event::buffer::EventRunChannel>(0);
  event::pipeline::Config config_;
  const TailerOptions tailerOptions_;
  const TailEndFunc onTailEnd_;
  const std::function<void()> onSettled_;
  std::mutex handMu_;  // one hand-over at a time, recorded before the next
  std::mutex settleMu_;
  uint64_t handed_ = 0;          // guarded by settleMu_: events the pipeline took
  uint64_t settled_ = 0;         // guarded by settleMu_: events the pipeline settled
  std::deque<Pending> pending_;  // guarded by settleMu_; in hand-over order
  core::WaitGroup tails_;
  std::list<TailTask> tasks_;  // watcher task only
  bool running_ = false;
  std::jthread pipeline_;
};

}  // namespace ostrel::agent::logstail
