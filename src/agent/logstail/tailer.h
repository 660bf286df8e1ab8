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

#include "agent/event/buffer/batch.h"
#include "agent/logstail/file.h"
#include "core/context.h"
#include "core/result.h"
#include "tail/tail.h"

namespace ostrel::agent::logstail {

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
  // the file" and is returned.
  [[nodiscard]] static core::Result<std::unique_ptr<Tailer>> New(
      const core::Context& ctx, std::shared_ptr<File> file,
      std::shared_ptr<event::buffer::EventRunChannel> events, const TailerOptions& options);

  // Hands the lines to the queue until the context ends or the tail ends on its own (logging
  // "Tail of file stopped" when it ended with an error).
  void Tail();

 private:
  Tailer(const core::Context& ctx, std::shared_ptr<File> file,
         std::shared_ptr<event::buffer::EventRunChannel> events, std::unique_ptr<tail::Tail> tail)
      : ctx_(ctx), file_(std::move(file)), events_(std::move(events)), tail_(std::move(tail)) {}
  void waitAndLogError();

  const core::Context ctx_;
  const std::shared_ptr<File> file_;
  const std::shared_ptr<event::buffer::EventRunChannel> events_;
  const std::unique_ptr<tail::Tail> tail_;
};

}  // namespace ostrel::agent::logstail
