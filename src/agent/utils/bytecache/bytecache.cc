#include "agent/utils/bytecache/bytecache.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "core/errorf.h"
#include "core/task.h"

namespace ostrel::agent::utils::bytecache {

// Entries live in a FIFO of slots (oldest at the front) addressed by sequence number; the index maps
// a key's hash to the sequence number of its live slot. Replacing a key appends a new slot and
// leaves a dead one behind (its bytes handed to the new slot), so a rewrite touches no neighbours;
// dead slots are dropped when they reach the front, or by a compaction once they outnumber the
// live ones.
struct Cache::Shard {
  struct Slot {
    uint64_t hash = 0;
    int64_t stamp = 0;
    uint64_t hits = 0;
    uint32_t keyLen = 0;
    bool live = false;
    std::string data;  // key then value
    std::string_view key() const { return std::string_view(data).substr(0, keyLen); }
    std::string_view value() const { return std::string_view(data).substr(keyLen); }
    size_t cost() const { return kEntryHeaderSize + data.size(); }
  };

  mutable std::mutex mu;
  std::deque<Slot> slots;
  uint64_t headSeq = 0;                          // sequence number of slots.front()
  std::unordered_map<uint64_t, uint64_t> index;  // hash -> sequence number of the live slot
  size_t used = 0;                               // bytes of the live entries
  size_t capacity = 0;                           // grown budget, never above limit
  size_t limit = 0;                              // 0: unbounded

  Slot& at(uint64_t seq) { return slots[seq - headSeq]; }
  size_t live = 0;  // live slots
  size_t liveCount() const { return live; }

  void dropDeadFront() {
    while (!slots.empty() && !slots.front().live) {
      slots.pop_front();
      ++headSeq;
    }
  }
  void kill(uint64_t seq) {
    Slot& s = at(seq);
    used -= s.cost();
    s.live = false;
    --live;
  }
  // Removes the oldest live entry (the front after dead slots are dropped).
  EntryInfo popOldest() {
    dropDeadFront();
    Slot& s = slots.front();
    EntryInfo info{std::string(s.key()), std::string(s.value()), s.stamp, s.hits};
    used -= s.cost();
    --live;
    index.erase(s.hash);
    slots.pop_front();
    ++headSeq;
    dropDeadFront();
    return info;
  }
  const Slot* oldestLive() {
    dropDeadFront();
    return slots.empty() ? nullptr : &slots.front();
  }
  // Rewrites the FIFO without dead slots once they outnumber the live ones.
  void compactIfSparse() {
    if (slots.size() < 64 || slots.size() - liveCount() <= liveCount()) return;
    std::deque<Slot> kept;
    for (auto& s : slots) {
      if (!s.live) continue;
      index[s.hash] = headSeq + kept.size();
      kept.push_back(std::move(s));
    }
    slots.swap(kept);
  }
};

uint64_t FNV1a64(std::string_view key) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

const core::Error& ErrEntryNotFound() {
  static const core::Error kErr = core::Error::New("Entry not found");
  return kErr;
}

std::function<void(std::string_view)> StdoutLogger() {
  return [](std::string_view message) {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    std::string line = fmt::format("{:%Y/%m/%d %H:%M:%S} {}\n", local, message);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
}

Cache::Cache(Config config) : config_(std::move(config)), shardMask_(config_.Shards - 1) {
  const size_t limit =
      static_cast<size_t>(config_.HardMaxCacheSize) * 1048576 / std::max<size_t>(config_.Shards, 1);
  const size_t perShard = std::max<size_t>(config_.MaxEntriesInWindow / config_.Shards, 10);
  size_t initial = perShard * config_.MaxEntrySize;
  if (limit > 0) initial = std::min(initial, limit);
  shards_.reserve(config_.Shards);
  for (size_t i = 0; i < config_.Shards; ++i) {
    auto s = std::make_unique<Shard>();
    s->limit = limit;
    s->capacity = initial;
    s->index.reserve(perShard);
    shards_.push_back(std::move(s));
  }
}

Cache::~Cache() { Close(); }

void Cache::Close() {
  std::lock_guard lock(closeMu_);
  if (stop_) stop_();
  if (cleaner_.joinable()) cleaner_.join();
}

core::Result<std::unique_ptr<Cache>> New(const core::Context& ctx, Config config) {
  if (!ctx.Valid()) return core::Error::New("context must be provided");
  if (config.Shards == 0 || (config.Shards & (config.Shards - 1)) != 0) {
    return core::Error::New("Shards number must be power of two");
  }
  if (config.HardMaxCacheSize < 0) return core::Error::New("hard size limit must not be negative");
  if (config.LifeWindow <= std::chrono::seconds::zero())
    return core::Error::New("life window must be positive");
  std::unique_ptr<Cache> cache(new Cache(std::move(config)));
  if (cache->config_.CleanWindow > core::Duration::zero()) {
    auto [child, cancel] = core::WithCancel(ctx);
    cache->stop_ = cancel;
    Cache* c = cache.get();
    cache->cleaner_ = std::jthread([c, child = child, period = c->config_.CleanWindow] {
      while (!child.WaitFor(period)) c->CleanUp();
    });
  }
  return cache;
}

Cache::Shard& Cache::shardFor(uint64_t hash) const { return *shards_[hash & shardMask_]; }

int64_t Cache::now() const {
  if (config_.Clock) return config_.Clock();
  // Whole seconds are all that is kept, and time() is far cheaper than a full clock read.
  return static_cast<int64_t>(std::time(nullptr));
}

void Cache::diagnose(std::string_view message) const {
  if (config_.Logger) config_.Logger(message);
}

void Cache::runCallbacks(std::vector<EntryInfo>& removed, bool guard) {
  if (!config_.OnRemove) return;
  for (const auto& e : removed) {
    if (!guard) {
      config_.OnRemove(e.Key, e.Value, e.Hits);
      continue;
    }
    // The clean-up thread belongs to the cache: a failing callback must not end the process.
    try {
      config_.OnRemove(e.Key, e.Value, e.Hits);
    } catch (...) {
      diagnose(fmt::format("removal callback failed for key {}: {}", core::Quote(e.Key),
                           core::DescribeException(std::current_exception())));
    }
  }
}

bool Cache::GetInto(std::string_view key, std::string& out) { return lookup(key, &out); }

bool Cache::Hit(std::string_view key) { return lookup(key, nullptr); }

bool Cache::lookup(std::string_view key, std::string* out) {
  const uint64_t hash = FNV1a64(key);
  Shard& s = shardFor(hash);
  std::unique_lock lock(s.mu);
  auto it = s.index.find(hash);
  if (it == s.index.end()) {
    lock.unlock();
    misses_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  Shard::Slot& e = s.at(it->second);
  if (e.key() != key) {
    std::string held(e.key());
    lock.unlock();
    collisions_.fetch_add(1, std::memory_order_relaxed);
    misses_.fetch_add(1, std::memory_order_relaxed);
    diagnose(fmt::format("Collision detected. Both {} and {} have the same hash {:x}", core::Quote(key),
                         core::Quote(held), hash));
    return false;
  }
  if (out != nullptr) out->assign(e.value());
  if (config_.StatsEnabled) ++e.hits;
  lock.unlock();
  hits_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

core::Result<std::string> Cache::Get(std::string_view key) {
  std::string out;
  if (!GetInto(key, out)) return ErrEntryNotFound();
  return out;
}

core::Error Cache::Set(std::string_view key, std::string_view value) {
  core::Result<bool> stored = store(key, value, false);
  return stored.ok() ? core::Error() : stored.error();
}

core::Result<bool> Cache::Add(std::string_view key, std::string_view value) {
  return store(key, value, true);
}

core::Result<bool> Cache::store(std::string_view key, std::string_view value, bool keepHeld) {
  const uint64_t hash = FNV1a64(key);
  Shard& s = shardFor(hash);
  const size_t cost = kEntryHeaderSize + key.size() + value.size();
  if (s.limit > 0 && cost > s.limit) return core::Error::New("entry is bigger than max shard size");
  std::vector<EntryInfo> evicted;
  {
    std::lock_guard lock(s.mu);
    // A replaced entry dies in place and hands its buffer to the new slot; its index entry is
    // reused.
    std::string buffer;
    auto slot = s.index.find(hash);
    if (slot != s.index.end()) {
      Shard::Slot& old = s.at(slot->second);
      if (keepHeld && old.key() == key) return false;
      s.kill(slot->second);
      buffer = std::move(old.data);
    }
    if (s.used + cost > s.capacity) {
      const size_t grown = std::max(s.capacity * 2, s.used + cost);
      s.capacity = s.limit > 0 ? std::min(grown, s.limit) : grown;
    }
    while (s.used + cost > s.capacity && s.liveCount() > 0) evicted.push_back(s.popOldest());
    s.dropDeadFront();
    buffer.assign(key);
    buffer.append(value);
    s.slots.push_back(
        Shard::Slot{hash, now(), 0, static_cast<uint32_t>(key.size()), true, std::move(buffer)});
    ++s.live;
    const uint64_t seq = s.headSeq + s.slots.size() - 1;
    if (slot != s.index.end()) {
      slot->second = seq;
    } else {
      s.index.emplace(hash, seq);
    }
    s.used += cost;
    s.compactIfSparse();
  }
  runCallbacks(evicted, false);
  return true;
}

core::Error Cache::Delete(std::string_view key) {
  const uint64_t hash = FNV1a64(key);
  Shard& s = shardFor(hash);
  {
    std::lock_guard lock(s.mu);
    auto it = s.index.find(hash);
    if (it != s.index.end() && s.at(it->second).key() == key) {
      Shard::Slot& e = s.at(it->second);
      s.kill(it->second);
      std::string().swap(e.data);
      s.index.erase(it);
      s.dropDeadFront();
      s.compactIfSparse();
      delHits_.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
  }
  delMisses_.fetch_add(1, std::memory_order_relaxed);
  return ErrEntryNotFound();
}

void Cache::CleanUp() {
  const int64_t life = config_.LifeWindow.count();
  for (auto& sp : shards_) {
    Shard& s = *sp;
    std::vector<EntryInfo> expired;
    {
      std::lock_guard lock(s.mu);
      const int64_t t = now();
      for (const Shard::Slot* o = s.oldestLive(); o != nullptr && t - o->stamp > life; o = s.oldestLive()) {
        expired.push_back(s.popOldest());
      }
    }
    runCallbacks(expired, true);
  }
}

void Cache::ForEach(const std::function<void(const EntryInfo&)>& fn) const {
  for (const auto& sp : shards_) {
    std::vector<EntryInfo> snapshot;
    {
      std::lock_guard lock(sp->mu);
      snapshot.reserve(sp->liveCount());
      for (const auto& e : sp->slots) {
        if (e.live)
          snapshot.push_back(EntryInfo{std::string(e.key()), std::string(e.value()), e.stamp, e.hits});
      }
    }
    for (const auto& e : snapshot) fn(e);
  }
}

uint64_t Cache::Hits(std::string_view key) const {
  const uint64_t hash = FNV1a64(key);
  Shard& s = shardFor(hash);
  std::lock_guard lock(s.mu);
  auto it = s.index.find(hash);
  if (it == s.index.end()) return 0;
  const Shard::Slot& e = s.at(it->second);
  return e.key() == key ? e.hits : 0;
}

std::vector<ShardInfo> Cache::ShardStats() const {
  std::vector<ShardInfo> out;
  out.reserve(shards_.size());
  for (const auto& sp : shards_) {
    std::lock_guard lock(sp->mu);
    out.push_back(ShardInfo{sp->liveCount(), sp->capacity});
  }
  return out;
}

size_t Cache::Len() const {
  size_t n = 0;
  for (const auto& s : ShardStats()) n += s.Len;
  return n;
}

size_t Cache::Capacity() const {
  size_t n = 0;
  for (const auto& s : ShardStats()) n += s.Capacity;
  return n;
}

Stats Cache::GetStats() const {
  return Stats{hits_.load(), misses_.load(), delHits_.load(), delMisses_.load(), collisions_.load()};
}

}  // namespace ostrel::agent::utils::bytecache
