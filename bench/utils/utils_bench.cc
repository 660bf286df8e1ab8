// Byte cache against one mutex-guarded std::unordered_map (the reference), from two threads; and
// the log line encoder against the same line written with fmt (the reference).
//
//   build-release/bench/utils/utils_bench   (items_per_second = ops/s)

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/utils/bytecache/bytecache.h"
#include "core/json_string.h"
#include "core/log.h"
#include "core/timefmt.h"

namespace {

using ostrel::agent::utils::bytecache::Cache;
using ostrel::agent::utils::bytecache::Config;

constexpr int kKeys = 10000;
const std::string kValue(200, 'v');

const std::vector<std::string>& keys() {
  static const std::vector<std::string> k = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kKeys; ++i) out.push_back("C:\\Windows\\System32\\file" + std::to_string(i) + ".dll");
    return out;
  }();
  return k;
}

Cache& filledCache() {
  static std::unique_ptr<Cache> cache = [] {
    Config cfg;
    cfg.Shards = 32;
    cfg.MaxEntriesInWindow = 2000;
    cfg.MaxEntrySize = 1600;
    cfg.HardMaxCacheSize = 100;
    cfg.StatsEnabled = true;
    auto c =
        std::move(ostrel::agent::utils::bytecache::New(ostrel::core::Context::Background(), cfg).value());
    for (const auto& k : keys()) (void)c->Set(k, kValue);
    return c;
  }();
  return *cache;
}

struct MutexMap {
  std::mutex mu;
  std::unordered_map<std::string, std::string> map;
};

MutexMap& filledMap() {
  static MutexMap* m = [] {
    auto* mm = new MutexMap();
    for (const auto& k : keys()) mm->map.emplace(k, kValue);
    return mm;
  }();
  return *m;
}

void BM_ByteCacheGetHit(benchmark::State& state) {
  Cache& c = filledCache();
  const auto& k = keys();
  std::string out;
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.GetInto(k[i++ % k.size()], out));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ByteCacheGetHit)->Threads(2)->UseRealTime();

void BM_MutexMapGetHit(benchmark::State& state) {
  MutexMap& m = filledMap();
  const auto& k = keys();
  std::string out;
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    std::lock_guard lock(m.mu);
    auto it = m.map.find(k[i++ % k.size()]);
    out.assign(it->second);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexMapGetHit)->Threads(2)->UseRealTime();

void BM_ByteCacheSet(benchmark::State& state) {
  Cache& c = filledCache();
  const auto& k = keys();
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.Set(k[i++ % k.size()], kValue));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ByteCacheSet)->Threads(1)->Threads(2)->UseRealTime();

void BM_MutexMapSet(benchmark::State& state) {
  MutexMap& m = filledMap();
  const auto& k = keys();
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    std::lock_guard lock(m.mu);
    m.map.insert_or_assign(k[i++ % k.size()], kValue);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexMapSet)->Threads(1)->Threads(2)->UseRealTime();

class NullWriter : public ostrel::log::Writer {
 public:
  void Write(ostrel::log::Level, std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

void BM_LogLineEncoder(benchmark::State& state) {
  ostrel::log::SetOutputs({std::make_shared<NullWriter>()});
  ostrel::log::SetLevel(ostrel::log::Level::kInfo);
  const std::string path = "C:\\ProgramData\\Ostrel\\events\\1700000000000000000";
  for (auto _ : state) {
    ostrel::log::Info().Str("FilePath", path).Int("status_code", 200).Msg("Batch sent");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineEncoder);

// The same line with fmt: the same escaping of the text fields and the same time form.
void BM_LogLineFmtReference(benchmark::State& state) {
  const std::string path = "C:\\ProgramData\\Ostrel\\events\\1700000000000000000";
  NullWriter out;
  std::string buf;
  for (auto _ : state) {
    buf.clear();
    std::string escaped;
    ostrel::core::AppendJSONString(escaped, path, false);
    fmt::format_to(std::back_inserter(buf),
                   R"({{"level":"info","FilePath":{},"status_code":{},"time":"{}","message":"{}"}})"
                   "\n",
                   escaped, 200, ostrel::core::FormatLogTime(std::chrono::system_clock::now()), "Batch sent");
    out.Write(ostrel::log::Level::kInfo, buf);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineFmtReference);

}  // namespace

BENCHMARK_MAIN();
