#pragma once
// EndMap: the "@timestamp" of the latest event seen for each held aggregation key.
//
// Entries are addressed by the key's 64-bit FNV-1a hash, the repeat cache's own address: the cache
// cannot hold two keys of one hash at once, and keying this map the same way means that a key
// replaced in the cache without a removal callback leaves no entry behind. Values are overwritten
// in place, so updating a key that is already present allocates nothing.
//
// Thread-safety: every member is safe from any number of threads at once; the map is split into
// independently locked shards.

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ostrel::agent::collectors::aggregator {

class EndMap {
 public:
  // Inserts or replaces.
  void Set(uint64_t hash, std::string_view time) {
    Shard& s = shardFor(hash);
    std::lock_guard lock(s.mu);
    Time& t = s.times[hash];
    if (time.size() <= Time::kInline) {
      t.len = static_cast<uint8_t>(time.size());
      time.copy(t.text.data(), time.size());
      if (!s.longTimes.empty()) s.longTimes.erase(hash);
    } else {
      t.len = Time::kLong;
      s.longTimes[hash].assign(time);
    }
  }
  // Moves the entry's time into `out` and removes the entry; false when there is none.
  bool Take(uint64_t hash, std::string& out) {
    Shard& s = shardFor(hash);
    std::lock_guard lock(s.mu);
    auto it = s.times.find(hash);
    if (it == s.times.end()) return false;
    if (it->second.len == Time::kLong) {
      auto long_ = s.longTimes.find(hash);
      out = std::move(long_->second);
      s.longTimes.erase(long_);
    } else {
      out.assign(it->second.text.data(), it->second.len);
    }
    s.times.erase(it);
    return true;
  }
  void Erase(uint64_t hash) {
    Shard& s = shardFor(hash);
    std::lock_guard lock(s.mu);
    s.times.erase(hash);
    s.longTimes.erase(hash);
  }
  size_t Size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      n += s.times.size();
    }
    return n;
  }

 private:
  // Event times are at most 30 bytes long: they are kept inside the map's node, which spares a
  // repeat a second memory access and a held key a separate allocation. Longer texts (none of the
  // agent's own producers writes one) go to a side map.
  struct Time {
    static constexpr size_t kInline = 39;
    static constexpr uint8_t kLong = 0xff;
    uint8_t len = 0;
    std::array<char, kInline> text;
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<uint64_t, Time> times;             // guarded by mu
    std::unordered_map<uint64_t, std::string> longTimes;  // guarded by mu
  };
  // The cache picks its shard from the low bits; the high ones spread this map independently.
  Shard& shardFor(uint64_t hash) { return shards_[hash >> 59]; }

  std::array<Shard, 32> shards_;
};

}  // namespace ostrel::agent::collectors::aggregator
