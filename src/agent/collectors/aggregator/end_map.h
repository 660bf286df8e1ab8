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
    s.times[hash].assign(time);
  }
  // Moves the entry's time into `out` and removes the entry; false when there is none.
  bool Take(uint64_t hash, std::string& out) {
    Shard& s = shardFor(hash);
    std::lock_guard lock(s.mu);
    auto it = s.times.find(hash);
    if (it == s.times.end()) return false;
    out = std::move(it->second);
    s.times.erase(it);
    return true;
  }
  void Erase(uint64_t hash) {
    Shard& s = shardFor(hash);
    std::lock_guard lock(s.mu);
    s.times.erase(hash);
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
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<uint64_t, std::string> times;  // guarded by mu
  };
  // The cache picks its shard from the low bits; the high ones spread this map independently.
  Shard& shardFor(uint64_t hash) { return shards_[hash >> 59]; }

  std::array<Shard, 32> shards_;
};

}  // namespace ostrel::agent::collectors::aggregator
