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
#include <vector>

namespace ostrel::agent::collectors::aggregator {

class EndMap {
 public:
  // Inserts or replaces.
  void Set(uint64_t hash, std::string_view time) {
    Shard& s = shardFor(hash);
    std::lock_guard lock(s.mu);
    Entry& e = s.slotFor(hash);
    if (e.len == Entry::kEmpty) {
      e.hash = hash;
      ++s.size;
    }
    if (time.size() <= Entry::kInline) {
      e.len = static_cast<uint8_t>(time.size());
      time.copy(e.text.data(), time.size());
      if (!s.longTimes.empty()) s.longTimes.erase(hash);
    } else {
      e.len = Entry::kLong;
      s.longTimes[hash].assign(time);
    }
    s.growIfFull();
  }
  // Moves the entry's time into `out` and removes the entry; false when there is none.
  bool Take(uint64_t hash, std::string& out) {
    Shard& s = shardFor(hash);
    std::lock_guard lock(s.mu);
    if (s.entries.empty()) return false;
    Entry& e = s.slotFor(hash);
    if (e.len == Entry::kEmpty) return false;
    if (e.len == Entry::kLong) {
      auto it = s.longTimes.find(hash);
      out = std::move(it->second);
      s.longTimes.erase(it);
    } else {
      out.assign(e.text.data(), e.len);
    }
    s.remove(e);
    return true;
  }
  void Erase(uint64_t hash) {
    Shard& s = shardFor(hash);
    std::lock_guard lock(s.mu);
    if (s.entries.empty()) return;
    Entry& e = s.slotFor(hash);
    if (e.len == Entry::kEmpty) return;
    if (e.len == Entry::kLong) s.longTimes.erase(hash);
    s.remove(e);
  }
  size_t Size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      n += s.size;
    }
    return n;
  }

 private:
  // One open-addressed table per shard: a repeat touches one slot, which holds the hash and the
  // time itself (event times are at most 30 bytes long). Longer texts, which none of the agent's
  // own producers writes, go to a side map.
  struct Entry {
    static constexpr size_t kInline = 31;
    static constexpr uint8_t kLong = 0xff;
    static constexpr uint8_t kEmpty = 0xfe;
    uint64_t hash = 0;
    uint8_t len = kEmpty;
    std::array<char, kInline> text{};
  };
  struct Shard {
    mutable std::mutex mu;
    std::vector<Entry> entries;                           // guarded by mu; a power of two, or empty
    size_t size = 0;                                      // guarded by mu
    std::unordered_map<uint64_t, std::string> longTimes;  // guarded by mu

    // The slot holding `hash`, or the empty slot where it belongs (linear probing).
    Entry& slotFor(uint64_t hash) {
      if (entries.empty()) entries.resize(kMinSlots);
      const size_t mask = entries.size() - 1;
      for (size_t i = hash & mask;; i = (i + 1) & mask) {
        Entry& e = entries[i];
        if (e.len == Entry::kEmpty || e.hash == hash) return e;
      }
    }
    // Backward-shift deletion: the entries after the hole that probed past it move up, so that no
    // tombstone is ever needed.
    void remove(Entry& removed) {
      const size_t mask = entries.size() - 1;
      size_t hole = static_cast<size_t>(&removed - entries.data());
      for (size_t i = (hole + 1) & mask; entries[i].len != Entry::kEmpty; i = (i + 1) & mask) {
        const size_t home = entries[i].hash & mask;
        // Moves up when its home is not within (hole, i], cyclically.
        if (((i - home) & mask) >= ((i - hole) & mask)) {
          entries[hole] = entries[i];
          hole = i;
        }
      }
      entries[hole] = Entry{};
      --size;
      if (entries.size() > kMinSlots && size * 8 < entries.size()) rehash(entries.size() / 2);
    }
    void growIfFull() {
      if (size * 4 > entries.size() * 3) rehash(entries.size() * 2);
    }
    void rehash(size_t slots) {
      std::vector<Entry> old(slots);
      old.swap(entries);
      for (const Entry& e : old) {
        if (e.len != Entry::kEmpty) slotFor(e.hash) = e;
      }
    }
  };
  static constexpr size_t kMinSlots = 16;

  // The cache picks its shard from the low bits; the high ones spread this map independently.
  Shard& shardFor(uint64_t hash) { return shards_[hash >> 59]; }

  std::array<Shard, 32> shards_;
};

}  // namespace ostrel::agent::collectors::aggregator
