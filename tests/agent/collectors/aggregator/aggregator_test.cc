#include "agent/collectors/aggregator/aggregator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/collectors/aggregator/end_map.h"
#include "agent/event/identity_fixture.h"
#include "agent/utils/bytecache/bytecache.h"
#include "core/log.h"
#include "json/decoder.h"
#include "support/eventually.h"

namespace ostrel::agent::collectors::aggregator {
namespace {

using namespace std::chrono_literals;
using event::RawEvent;
using ostrel::testing::Eventually;

// Folds by event.action; an event whose kind is "alert" is never folded.
class ByAction : public EventAggregation {
 public:
  bool CanBeAggregated(const event::ECSEvent& record) const override { return record.Event->Kind != "alert"; }
  std::string AggregationKey(const event::ECSEvent& record) const override { return record.Event->Action; }
};

// Names of the form "<prefix>N" whose keys fall in one shard of the repeat cache, so that the
// cache removes them in the order they were stored.
std::vector<std::string> SameShardKeys(const std::string& prefix, size_t n) {
  std::vector<std::string> keys;
  uint64_t shard = 0;
  for (int i = 0; keys.size() < n; ++i) {
    std::string k = prefix + std::to_string(i);
    const uint64_t s = utils::bytecache::FNV1a64(k) & (kCacheShards - 1);
    if (keys.empty()) shard = s;
    if (s == shard) keys.push_back(std::move(k));
  }
  return keys;
}

class AggregatorTest : public event::test::IdentityFixture {
 protected:
  void TearDown() override {
    cancel_();
    if (monitor_.joinable()) monitor_.join();
  }

  // An aggregator whose cache clock is clock_ and whose clean-up runs every millisecond.
  void Make(int64_t limitMB = 100, core::Duration statisticsPeriod = kStatisticsPeriod) {
    Options options;
    options.CacheClock = [this] { return clock_.load(); };
    options.Now = [] { return core::SystemTime(std::chrono::seconds(1700000000)); };
    options.CleanWindow = 1ms;
    options.StatisticsPeriod = statisticsPeriod;
    agg_ = Aggregator::New(ctx_, std::make_shared<ByAction>(), events_, limitMB, options);
  }

  void StartMonitor() {
    wg_->Add();
    monitor_ = std::jthread([this] { agg_->Monitor(wg_); });
  }
  // Ends the context and waits for the monitor's flush.
  void Stop() {
    cancel_();
    ASSERT_TRUE(wg_->WaitFor(20s));
  }

  static event::Event Record(const std::string& action, const std::string& time,
                             const std::string& kind = "") {
    event::Event ev = event::Pool().Take();
    ev->Event->Action = action;
    ev->Event->Kind = kind;
    ev->Event->Code = 4;
    ev->Timestamp = time;
    return ev;
  }
  static std::string Time(int second) { return "2024-03-05T08:09:" + std::to_string(10 + second) + "Z"; }

  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (auto raw = events_->TryRecv()) out.push_back(raw->Bytes());
    return out;
  }
  // The bytes of `count` events, waiting for them to arrive.
  std::vector<std::string> Take(size_t count) {
    std::vector<std::string> out;
    while (out.size() < count) {
      auto r = events_->RecvUntil(core::Clock::now() + 20s);
      if (!r.ok()) break;
      out.push_back(r.value->Bytes());
    }
    return out;
  }

  std::atomic<int64_t> clock_{1'000'000};
  std::shared_ptr<RawEventChannel> events_ = std::make_shared<RawEventChannel>(10000);
  core::Context ctx_;
  core::CancelFunc cancel_;
  std::shared_ptr<core::WaitGroup> wg_ = std::make_shared<core::WaitGroup>();
  std::unique_ptr<Aggregator> agg_;
  std::jthread monitor_;

 public:
  AggregatorTest() { std::tie(ctx_, cancel_) = core::WithCancel(core::Context::Background()); }
};

TEST(EndMapTest, KeepsTheLatestTimeOfAnyLength) {
  EndMap m;
  const std::string longTime = "2024-03-05T08:09:10.123456789Z and a producer's own free text";
  std::string out;
  m.Set(1, "2024-03-05T08:09:10Z");
  m.Set(1, longTime);  // replaced by a text too long to keep inline
  m.Set(2, longTime);
  m.Set(2, "2024-03-05T08:09:11.5Z");  // and back
  m.Set(3, "");
  EXPECT_EQ(m.Size(), 3u);
  ASSERT_TRUE(m.Take(1, out));
  EXPECT_EQ(out, longTime);
  ASSERT_TRUE(m.Take(2, out));
  EXPECT_EQ(out, "2024-03-05T08:09:11.5Z");
  ASSERT_TRUE(m.Take(3, out));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(m.Take(1, out));
  m.Set(4, longTime);
  m.Erase(4);
  m.Set(4, "t");
  ASSERT_TRUE(m.Take(4, out));
  EXPECT_EQ(out, "t");
  EXPECT_EQ(m.Size(), 0u);
}

TEST(EndMapTest, AgreesWithAPlainMapThroughGrowthShrinkingAndProbeChains) {
  EndMap m;
  std::map<uint64_t, std::string> model;
  std::mt19937_64 rng(7);
  std::string out;
  for (int round = 0; round < 20000; ++round) {
    // Few distinct low bits and shards: long probe chains, wrapping round the table's end.
    const uint64_t hash = (rng() % 3000) << 8 | 0xfe | (rng() % 2 == 0 ? 0 : uint64_t{1} << 63);
    const std::string time = std::to_string(round);
    switch (rng() % 3) {
      case 0:
        m.Set(hash, time);
        model[hash] = time;
        break;
      case 1: {
        const bool had = model.count(hash) > 0;
        ASSERT_EQ(m.Take(hash, out), had) << round;
        if (had) {
          EXPECT_EQ(out, model[hash]);
        }
        model.erase(hash);
        break;
      }
      default:
        m.Erase(hash);
        model.erase(hash);
    }
    ASSERT_EQ(m.Size(), model.size());
  }
  for (const auto& [hash, time] : model) {
    ASSERT_TRUE(m.Take(hash, out));
    EXPECT_EQ(out, time);
  }
  EXPECT_EQ(m.Size(), 0u);
}

TEST_F(AggregatorTest, FourRepeatsGiveOneDeliveryNowAndOneSummaryAfterTheLifeWindow) {
  Make();
  for (int i = 0; i <= 4; ++i) {
    ASSERT_FALSE(agg_->Aggregate(Record("open", Time(i))));
    clock_ += 10;
  }
  const std::string first =
      Expand(R"({"event":{"action":"open","code":4},$A,$H,"@timestamp":"2024-03-05T08:09:10Z"})");
  EXPECT_THAT(Drain(), ::testing::ElementsAre(first));
  EXPECT_EQ(agg_->Statistics().CachedItems, 1u);

  // Stored at 1,000,000: held through second 1,000,900, gone from 1,000,901 on.
  clock_ = 1'000'901;
  const std::string summary = Expand(
      R"({"event":{"action":"open","code":4,"start":"2024-03-05T08:09:10Z","end":"2024-03-05T08:09:14Z"},)"
      R"($A,$H,"@timestamp":"2024-03-05T08:09:14Z","ostrel":{"repeat":{"count":4}}})");
  EXPECT_THAT(Take(1), ::testing::ElementsAre(summary));
  EXPECT_TRUE(json::Valid(summary).Ok());
  EXPECT_EQ(agg_->Statistics().CachedItems, 0u);

  // The key starts a new cycle: its next event is a first occurrence again.
  ASSERT_FALSE(agg_->Aggregate(Record("open", Time(30))));
  EXPECT_EQ(Drain().size(), 1u);
}

TEST_F(AggregatorTest, SummaryMembersJoinTheEndOfTheirObjects) {
  struct Case {
    const char* name;
    std::function<void(event::ECSEvent&)> fill;
    std::string want;
  };
  const Case cases[] = {
      {"no event group, no ostrel group: both appended at the top level",
       [](event::ECSEvent& r) {
         r.Event->Action.clear();  // the key is then "", and the event group is empty
         r.Event->Code = 0;
         r.Tags = {"t"};
       },
       R"({$A,$H,"@timestamp":"2024-03-05T08:09:11Z","tags":["t"],)"
       R"("event":{"start":"2024-03-05T08:09:10Z","end":"2024-03-05T08:09:11Z"},"ostrel":{"repeat":{"count":1}}})"},
      {"an ostrel group gains repeat as its last member",
       [](event::ECSEvent& r) { r.Ostrel->Process->GUID = "g"; },
       R"({"event":{"action":"x","code":4,"start":"2024-03-05T08:09:10Z","end":"2024-03-05T08:09:11Z"},)"
       R"($A,$H,"ostrel":{"process":{"guid":"g"},"repeat":{"count":1}},"@timestamp":"2024-03-05T08:09:11Z"})"},
  };
  Make();
  StartMonitor();
  for (const auto& c : cases) {
    for (int i = 0; i < 2; ++i) {
      event::Event ev = Record("x", Time(i));
      c.fill(*ev);
      ASSERT_FALSE(agg_->Aggregate(std::move(ev))) << c.name;
    }
  }
  Stop();
  std::vector<std::string> got = Drain();
  ASSERT_EQ(got.size(), 4u);  // two first occurrences, two summaries
  std::vector<std::string> want;
  for (const auto& c : cases) want.push_back(Expand(c.want));
  EXPECT_THAT(std::vector<std::string>(got.begin() + 2, got.end()),
              ::testing::UnorderedElementsAreArray(want));
}

TEST_F(AggregatorTest, AnExpiredEntryWithoutRepeatsGivesNoSummary) {
  Make();
  // Same shard, stored in this order: the clean-up removes the first one before the second.
  const std::vector<std::string> keys = SameShardKeys("k", 2);
  ASSERT_FALSE(agg_->Aggregate(Record(keys[0], Time(0))));
  ASSERT_FALSE(agg_->Aggregate(Record(keys[1], Time(1))));
  ASSERT_FALSE(agg_->Aggregate(Record(keys[1], Time(2))));
  EXPECT_EQ(Drain().size(), 2u);
  clock_ += 1000;
  const std::vector<std::string> got = Take(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], ::testing::HasSubstr(R"("action":")" + keys[1] + R"(")"));
  EXPECT_THAT(got[0], ::testing::HasSubstr(R"("repeat":{"count":1})"));
  EXPECT_TRUE(Drain().empty());
}

TEST_F(AggregatorTest, FlushAtShutdownSummarisesOnlyHeldEventsWithRepeats) {
  Make();
  StartMonitor();
  ASSERT_FALSE(agg_->Aggregate(Record("once", Time(0))));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(agg_->Aggregate(Record("thrice", Time(i))));
  EXPECT_EQ(Drain().size(), 2u);

  Stop();  // no clock movement: only the flush can have produced what follows
  const std::vector<std::string> got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], ::testing::HasSubstr(R"("action":"thrice")"));
  EXPECT_THAT(got[0], ::testing::HasSubstr(R"("end":"2024-03-05T08:09:12Z"},)"));
  EXPECT_THAT(got[0], ::testing::HasSubstr(R"("repeat":{"count":2})"));

  // Once flushed, nothing is held any more: later events are delivered one by one.
  ASSERT_FALSE(agg_->Aggregate(Record("thrice", Time(5))));
  ASSERT_FALSE(agg_->Aggregate(Record("thrice", Time(6))));
  EXPECT_EQ(Drain().size(), 2u);
}

TEST_F(AggregatorTest, AnEventThatCannotBeAggregatedPassesEvenWhenItsKeyIsHeld) {
  Make();
  StartMonitor();
  ASSERT_FALSE(agg_->Aggregate(Record("k", Time(0))));
  ASSERT_FALSE(agg_->Aggregate(Record("k", Time(1), "alert")));
  ASSERT_FALSE(agg_->Aggregate(Record("k", Time(2), "alert")));
  ASSERT_FALSE(agg_->Aggregate(Record("k", Time(3))));
  const std::vector<std::string> now = Drain();
  ASSERT_EQ(now.size(), 3u);
  EXPECT_THAT(now[1], ::testing::HasSubstr(R"("kind":"alert")"));
  EXPECT_THAT(now[1], ::testing::Not(::testing::HasSubstr(R"("start")")));

  Stop();
  const std::vector<std::string> summary = Drain();
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_THAT(summary[0], ::testing::HasSubstr(R"("repeat":{"count":1})"));
  // The latest time of the key includes only folded events.
  EXPECT_THAT(summary[0], ::testing::HasSubstr(R"("@timestamp":"2024-03-05T08:09:13Z")"));
}

TEST_F(AggregatorTest, WithoutCacheEveryEventIsDeliveredAndNothingIsHeld) {
  log::CaptureForTest logs;
  Make(-1);  // a negative limit: the cache refuses to be created
  EXPECT_FALSE(agg_->HasCache());
  ASSERT_EQ(logs.WithMessage("impossible to instantiate the aggregator").size(), 1u);
  EXPECT_THAT(logs.WithMessage("impossible to instantiate the aggregator")[0],
              ::testing::HasSubstr(R"("level":"error","error":"hard size limit must not be negative")"));

  StartMonitor();
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(agg_->Aggregate(Record("k", Time(i))));
  const std::vector<std::string> got = Drain();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_THAT(got[4], ::testing::HasSubstr(R"("@timestamp":"2024-03-05T08:09:14Z")"));
  Stop();
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(agg_->Statistics().CachedItems, 0u);
}

TEST_F(AggregatorTest, EvictionForRoomSummarisesAtOnceAndOversizedEventsAreNotHeld) {
  Make(1);  // 1 MB over 32 shards: 32,768 bytes per shard
  const std::vector<std::string> keys = SameShardKeys("big", 2);
  auto big = [](const std::string& key, int second, size_t size) {
    event::Event ev = Record(key, Time(second));
    ev->Event->Reason = std::string(size, 'r');
    return ev;
  };
  ASSERT_FALSE(agg_->Aggregate(big(keys[0], 0, 20000)));
  ASSERT_FALSE(agg_->Aggregate(big(keys[0], 1, 20000)));
  EXPECT_EQ(Drain().size(), 1u);
  // No room for both: storing the second key evicts the first, whose summary comes at once on
  // this thread, after the second key's own delivery.
  ASSERT_FALSE(agg_->Aggregate(big(keys[1], 2, 20000)));
  const std::vector<std::string> got = Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_THAT(got[1], ::testing::HasSubstr(R"("action":")" + keys[0] + R"(")"));
  EXPECT_THAT(got[1], ::testing::HasSubstr(R"("repeat":{"count":1})"));
  EXPECT_EQ(agg_->Statistics().CachedItems, 1u);

  // Larger than a whole shard: delivered, but not held; its repeats are delivered one by one.
  const core::Error err = agg_->Aggregate(big("huge", 3, 40000));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "entry is bigger than max shard size");
  ASSERT_TRUE(agg_->Aggregate(big("huge", 4, 40000)));
  EXPECT_EQ(Drain().size(), 2u);
}

TEST_F(AggregatorTest, AnEventThatCannotBeSerialisedIsLostAndNothingIsHeld) {
  log::CaptureForTest logs;
  Make();
  event::Event bad = Record("k", Time(0));
  bad->Ostrel->Host->CPUUsage = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(agg_->Aggregate(std::move(bad)));
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(logs.WithMessage("Error while marshalling event").size(), 1u);
  // The key's next event is a first occurrence.
  ASSERT_FALSE(agg_->Aggregate(Record("k", Time(1))));
  EXPECT_EQ(Drain().size(), 1u);
}

TEST_F(AggregatorTest, MonitorLogsStatisticsEveryPeriodAndReturnsAfterTheFlush) {
  log::CaptureForTest logs;
  Make(100, 1ms);
  ASSERT_FALSE(agg_->Aggregate(Record("k", Time(0))));
  ASSERT_FALSE(agg_->Aggregate(Record("k", Time(1))));
  StartMonitor();
  // 2000 entries of 1600 bytes spread over 32 shards: 62 entries, 99,200 bytes each.
  ASSERT_TRUE(Eventually([&] {
    return logs.Contains(R"("level":"info","CachedItems":1,"CacheSize":3174400,)");
  })) << ::testing::PrintToString(logs.Lines());
  EXPECT_THAT(logs.WithMessage("Aggregation statistics"), ::testing::Not(::testing::IsEmpty()));
  Drain();
  Stop();
  monitor_.join();
  EXPECT_EQ(Drain().size(), 1u);
}

TEST_F(AggregatorTest, ConcurrentCallersLoseNoEvent) {
  Make();
  StartMonitor();
  constexpr int kThreads = 4, kPerThread = 2000, kKeys = 16;
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([this, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Expiry runs alongside: a clock jump now and then ends some cycles early.
          if (t == 0 && i % 20 == 19) clock_ += 1000;
          EXPECT_FALSE(agg_->Aggregate(Record("k" + std::to_string(i % kKeys), Time(t))));
        }
      });
    }
  }
  Stop();
  // Every event is either delivered on its own or counted in exactly one summary.
  int64_t accounted = 0;
  for (const std::string& raw : Drain()) {
    core::Value v;
    ASSERT_FALSE(json::Decode(raw, v)) << raw;
    ++accounted;
    const core::Value* ostrel = v.Find("ostrel");
    if (ostrel != nullptr) {
      const core::Value* count = ostrel->Find("repeat")->Find("count");
      accounted += count->AsInt() - 1;  // the summary repeats its first occurrence, already counted
      EXPECT_NE(v.Find("event")->Find("end"), nullptr);
    }
  }
  EXPECT_EQ(accounted, kThreads * kPerThread);
}

}  // namespace
}  // namespace ostrel::agent::collectors::aggregator
