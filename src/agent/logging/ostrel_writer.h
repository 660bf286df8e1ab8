#pragma once
// OstrelWriter: the log output that turns each of the agent's own log lines of level info and
// above into an event record on the raw-event queue, so that the agent's log reaches the intake
// like any other event.
//
//   auto writer = logging::RegisterOstrelWriter(events);   // appended to the logger's outputs
//   ...
//   writer->Stop();   // before the queue is closed
//
// Thread-safety: Write/WriteLevel run on the logging thread and may block while the queue is full;
// Stop may be called from any thread and is seen by the next line. A line logged while a line is
// being turned into an event on the same thread (a log from inside the serialisation) is not
// queued, so the writer cannot recurse into itself.

#include <atomic>
#include <memory>
#include <string_view>

#include "agent/event/event_pool.h"
#include "agent/event/raw_event.h"
#include "core/channel.h"
#include "core/error.h"
#include "core/log.h"
#include "core/value.h"

namespace ostrel::agent::logging {

using RawEventChannel = core::Channel<event::RawEvent>;

struct WriteResult {
  size_t N = 0;
  core::Error Err;
};

class OstrelWriter : public log::Writer {
 public:
  explicit OstrelWriter(std::shared_ptr<RawEventChannel> events);

  // Decodes the line (a decoding failure is returned with 0 bytes), turns a JSON object into an
  // event and queues it unless stopped. A line that cannot be queued because the queue was closed
  // gives 0 bytes and "Impossible to push agent log to OSTREL".
  WriteResult Write(std::string_view line);
  // Levels info and above, and lines without a level, go to Write; trace and debug lines are
  // accepted (their full length reported) and dropped.
  WriteResult WriteLevel(log::Level level, std::string_view line);
  // Lines are no longer queued.
  void Stop();
  bool Stopped() const { return stopped_.load(); }

  // The logger's output interface.
  void Write(log::Level level, std::string_view line) override;

 private:
  std::shared_ptr<RawEventChannel> events_;
  std::atomic<bool> stopped_{false};
};

// Creates a writer on `events`, appends it to the output list and rebuilds the logger's output.
std::shared_ptr<OstrelWriter> RegisterOstrelWriter(std::shared_ptr<RawEventChannel> events);

// Fills a pooled record from the decoded fields of one log line (which are consumed):
// log.logger/event.provider "OSTREL-Endpoint", event.kind "event", event.category ["host"];
// message, level, time and error (when strings) to event.reason, log.level, @timestamp and
// error.message; caller to log.file.path, log.origin.file.line and log.origin.file.name; stack as
// JSON text to error.stack_trace; the remaining fields to action.properties.
event::Event logToECS(core::Value::Map fields);

}  // namespace ostrel::agent::logging
