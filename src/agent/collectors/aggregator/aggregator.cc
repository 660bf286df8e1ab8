#include "agent/collectors/aggregator/aggregator.h"

#include <atomic>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "agent/collectors/aggregator/end_map.h"
#include "agent/utils/bytecache/bytecache.h"
#include "core/json_string.h"
#include "core/log.h"
#include "core/ticker.h"
#include "json/path_edit.h"

namespace ostrel::agent::collectors::aggregator {

namespace bytecache = utils::bytecache;

struct Aggregator::State {
  core::Context ctx;
  std::shared_ptr<const EventAggregation> metadata;
  std::shared_ptr<RawEventChannel> eventsChan;
  Options options;
  EndMap endMap;
  // Set when the final flush begins: from then on nothing is held, since nothing would summarise
  // it.
  std::atomic<bool> flushing{false};
  // Declared last so that it goes first: its clean-up thread calls onRemove, which uses the rest.
  std::unique_ptr<bytecache::Cache> cache;

  core::Error deliver(event::RawEvent raw) {
    // Waits for room whatever the context: the final flush runs after the context has ended, and
    // the pipeline keeps draining until every collector is done.
    if (eventsChan->Send(std::move(raw)) == core::SendStatus::kClosed) {
      return core::Error::New("events channel is closed");
    }
    return {};
  }

  core::Error deliver(event::Event record) {
    core::Result<event::RawEvent> raw = record.ToRawEvent();
    if (!raw.ok()) return raw.error();
    return deliver(std::move(*raw));
  }

  std::string now() const {
    return core::FormatEventTime(options.Now ? options.Now() : std::chrono::system_clock::now());
  }

  void onRemove(std::string_view key, std::string_view value, uint64_t hits) {
    std::string end;
    if (!endMap.Take(bytecache::FNV1a64(key), end)) end = now();
    if (hits == 0) return;  // the first occurrence was delivered and nothing followed it

    std::string doc(value);
    if (core::Error err = json::SetRaw(doc, "ostrel.repeat.count", std::to_string(hits))) {
      log::Error().Err(err).Msg("impossible to set event count");
      return;
    }
    std::string endJSON;
    core::AppendJSONString(endJSON, end, false);
    if (core::Error err = json::SetRaw(doc, "event.end", endJSON)) {
      log::Error().Err(err).Msg("impossible to set event end");
      return;
    }
    if (core::Error err = json::SetRaw(doc, "@timestamp", endJSON)) {
      log::Error().Err(err).Msg("impossible to set event timestamp");
      return;
    }
    (void)deliver(event::RawEvent(std::move(doc)));
  }
};

std::unique_ptr<Aggregator> Aggregator::New(core::Context ctx,
                                            std::shared_ptr<const EventAggregation> aggregation,
                                            std::shared_ptr<RawEventChannel> events,
                                            int64_t hardMaxCacheSizeMB, Options options) {
  if (!aggregation || !events)
    throw std::invalid_argument("aggregator needs an aggregation and an events channel");
  auto state = std::make_unique<State>();
  state->ctx = ctx;
  state->metadata = std::move(aggregation);
  state->eventsChan = std::move(events);
  state->options = std::move(options);

  bytecache::Config config;
  config.Shards = kCacheShards;
  config.LifeWindow = kLifeWindow;
  config.CleanWindow = state->options.CleanWindow;
  config.MaxEntriesInWindow = kMaxEntriesInWindow;
  config.MaxEntrySize = kMaxEntrySize;
  config.HardMaxCacheSize = hardMaxCacheSizeMB;
  config.StatsEnabled = true;
  config.OnRemove = [s = state.get()](std::string_view key, std::string_view value, uint64_t hits) {
    s->onRemove(key, value, hits);
  };
  config.Logger = [](std::string_view message) { log::Debug().Str("component", "aggregator").Msg(message); };
  config.Clock = state->options.CacheClock;
  core::Result<std::unique_ptr<bytecache::Cache>> cache = bytecache::New(ctx, std::move(config));
  if (cache.ok()) {
    state->cache = std::move(*cache);
  } else {
    log::Error().Err(cache.error()).Msg("impossible to instantiate the aggregator");
  }
  return std::unique_ptr<Aggregator>(new Aggregator(std::move(state)));
}

Aggregator::Aggregator(std::unique_ptr<State> state) : state_(std::move(state)) {}

Aggregator::~Aggregator() = default;

bool Aggregator::HasCache() const { return state_->cache != nullptr; }

core::Error Aggregator::Aggregate(event::Event record) {
  State& s = *state_;
  if (!s.cache || s.flushing.load(std::memory_order_acquire) || !s.metadata->CanBeAggregated(*record)) {
    return s.deliver(std::move(record));
  }
  // Reused per thread: a repeat then costs no allocation for its key.
  thread_local std::string key;
  s.metadata->AggregationKeyInto(*record, key);
  const uint64_t hash = bytecache::FNV1a64(key);
  s.endMap.Set(hash, record->Timestamp);
  if (s.cache->Hit(key)) {
    record.Reset();
    return {};
  }

  // First occurrence: delivered as it is; what is held carries its time as the summary's start.
  std::string start;
  core::AppendJSONString(start, record->Timestamp, false);
  core::Result<event::RawEvent> raw = record.ToRawEvent();
  if (!raw.ok()) {
    s.endMap.Erase(hash);
    return raw.error();
  }
  std::string held = raw->Bytes();
  const core::Error delivered = s.deliver(std::move(*raw));
  core::Error err = json::SetRaw(held, "event.start", start);
  if (!err) {
    // A concurrent first occurrence of the key may have been stored meanwhile: it stays held with
    // the repeats it has counted, and this one counts as delivered on its own.
    core::Result<bool> stored = s.cache->Add(key, held);
    if (!stored.ok()) err = stored.error();
  }
  if (err) {
    // Nothing is held, so nothing will take the latest time out again.
    s.endMap.Erase(hash);
    return err;
  }
  return delivered;
}

void Aggregator::flushCache() {
  State& s = *state_;
  s.flushing.store(true, std::memory_order_release);
  if (!s.cache) return;
  // An expiry pass still running could summarise an entry that the walk below also sees.
  s.cache->Close();
  s.cache->ForEach([&s](const bytecache::EntryInfo& e) { s.onRemove(e.Key, e.Value, e.Hits); });
}

CacheStatistics Aggregator::Statistics() const {
  CacheStatistics st;
  if (!state_->cache) return st;
  for (const bytecache::ShardInfo& shard : state_->cache->ShardStats()) {
    st.CachedItems += shard.Len;
    st.CacheSize += shard.Capacity;
  }
  return st;
}

void Aggregator::Monitor(std::shared_ptr<core::WaitGroup> wg) {
  struct MarkDone {
    std::shared_ptr<core::WaitGroup> wg;
    ~MarkDone() {
      if (wg) wg->Done();
    }
  } done{std::move(wg)};

  core::Ticker ticker(state_->options.StatisticsPeriod);
  while (ticker.Wait(state_->ctx)) {
    const CacheStatistics st = Statistics();
    log::Info()
        .Uint("CachedItems", st.CachedItems)
        .Uint("CacheSize", st.CacheSize)
        .Msg("Aggregation statistics");
  }
  flushCache();
}

}  // namespace ostrel::agent::collectors::aggregator
