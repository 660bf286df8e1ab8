#pragma once
// A concurrent map from text keys to byte values, split into shards and bounded in bytes.
//
// A key's shard and its slot follow from its 64-bit FNV-1a hash; the stored key is compared on
// lookup, so two keys with the same hash are never confused, but they cannot be held at once
// (storing one replaces the other without a removal callback). Each shard keeps its entries in
// insertion order: eviction for room and expiry both take the oldest first. Replacing a key moves
// it to the newest end with a fresh time stamp; lookups do not extend an entry's life.
//
// Expiry: every clean-up pass removes, per shard, the oldest entries while the current time in
// whole seconds is more than LifeWindow past the second at which the entry was stored. Removal
// callbacks (expiry and eviction only; never Delete or replacement) run without any shard lock
// held, on the thread that caused them: the clean-up thread, or the thread calling Set.
//
// Thread-safety: every member is safe from any number of threads at once. Values handed out are
// copies. The clean-up thread stops when the creator's context ends or the cache is destroyed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"

namespace ostrel::agent::utils::bytecache {

// Bytes a stored entry costs beyond its key and value (time stamp, hash, key length).
inline constexpr size_t kEntryHeaderSize = 18;

uint64_t FNV1a64(std::string_view key);

// Returned by Get and Delete for an absent key.
const core::Error& ErrEntryNotFound();

struct Config {
  // A power of two.
  size_t Shards = 1024;
  // Entries older than this are removed at the next clean-up pass.
  std::chrono::seconds LifeWindow{std::chrono::minutes(10)};
  // Period of the clean-up pass; zero runs none (CleanUp() may still be called).
  core::Duration CleanWindow{0};
  // Initial sizing, spread over the shards.
  size_t MaxEntriesInWindow = 1000 * 10 * 60;
  size_t MaxEntrySize = 500;
  // Megabytes of 1,048,576 bytes, split evenly over the shards; 0 means no bound.
  int64_t HardMaxCacheSize = 0;
  // When on, each successful Get adds 1 to the key's hit count.
  bool StatsEnabled = false;
  // Called with (key, value, hit count) when an entry expires or is evicted for room.
  std::function<void(std::string_view key, std::string_view value, uint64_t hits)> OnRemove;
  // The cache's own diagnostics (hash collisions, failing callbacks); none when empty.
  std::function<void(std::string_view message)> Logger;
  // Whole seconds of the current time; the system clock when empty. Injected by tests.
  std::function<int64_t()> Clock;
};

// Diagnostics written to standard output, each line prefixed with the local date and time.
std::function<void(std::string_view)> StdoutLogger();

struct Stats {
  int64_t Hits = 0;
  int64_t Misses = 0;
  int64_t DelHits = 0;
  int64_t DelMisses = 0;
  int64_t Collisions = 0;
};

struct ShardInfo {
  size_t Len = 0;       // entries held
  size_t Capacity = 0;  // bytes of storage the shard has grown to (at most its share of the limit)
};

struct EntryInfo {
  std::string Key;
  std::string Value;
  int64_t Timestamp = 0;  // whole seconds at which it was stored
  uint64_t Hits = 0;
};

class Cache {
 public:
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The value, or ErrEntryNotFound().
  [[nodiscard]] core::Result<std::string> Get(std::string_view key);
  // Copies the value into `out` (reusing its storage); false when absent.
  bool GetInto(std::string_view key, std::string& out);
  // Whether the key is held, counted as a lookup like Get (hit statistics included) but without
  // copying the value: the repeat check of a hot path.
  bool Hit(std::string_view key);
  // Stores a copy. Fails with "entry is bigger than max shard size" when the entry cannot fit in a
  // whole shard.
  [[nodiscard]] core::Error Set(std::string_view key, std::string_view value);
  // Like Set, but leaves an entry of the same key (and its hit count) in place: false when the key
  // was already held. Callers racing to store the first value of a key keep the first one stored.
  [[nodiscard]] core::Result<bool> Add(std::string_view key, std::string_view value);
  // Removes the entry without calling OnRemove; ErrEntryNotFound() when absent.
  [[nodiscard]] core::Error Delete(std::string_view key);

  // One expiry pass over every shard (the clean-up thread runs this every CleanWindow).
  void CleanUp();
  // Stops the clean-up thread and waits until it has finished (a pass in progress, callbacks
  // included, completes first). The destructor does this too.
  void Close();

  // Calls fn for every entry, shard by shard, on a snapshot taken under each shard's lock; fn runs
  // without locks, so it may use the cache.
  void ForEach(const std::function<void(const EntryInfo&)>& fn) const;
  // The key's hit count (0 when absent).
  uint64_t Hits(std::string_view key) const;

  std::vector<ShardInfo> ShardStats() const;
  size_t Len() const;
  size_t Capacity() const;
  Stats GetStats() const;

 private:
  friend core::Result<std::unique_ptr<Cache>> New(const core::Context& ctx, Config config);
  struct Shard;
  explicit Cache(Config config);
  Shard& shardFor(uint64_t hash) const;
  bool lookup(std::string_view key, std::string* out);
  core::Result<bool> store(std::string_view key, std::string_view value, bool keepHeld);
  int64_t now() const;
  void runCallbacks(std::vector<EntryInfo>& removed, bool guard);
  void diagnose(std::string_view message) const;

  Config config_;
  uint64_t shardMask_;
  std::vector<std::unique_ptr<Shard>> shards_;
  mutable std::atomic<int64_t> hits_{0}, misses_{0}, delHits_{0}, delMisses_{0}, collisions_{0};
  std::mutex closeMu_;  // serialises Close
  core::CancelFunc stop_;
  std::jthread cleaner_;
};

// Validates the settings and starts the clean-up thread (when CleanWindow > 0), bound to `ctx`.
// Errors: "context must be provided", "Shards number must be power of two", "hard size limit
// must not be negative", "life window must be positive".
[[nodiscard]] core::Result<std::unique_ptr<Cache>> New(const core::Context& ctx, Config config);

}  // namespace ostrel::agent::utils::bytecache
