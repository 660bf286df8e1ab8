#include "agent/utils/bytecache/bytecache.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include "core/errorf.h"
#include "core/task.h"
#include "platform/local_time.h"

namespace ostrel::agent::utils::bytecache {

namespace {

// Maps a key's hash to the sequence number of its live slot: an open-addressed table, so that a
// lookup touches one table entry rather than a bucket and then a node. The shard's entries share
// the hash's low bits (they choose the shard), so the home position is taken from all its bits.
class HashIndex {
 public:
  // The sequence number stored for `hash`, or null. Valid until the next set or erase.
  const uint64_t* find(uint64_t hash) const {
    if (entries_.empty()) return nullptr;
    for (size_t i = home(hash);; i = next(i)) {
      const Entry& e = entries_[i];
      if (e.seq == kEmpty) return nullptr;
      if (e.hash == hash) return &e.seq;
    }
  }
  void set(uint64_t hash, uint64_t seq) {
    if ((size_ + 1) * 4 > entries_.size() * 3) rehash(std::max<size_t>(entries_.size() * 2, kMinSlots));
    for (size_t i = home(hash);; i = next(i)) {
      Entry& e = entries_[i];
      if (e.seq == kEmpty) {
        e.hash = hash;
        ++size_;
      } else if (e.hash != hash) {
        continue;
      }
      e.seq = seq;
      return;
    }
  }
  void erase(uint64_t hash) {
    if (entries_.empty()) return;
    size_t hole = home(hash);
    for (;; hole = next(hole)) {
      if (entries_[hole].seq == kEmpty) return;
      if (entries_[hole].hash == hash) break;
    }
    // Backward-shift deletion: later entries of the probe run move up into the hole when their
    // home is not between the hole and themselves, so no tombstone is ever left.
    const size_t mask = entries_.size() - 1;
    for (size_t i = next(hole); entries_[i].seq != kEmpty; i = next(i)) {
      if (((i - home(entries_[i].hash)) & mask) >= ((i - hole) & mask)) {
        entries_[hole] = entries_[i];
        hole = i;
      }
    }
    entries_[hole] = Entry{};
    --size_;
    if (entries_.size() > kMinSlots && size_ * 8 < entries_.size()) rehash(entries_.size() / 2);
  }
  void reserve(size_t n) {
    size_t slots = kMinSlots;
    while (slots * 3 < n * 4) slots *= 2;
    if (slots > entries_.size()) rehash(slots);
  }

 private:
  // Sequence numbers count stored entries from 0 and never reach the marker of an empty entry.
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  struct Entry {
    uint64_t hash = 0;
    uint64_t seq = kEmpty;
  };
  static constexpr size_t kMinSlots = 16;

  size_t home(uint64_t hash) const { return (hash * 0x9E3779B97F4A7C15ULL) >> shift_; }
  size_t next(size_t i) const { return (i + 1) & (entries_.size() - 1); }
  void rehash(size_t slots) {
    std::vector<Entry> old(slots);
    old.swap(entries_);
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(slots));
    size_ = 0;
    for (const Entry& e : old) {
      if (e.seq != kEmpty) set(e.hash, e.seq);
    }
  }

  std::vector<Entry> entries_;
  size_t size_ = 0;
  unsigned shift_ = 64;
};

}  // namespace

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
  uint64_t headSeq = 0;  // sequence number of slots.front()
  HashIndex index;       // hash -> sequence number of the live slot
  size_t used = 0;       // bytes of the live entries
  size_t capacity = 0;   // grown budget, never above limit
  size_t limit = 0;      // 0: unbounded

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
      index.set(s.hash, headSeq + kept.size());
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
    const std::tm local = platform::LocalTime(t);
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
  const uint64_t* seq = s.index.find(hash);
  if (seq == nullptr) {
    lock.unlock();
    misses_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  Shard::Slot& e = s.at(*seq);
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
    if (const uint64_t* held = s.index.find(hash)) {
      Shard::Slot& old = s.at(*held);
      if (keepHeld && old.key() == key) return false;
      s.kill(*held);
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
    // Evictions above may have moved index entries: the new one is set by its hash, not through
    // the lookup made before them.
    s.index.set(hash, s.headSeq + s.slots.size() - 1);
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
    const uint64_t* seq = s.index.find(hash);
    if (seq != nullptr && s.at(*seq).key() == key) {
      Shard::Slot& e = s.at(*seq);
      s.kill(*seq);
      std::string().swap(e.data);
      s.index.erase(hash);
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
  const uint64_t* seq = s.index.find(hash);
  if (seq == nullptr) return 0;
  const Shard::Slot& e = s.at(*seq);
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
