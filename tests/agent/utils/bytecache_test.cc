#include "agent/utils/bytecache/bytecache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::agent::utils::bytecache {
namespace {

struct Removed {
  std::mutex mu;
  std::vector<std::tuple<std::string, std::string, uint64_t>> calls;
  void add(std::string_view k, std::string_view v, uint64_t h) {
    std::lock_guard lock(mu);
    calls.emplace_back(std::string(k), std::string(v), h);
  }
};

TEST(ByteCacheTest, FNV1aKnownVectors) {
  EXPECT_EQ(FNV1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(FNV1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(FNV1a64("foobar"), 0x85944171f73967e8ULL);
}

TEST(ByteCacheTest, NewValidatesSettings) {
  struct Case {
    core::Context ctx;
    size_t shards;
    int64_t hardMax;
    std::chrono::seconds life;
    std::string want;
  } cases[] = {
      {core::Context(), 2, 0, std::chrono::seconds(1), "context must be provided"},
      {core::Context::Background(), 3, 0, std::chrono::seconds(1), "Shards number must be power of two"},
      {core::Context::Background(), 0, 0, std::chrono::seconds(1), "Shards number must be power of two"},
      {core::Context::Background(), 2, -1, std::chrono::seconds(1), "hard size limit must not be negative"},
      {core::Context::Background(), 2, 0, std::chrono::seconds(0), "life window must be positive"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Shards = c.shards;
    cfg.HardMaxCacheSize = c.hardMax;
    cfg.LifeWindow = c.life;
    auto r = New(c.ctx, cfg);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(ByteCacheTest, SetGetDeleteReplaceAndHits) {
  Config cfg;
  cfg.Shards = 4;
  cfg.StatsEnabled = true;
  auto cache = std::move(New(core::Context::Background(), cfg).value());
  ASSERT_FALSE(cache->Set("k", "v1"));
  ASSERT_FALSE(cache->Set("k", "v2"));  // replaced, not duplicated
  EXPECT_EQ(cache->Len(), 1u);
  EXPECT_EQ(cache->Get("k").value(), "v2");
  EXPECT_EQ(cache->Get("k").value(), "v2");
  EXPECT_EQ(cache->Hits("k"), 2u);
  EXPECT_TRUE(cache->Hit("k"));  // counted like a Get, without the copy
  EXPECT_EQ(cache->Hits("k"), 3u);
  EXPECT_FALSE(cache->Hit("other"));
  // Add keeps what is held, with its hits; stores an absent key.
  EXPECT_FALSE(cache->Add("k", "v3").value());
  EXPECT_EQ(cache->Hits("k"), 3u);
  EXPECT_TRUE(cache->Add("k2", "w").value());
  EXPECT_EQ(cache->Get("k2").value(), "w");
  EXPECT_EQ(cache->Len(), 2u);
  EXPECT_FALSE(cache->Delete("k2"));
  auto miss = cache->Get("other");
  ASSERT_FALSE(miss.ok());
  EXPECT_TRUE(core::Is(miss.error(), ErrEntryNotFound()));
  EXPECT_FALSE(cache->Delete("k"));
  EXPECT_TRUE(core::Is(cache->Delete("k"), ErrEntryNotFound()));
  EXPECT_FALSE(cache->Get("k").ok());
  Stats st = cache->GetStats();
  EXPECT_EQ(st.Hits, 4);
  EXPECT_EQ(st.Misses, 3);
  EXPECT_EQ(st.DelHits, 2);
  EXPECT_EQ(st.DelMisses, 1);

  // Without statistics no per-key hit is counted.
  cfg.StatsEnabled = false;
  auto plain = std::move(New(core::Context::Background(), cfg).value());
  ASSERT_FALSE(plain->Set("k", "v"));
  ASSERT_TRUE(plain->Get("k").ok());
  EXPECT_EQ(plain->Hits("k"), 0u);
}

TEST(ByteCacheTest, ExpiryIsOldestFirstAfterLifeWindowAndLookupsDoNotExtendIt) {
  std::atomic<int64_t> clock{1000};
  Removed removed;
  Config cfg;
  cfg.Shards = 1;
  cfg.LifeWindow = std::chrono::seconds(900);
  cfg.StatsEnabled = true;
  cfg.Clock = [&] { return clock.load(); };
  cfg.OnRemove = [&](std::string_view k, std::string_view v, uint64_t h) { removed.add(k, v, h); };
  auto cache = std::move(New(core::Context::Background(), cfg).value());
  ASSERT_FALSE(cache->Set("a", "1"));
  clock = 1001;
  ASSERT_FALSE(cache->Set("b", "2"));
  ASSERT_TRUE(cache->Get("a").ok());
  ASSERT_TRUE(cache->Get("a").ok());

  clock = 1900;  // exactly 900 s after "a": kept
  cache->CleanUp();
  EXPECT_TRUE(removed.calls.empty());
  clock = 1901;  // more than 900 s after "a", exactly 900 after "b"
  cache->CleanUp();
  ASSERT_EQ(removed.calls.size(), 1u);
  EXPECT_EQ(removed.calls[0], std::make_tuple(std::string("a"), std::string("1"), uint64_t{2}));
  EXPECT_TRUE(cache->Get("b").ok());
  clock = 1902;
  cache->CleanUp();
  ASSERT_EQ(removed.calls.size(), 2u);
  EXPECT_EQ(std::get<0>(removed.calls[1]), "b");
  EXPECT_EQ(cache->Len(), 0u);
}

TEST(ByteCacheTest, FullShardEvictsOldestThroughCallbackAndRefusesOversizedEntries) {
  Removed removed;
  Config cfg;
  cfg.Shards = 1;
  cfg.HardMaxCacheSize = 1;  // one shard of 1 MiB
  cfg.MaxEntriesInWindow = 1;
  cfg.MaxEntrySize = 10;
  cfg.OnRemove = [&](std::string_view k, std::string_view v, uint64_t h) { removed.add(k, v, h); };
  auto cache = std::move(New(core::Context::Background(), cfg).value());
  const std::string big(400 * 1024, 'x');
  ASSERT_FALSE(cache->Set("first", big));
  ASSERT_FALSE(cache->Set("second", big));
  EXPECT_TRUE(removed.calls.empty());
  ASSERT_FALSE(cache->Set("third", big));  // needs room: "first" goes
  ASSERT_EQ(removed.calls.size(), 1u);
  EXPECT_EQ(std::get<0>(removed.calls[0]), "first");
  EXPECT_EQ(std::get<1>(removed.calls[0]).size(), big.size());
  EXPECT_FALSE(cache->Get("first").ok());
  EXPECT_TRUE(cache->Get("second").ok());
  EXPECT_EQ(cache->ShardStats().at(0).Capacity, 1048576u);
  EXPECT_EQ(cache->ShardStats().at(0).Len, 2u);

  auto err = cache->Set("huge", std::string(1048576, 'y'));
  EXPECT_EQ(err.Message(), "entry is bigger than max shard size");
  EXPECT_EQ(cache->Len(), 2u);  // nothing evicted for an entry that can never fit
}

// Rewriting one key many times (the process tracker's pattern) keeps every other key, the order of
// eviction by age of the last write, and a bounded shard.
TEST(ByteCacheTest, RewritesKeepEvictionOrderByLastWrite) {
  Removed removed;
  Config cfg;
  cfg.Shards = 1;
  cfg.HardMaxCacheSize = 1;
  cfg.OnRemove = [&](std::string_view k, std::string_view v, uint64_t h) { removed.add(k, v, h); };
  auto cache = std::move(New(core::Context::Background(), cfg).value());
  const std::string value(150 * 1024, 'v');
  for (std::string k : {"a", "b", "c", "d", "e"}) ASSERT_FALSE(cache->Set(k, value));
  for (int i = 0; i < 500; ++i) ASSERT_FALSE(cache->Set("b", value + std::to_string(i)));
  EXPECT_EQ(cache->Len(), 5u);
  EXPECT_EQ(cache->Get("b").value(), value + "499");
  for (std::string k : {"f", "g", "h"}) ASSERT_FALSE(cache->Set(k, value));
  std::vector<std::string> order;
  for (const auto& c : removed.calls) order.push_back(std::get<0>(c));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
  for (std::string k : {"b", "d", "e", "f", "g", "h"}) EXPECT_TRUE(cache->Get(k).ok()) << k;
  EXPECT_FALSE(cache->Delete("d"));
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(cache->Set("x" + std::to_string(i), "small"));
    ASSERT_FALSE(cache->Delete("x" + std::to_string(i)));
  }
  EXPECT_EQ(cache->Len(), 5u);
  for (std::string k : {"b", "e", "f", "g", "h"}) EXPECT_TRUE(cache->Get(k).ok()) << k;
}

TEST(ByteCacheTest, ForEachReportsHitCountsAndMayReenterTheCache) {
  Config cfg;
  cfg.Shards = 2;
  cfg.StatsEnabled = true;
  auto cache = std::move(New(core::Context::Background(), cfg).value());
  for (std::string k : {"x", "y", "z"}) ASSERT_FALSE(cache->Set(k, "v" + k));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cache->Get("y").ok());
  std::map<std::string, uint64_t> seen;
  cache->ForEach([&](const EntryInfo& e) {
    seen[e.Key] = e.Hits;
    EXPECT_EQ(e.Value, "v" + e.Key);
    EXPECT_TRUE(cache->Get(e.Key).ok());  // no lock is held during the walk
  });
  EXPECT_EQ(seen, (std::map<std::string, uint64_t>{{"x", 0}, {"y", 3}, {"z", 0}}));
  EXPECT_EQ(cache->Len(), 3u);
  size_t total = 0;
  for (const auto& s : cache->ShardStats()) total += s.Len;
  EXPECT_EQ(total, 3u);
}

// Every stored entry is accounted for exactly once: still held, or handed to the callback by
// eviction (writers) or expiry (the clean-up thread), while readers and a clock run alongside.
TEST(ByteCacheTest, AgreesWithAPlainMapThroughSetsReplacementsDeletesAndEvictions) {
  // One small bounded shard: the index grows, shrinks, and loses entries to eviction and compaction.
  std::map<std::string, std::string> model;
  Config cfg;
  cfg.Shards = 1;
  cfg.HardMaxCacheSize = 1;
  cfg.MaxEntriesInWindow = 10;
  cfg.MaxEntrySize = 100;
  cfg.OnRemove = [&model](std::string_view key, std::string_view, uint64_t) {
    model.erase(std::string(key));
  };
  auto cache = std::move(New(core::Context::Background(), cfg).value());
  std::mt19937 rng(3);
  std::string out;
  for (int round = 0; round < 30000; ++round) {
    const std::string key = "key-" + std::to_string(rng() % 4000);
    switch (rng() % 4) {
      case 0:
      case 1: {
        const std::string value(rng() % 600, static_cast<char>('a' + round % 26));
        model[key] = value;  // set before the call: an eviction inside it may be this key's own
        ASSERT_FALSE(cache->Set(key, value));
        break;
      }
      case 2:
        EXPECT_EQ(cache->Delete(key).Ok(), model.erase(key) == 1) << round;
        break;
      default:
        ASSERT_EQ(cache->GetInto(key, out), model.count(key) == 1) << round;
        if (model.count(key) == 1) {
          EXPECT_EQ(out, model[key]);
        }
    }
    ASSERT_EQ(cache->Len(), model.size()) << round;
  }
}

TEST(ByteCacheConcurrencyTest, EveryEntryIsHeldOrRemovedExactlyOnce) {
  std::atomic<int64_t> clock{0};
  std::atomic<int> callbacks{0};
  std::mutex seenMu;
  std::map<std::string, int> seen;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  Config cfg;
  cfg.Shards = 4;
  cfg.HardMaxCacheSize = 1;
  cfg.LifeWindow = std::chrono::seconds(5);
  cfg.CleanWindow = std::chrono::microseconds(200);
  cfg.StatsEnabled = true;
  cfg.Clock = [&] { return clock.load(); };
  cfg.OnRemove = [&](std::string_view k, std::string_view, uint64_t) {
    callbacks.fetch_add(1);
    std::lock_guard lock(seenMu);
    ++seen[std::string(k)];
  };
  auto cache = std::move(New(ctx, cfg).value());
  constexpr int kWriters = 4, kPerWriter = 1500;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const std::string value(700, static_cast<char>('a' + w));
      for (int i = 0; i < kPerWriter; ++i) {
        ASSERT_FALSE(cache->Set(std::to_string(w) + "-" + std::to_string(i), value));
        if (i % 100 == 0) clock.fetch_add(1);
      }
    });
  }
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::string out;
    while (!done.load()) {
      for (int i = 0; i < 50; ++i) {
        if (cache->GetInto("1-" + std::to_string(i), out)) {
          EXPECT_EQ(out.size(), 700u);
        }
      }
      (void)cache->ShardStats();
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  cancel();
  cache->Close();  // a pass in progress finishes its callbacks before the count is read
  cache->CleanUp();
  EXPECT_EQ(static_cast<size_t>(callbacks.load()) + cache->Len(), size_t{kWriters * kPerWriter});
  std::lock_guard lock(seenMu);
  for (const auto& [k, n] : seen) EXPECT_EQ(n, 1) << k;
  for (const auto& s : cache->ShardStats()) EXPECT_LE(s.Capacity, 1048576u / 4);
}

TEST(ByteCacheConcurrencyTest, CleanUpThreadExpiresEntriesAndStopsWithTheContext) {
  std::atomic<int64_t> clock{0};
  std::promise<std::string> expired;
  std::atomic<bool> once{false};
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  Config cfg;
  cfg.Shards = 2;
  cfg.LifeWindow = std::chrono::seconds(120);
  cfg.CleanWindow = std::chrono::milliseconds(1);
  cfg.Clock = [&] { return clock.load(); };
  cfg.OnRemove = [&](std::string_view k, std::string_view, uint64_t) {
    if (!once.exchange(true)) expired.set_value(std::string(k));
  };
  auto cache = std::move(New(ctx, cfg).value());
  ASSERT_FALSE(cache->Set("volume", "C:"));
  clock = 121;
  auto f = expired.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(f.get(), "volume");
  cancel();
  // After the context ended no pass runs any more; CleanUp stays callable directly.
  ASSERT_FALSE(cache->Set("later", "x"));
  clock = 1000;
  cache.reset();  // joins the stopped thread
}

}  // namespace
}  // namespace ostrel::agent::utils::bytecache
