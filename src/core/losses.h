#pragma once
// The process-wide count of what the agent has lost since it started, one counter per kind of
// loss. Producers add to them where the loss happens (and log it there); the statistics event
// reports them. Counters only grow.
//
// Thread-safety: Add and Count are safe from any thread, lock-free, and never block, so that a
// thread that must not wait (an ETW callback, a tail reader) may count.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/log.h"

namespace ostrel::core::losses {

enum class Loss : size_t {
  kBatchesDropped,      // batches the intake refused for good (a final answer)
  kSpoolFilesDeleted,   // spool files the quota cleaner deleted unsent
  kSpoolEventsDeleted,  // the events those files held
  kEventsLost,          // events lost to a serialisation failure or a recovered fault
  kLogLinesCut,         // tailed log lines cut at the line-length limit
  kLogBytesSkipped,     // tailed log bytes jumped over unread after a rate-limit cool-off
  kCount,
};

namespace detail {
inline std::array<std::atomic<uint64_t>, static_cast<size_t>(Loss::kCount)> counters{};
}  // namespace detail

inline void Add(Loss kind, uint64_t n = 1) {
  detail::counters[static_cast<size_t>(kind)].fetch_add(n, std::memory_order_relaxed);
}

inline uint64_t Count(Loss kind) {
  return detail::counters[static_cast<size_t>(kind)].load(std::memory_order_relaxed);
}

// Counts `n` events lost and logs `message` once at warning level with "events" (n) and
// "events_lost" (the total since start).
inline void EventsLost(uint64_t n, std::string_view message) {
  Add(Loss::kEventsLost, n);
  log::Warn().Uint("events", n).Uint("events_lost", Count(Loss::kEventsLost)).Msg(message);
}

}  // namespace ostrel::core::losses
