#pragma once
// Tailer: the tail of one file feeding its intake key's queue. Each line crosses as one raw event
// holding the line's text; the lines travel in runs (one hand-over per run, not per line) and the
// file's offset moves past a run only once the pipeline has taken it, so a stop at any instant loses
// nothing that a restart from the offset would not read again.
//
// Thread-safety: Tail() runs on the file's own task; nothing else is called concurrently.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "agent/event/buffer/batch.h"
#include "agent/logstail/file.h"
#include "core/context.h"
#include "core/result.h"
#include "tail/tail.h"

namespace ostrel::agent::logstail {

// Where a tailer hands its lines: the intake tailer of its key, which keeps them in the order the
// pipeline takes them so that it can tell each file when its lines are settled.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Hands `run` (lines of `file`; `ends` holds the position just after each of them, in the file
  // `identity` names) to the pipeline, waiting until it is taken. False when it was not taken (the
  // context ended or the queue closed).
  virtual bool Hand(const core::Context& ctx, event::buffer::EventRun run, std::vector<int64_t> ends,
                    const std::shared_ptr<File>& file,
                    const std::optional<platform::FileIdentity>& identity) = 0;
  // The tail opened `file` (at first, or again after truncation or replacement): reading goes on
  // from `at`, and positions recorded from now on belong to that file.
  virtual void Opened(const std::shared_ptr<File>& file, const FilePosition& at) = 0;
};

struct TailerOptions {
  // How often the tail looks at the file for growth, truncation or replacement.
  std::chrono::nanoseconds PollInterval = std::chrono::milliseconds(250);
  // Most lines per hand-over from the tail to the pipeline. The tail reads on while a run waits to
  // be taken, so it is at most about two runs ahead of the pipeline. Every line carries its own
  // offset, so read-ahead never makes an offset wrong; lines read ahead at a stop are simply read
  // again after a restart.
  size_t BatchLines = 256;
};

class Tailer {
 public:
  // NewTailer: starts the tail of `file` from its offset (from the beginning when 0), following it
  // through rotation and waiting for it to exist. A failure logs "An error occurred trying to tail
  // the file" and is returned. `sink` must outlive the tailer.
  [[nodiscard]] static core::Result<std::unique_ptr<Tailer>> New(const core::Context& ctx,
                                                                 std::shared_ptr<File> file, LineSink& sink,
                                                                 const TailerOptions& options);

  // Hands the lines to the queue until the context ends or the tail ends on its own (logging
  // "Tail of file stopped" when it ended with an error).
  void Tail();

 private:
  Tailer(const core::Context& ctx, std::shared_ptr<File> file, LineSink& sink,
         std::unique_ptr<tail::Tail> tail)
      : ctx_(ctx), file_(std::move(file)), sink_(sink), tail_(std::move(tail)) {}
  void waitAndLogError();
  bool hand(event::buffer::EventRun& run, std::vector<int64_t>& ends);

  const core::Context ctx_;
  const std::shared_ptr<File> file_;
  LineSink& sink_;
  const std::unique_ptr<tail::Tail> tail_;
  std::optional<platform::FileIdentity> identity_;  // of the file the tail has open
  // The accepted position before the last open notice, while no line followed it.
  std::optional<FilePosition> beforeOpen_;
};

}  // namespace ostrel::agent::logstail
