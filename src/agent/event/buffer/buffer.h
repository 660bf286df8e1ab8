#pragma once
// The batch buffer: cuts the stream of raw events into batches by count (MaxNumEvents) and by time
// (FlushInterval) and hands each batch to the router on an unbuffered queue, waiting until it is
// taken. Closing the input queue flushes what is pending ("ManualFlush") and closes the output.
// The input is either a queue of single events or a queue of runs of events; a run is cut into
// batches exactly as the same events arriving one by one would be.
//
// Thread-safety: Consume() is the buffer's task body and runs on one thread; the pending list is
// touched by that task alone, under a lock that guards it against outside readers.

#include <memory>
#include <shared_mutex>
#include <vector>

#include "agent/event/buffer/batch.h"
#include "core/result.h"
#include "core/ticker.h"

namespace ostrel::agent::event::buffer {

inline constexpr int kDefaultMaxNumEvents = 250;
inline constexpr core::Duration kDefaultFlushInterval = std::chrono::seconds(5);
// Shorter intervals (a bare number in the configuration counts nanoseconds) are raised to this:
// below it the buffer would do nothing but wake up.
inline constexpr core::Duration kMinFlushInterval = std::chrono::milliseconds(1);

struct Config {
  std::shared_ptr<EventChannel> Events{};        // input; producers write, the owner closes it
  std::shared_ptr<EventRunChannel> EventRuns{};  // input instead of Events, for producers of runs
  std::shared_ptr<BatchChannel> Batches{};       // output to the router (unbuffered)
  int MaxNumEvents = 0;                          // 0: 250
  core::Duration FlushInterval{};                // 0: 5 seconds; at least kMinFlushInterval
};

class Buffer {
 public:
  // Runs until the input queue is closed and drained, the last batch handed on and Batches closed.
  void Consume();

  const Config& GetConfig() const { return config_; }

 private:
  friend core::Result<std::unique_ptr<Buffer>> NewBuffer(Config config);
  explicit Buffer(Config config);

  // Moves the events into the pending list, flushing at each count boundary.
  void addRun(EventRun& events);
  template <class T>
  void consumeFrom(core::Channel<T>& input);
  void flush(std::string_view reason);
  void reset(bool restartTicker);
  void close();
  void onTick();

  const Config config_;
  core::Ticker ticker_;
  std::shared_mutex mu_;
  std::vector<RawEvent> pending_;   // guarded by mu_; room for MaxNumEvents
  std::vector<RawEvent> received_;  // the buffer task's last take from Events
  uint64_t taken_ = 0;              // guarded by mu_; events moved into pending_ so far
};

// Fails with "Events channel must be provided" when neither input is given, "only one of Events and
// EventRuns may be provided" when both are, then "a batches channel must be provided".
[[nodiscard]] core::Result<std::unique_ptr<Buffer>> NewBuffer(Config config);

}  // namespace ostrel::agent::event::buffer
