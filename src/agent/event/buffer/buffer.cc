#include "agent/event/buffer/buffer.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <type_traits>

#include "core/log.h"
#include "core/losses.h"
#include "core/task.h"

namespace ostrel::agent::event::buffer {

core::Result<std::unique_ptr<Buffer>> NewBuffer(Config config) {
  if (!config.Events && !config.EventRuns) return core::Error::New("Events channel must be provided");
  if (config.Events && config.EventRuns) {
    return core::Error::New("only one of Events and EventRuns may be provided");
  }
  if (!config.Batches) return core::Error::New("a batches channel must be provided");
  if (config.MaxNumEvents <= 0) config.MaxNumEvents = kDefaultMaxNumEvents;
  if (config.FlushInterval <= core::Duration::zero()) config.FlushInterval = kDefaultFlushInterval;
  if (config.FlushInterval < kMinFlushInterval) config.FlushInterval = kMinFlushInterval;
  return std::unique_ptr<Buffer>(new Buffer(std::move(config)));
}

Buffer::Buffer(Config config) : config_(std::move(config)), ticker_(config_.FlushInterval) {
  pending_.reserve(static_cast<size_t>(config_.MaxNumEvents));
}

void Buffer::Consume() {
  ticker_.Reset();
  if (config_.EventRuns) {
    consumeFrom(*config_.EventRuns);
  } else {
    consumeFrom(*config_.Events);
  }
  close();
}

template <class T>
void Buffer::consumeFrom(core::Channel<T>& input) {
  for (;;) {
    // A due tick goes first, so that a queue that never runs dry cannot hold back the interval;
    // the queue is still read after every tick, so that ticks that are always due cannot keep it
    // (and its closing) from being seen.
    if (ticker_.Due()) onTick();
    if constexpr (std::is_same_v<T, EventRun>) {
      auto received = input.RecvUntil(ticker_.Next());
      if (received.ok()) {
        addRun(*received.value);
      } else if (received.status == core::RecvStatus::kClosed) {
        return;
      }
    } else {
      // Events are taken as many at a time as the batch has room for: a producer blocked on the
      // full queue is then woken once per take instead of once per event. Never more than the
      // batch's room, so the buffer holds no more than a batch beyond the queue.
      received_.clear();
      const auto max = static_cast<size_t>(config_.MaxNumEvents);
      size_t room = 0;
      {
        std::shared_lock lock(mu_);
        room = max - std::min(max, pending_.size());
      }
      const core::RecvStatus status = input.RecvMany(received_, room, ticker_.Next());
      if (status == core::RecvStatus::kClosed) return;
      addRun(received_);
    }
  }
}

void Buffer::onTick() {
  ticker_.Advance();
  log::Debug().Msg("Interval reached");
  flush(kMaxIntervalReached);
  reset(false);
}

void Buffer::addRun(EventRun& events) {
  size_t next = 0;
  try {
    const size_t max = static_cast<size_t>(config_.MaxNumEvents);
    while (next < events.size()) {
      size_t length = 0;
      {
        std::unique_lock lock(mu_);
        while (next < events.size() && pending_.size() < max) {
          pending_.push_back(std::move(events[next++]));
          ++taken_;
        }
        length = pending_.size();
      }
      if (length >= max) {
        flush(kMaxEventsReached);
        reset(true);
      }
    }
  } catch (...) {
    log::Error()
        .Str("error", core::DescribeException(std::current_exception()))
        .Msg("Recovered from panic while adding event to buffer");
    // The events of the run not yet taken in are lost with it.
    if (next < events.size())
      core::losses::EventsLost(events.size() - next, "Lost events to a recovered fault");
  }
}

void Buffer::flush(std::string_view reason) {
  BatchRef batch;
  {
    // The list itself is handed over, not a copy; a fresh one takes its place at once so the
    // lock is not held while the router is awaited.
    std::unique_lock lock(mu_);
    if (pending_.empty()) {
      lock.unlock();
      log::Debug().Msg("No event to flush");
      return;
    }
    const uint64_t count = pending_.size();
    batch = std::make_shared<Batch>(Batch{Reason(reason), std::move(pending_), taken_ - count, taken_});
    pending_ = std::vector<RawEvent>();
    pending_.reserve(static_cast<size_t>(config_.MaxNumEvents));
  }
  log::Debug().Str("reason", reason).Msg("Flushing buffer");
  // Waits until the router takes the batch. Only this buffer closes the queue, and only after its
  // last send, so the send cannot find it closed.
  config_.Batches->Send(std::move(batch));
}

void Buffer::reset(bool restartTicker) {
  {
    std::unique_lock lock(mu_);
    if (pending_.capacity() < static_cast<size_t>(config_.MaxNumEvents)) {
      pending_.reserve(static_cast<size_t>(config_.MaxNumEvents));
    }
  }
  if (restartTicker) ticker_.Reset();
}

void Buffer::close() {
  log::Info().Msg("Exiting Buffer");
  flush(kManualFlush);
  reset(false);
  config_.Batches->Close();
}

}  // namespace ostrel::agent::event::buffer
