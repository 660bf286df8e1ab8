#pragma once
// Aggregator: folds repeated events into one summary.
//
// The first event of a kind is serialised and delivered at once, and a copy of its JSON (with
// "event.start" set to its "@timestamp") is held in a size-bounded byte cache under the event's
// aggregation key. Later events with the same key are counted by the cache and discarded
// unserialised. When a held copy leaves the cache (after its 900-second life, for lack of room,
// or at the final flush) and at least one repeat was counted, one summary is delivered: the held
// JSON with "ostrel.repeat.count" (repeats after the first), "event.end" and "@timestamp" (the
// time of the latest repeat) edited into the text.
//
// Which events may be folded and what makes two of them the same kind is the collector's
// decision, given through EventAggregation.
//
// Thread-safety: Aggregate may be called from any number of threads at once. Monitor runs on one
// task. Removal callbacks run on the cache's clean-up thread, on the thread calling Aggregate
// (eviction for room) or on the Monitor task (flush); each delivery waits for room in the events
// channel, so a slow pipeline also slows these threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/event/event_pool.h"
#include "agent/event/raw_event.h"
#include "agent/event/record.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/timefmt.h"
#include "core/wait_group.h"

namespace ostrel::agent::collectors::aggregator {

// Implemented by the collector. Both receive the filled record before it is serialised, possibly
// from several threads at once.
class EventAggregation {
 public:
  virtual ~EventAggregation() = default;
  virtual bool CanBeAggregated(const event::ECSEvent& record) const = 0;
  // Equal for events that are to be folded together, different otherwise.
  virtual std::string AggregationKey(const event::ECSEvent& record) const = 0;
  // The same key written into `key`, replacing its content. Aggregate calls this one with a buffer
  // it reuses; overriding it spares the repeat path the allocation of a returned string.
  virtual void AggregationKeyInto(const event::ECSEvent& record, std::string& key) const {
    key = AggregationKey(record);
  }
};

using RawEventChannel = core::Channel<event::RawEvent>;

// Settings of the repeat cache.
inline constexpr size_t kCacheShards = 32;
inline constexpr std::chrono::seconds kLifeWindow{900};
inline constexpr core::Duration kCleanWindow = std::chrono::seconds(1);
inline constexpr size_t kMaxEntriesInWindow = 2000;
inline constexpr size_t kMaxEntrySize = 1600;
inline constexpr core::Duration kStatisticsPeriod = std::chrono::hours(1);

// The clocks and periods, replaceable so that tests drive expiry and statistics without waiting.
struct Options {
  // Whole seconds of the wall clock, counting the cache's life window; empty: the system clock.
  std::function<int64_t()> CacheClock{};
  // The current time, for a summary whose latest time is unknown; empty: the system clock.
  std::function<core::SystemTime()> Now{};
  // Period of the cache's clean-up pass.
  core::Duration CleanWindow = kCleanWindow;
  // Period of Monitor's "Aggregation statistics" line.
  core::Duration StatisticsPeriod = kStatisticsPeriod;
};

// What Monitor logs: entries held in all shards, and the shards' storage capacities in bytes.
struct CacheStatistics {
  uint64_t CachedItems = 0;
  uint64_t CacheSize = 0;
};

class Aggregator {
 public:
  // Creates the repeat cache bound to `ctx` (its clean-up stops when `ctx` ends), limited to
  // `hardMaxCacheSizeMB` megabytes of 1,048,576 bytes. When the cache cannot be created, logs
  // "impossible to instantiate the aggregator" at error level and returns an aggregator that
  // delivers every event individually. `aggregation` and `events` must not be null.
  static std::unique_ptr<Aggregator> New(core::Context ctx,
                                         std::shared_ptr<const EventAggregation> aggregation,
                                         std::shared_ptr<RawEventChannel> events, int64_t hardMaxCacheSizeMB,
                                         Options options = {});

  ~Aggregator();
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;

  // Called for every event in place of ToRawEvent; takes ownership of the record. Delivers it at
  // once (not foldable, no cache, or first of its kind) or counts it as a repeat and returns it to
  // the pool unserialised. Errors: serialisation of the record (the event is lost), editing or
  // storing the held copy (the event was delivered; its repeats will be delivered individually).
  [[nodiscard]] core::Error Aggregate(event::Event record);

  // The aggregator's task: logs "Aggregation statistics" every StatisticsPeriod until the context
  // ends, then summarises every held event that has repeats (flushCache) and marks itself done in
  // `wg`, which the caller has Add()ed. Returns only after the flush.
  void Monitor(std::shared_ptr<core::WaitGroup> wg);

  // False when the cache could not be created and every event passes through.
  bool HasCache() const;
  CacheStatistics Statistics() const;

 private:
  struct State;
  explicit Aggregator(std::unique_ptr<State> state);
  void flushCache();

  std::unique_ptr<State> state_;
};

}  // namespace ostrel::agent::collectors::aggregator
