// Lines per second from a log file through the log watcher (tail, per-key queue, batch buffer,
// router, forwarder) to an intake, against two references over the same file in the same run:
// `cat file > /dev/null` and a bare read-and-split loop. Two intakes: a sender that only counts
// (the agent's own cost), and an in-process development server (HTTP on loopback, the real shipper,
// every accepted event written to /dev/null).
//
// The file (lines of 200 bytes, newline included) is generated once in a temporary directory; its
// size in MiB comes from OSTREL_LOGSTAIL_BENCH_MB (default 80; 1024 for the closing figure). The
// page cache holds it after the first pass, so every side measures CPU work.
//
//   OSTREL_LOGSTAIL_BENCH_MB=1024 logstail_bench --benchmark_counters_tabular=true
// Ratios: items_per_second of BM_Watcher* / items_per_second of BM_BareReadAndSplit and of BM_Cat.
// allocs_per_line counts every heap allocation of the process during the run, per line (with the
// development server, its own parsing included); spooled_share is the share of batches the router
// wrote to spool files because the forwarder was busy at that instant.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/event/shipper/shipper.h"
#include "agent/logstail/watcher.h"
#include "common/alloc_counter.h"
#include "common/read_and_split.h"
#include "core/log.h"
#include "devserver/event_sink.h"
#include "devserver/intake.h"
#include "devserver/server.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel;

constexpr size_t kLineSize = 200;  // bytes, newline included
constexpr int kBatch = 250;        // the agent's default batch size

int64_t fileMiB() {
  const char* v = std::getenv("OSTREL_LOGSTAIL_BENCH_MB");
  const long mb = v ? std::atol(v) : 0;
  return mb > 0 ? mb : 80;
}

class BenchFile {
 public:
  BenchFile() {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-logstail-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    path_ = (dir_ / "app.log").string();
    // A multiple of the batch size: every batch leaves full, none waits for the flush interval.
    lines_ = fileMiB() * 1024 * 1024 / static_cast<int64_t>(kLineSize) / kBatch * kBatch;
    std::ofstream out(path_, std::ios::binary);
    std::string block;
    std::string line;
    for (int64_t i = 0; i < lines_; ++i) {
      line = "2026-12-15T04:00:00.000Z INFO request served id=" + std::to_string(i) + " path=/api/v1/items ";
      line.resize(kLineSize - 1, 'x');
      line.push_back('\n');
      block += line;
      if (block.size() >= (1u << 20)) {
        out << block;
        block.clear();
      }
    }
    out << block;
    if (!out.flush()) std::abort();
  }
  ~BenchFile() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& Path() const { return path_; }
  const fs::path& Dir() const { return dir_; }
  int64_t Lines() const { return lines_; }

 private:
  fs::path dir_;
  std::string path_;
  int64_t lines_ = 0;
};

const BenchFile& benchFile() {
  static const BenchFile kFile;
  return kFile;
}

class CountingSender final : public agent::event::shipper::Sender {
 public:
  agent::event::shipper::Acknowledgment Send(const std::vector<agent::event::RawEvent>& events) override {
    size_t bytes = 0;
    for (const auto& e : events) bytes += e.size();
    benchmark::DoNotOptimize(bytes);
    {
      std::lock_guard lock(mu_);
      count_ += static_cast<int64_t>(events.size());
    }
    cv_.notify_all();
    return {};
  }
  void WaitFor(int64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

// The development server on a free loopback port, its intake showing every event on /dev/null.
// `noDelay`: its sockets send at once (TCP_NODELAY). The server writes an answer in two pieces
// (headers, then body); without it the second waits for the client's delayed acknowledgement, about
// 40 ms on Linux, which then bounds a single sender to some 25 requests a second.
class DevIntake {
 public:
  explicit DevIntake(bool noDelay) {
    server_.Http().set_tcp_nodelay(noDelay);
    auto sink = devserver::EventSink::OpenFile("/dev/null");
    if (!sink.ok()) std::abort();
    sink_ = std::move(*sink);
    intake_ = std::make_unique<devserver::Intake>(devserver::IntakeOptions{}, *sink_);
    intake_->Register(server_.Http());
    auto port = server_.Bind(0);
    if (!port.ok()) std::abort();
    url_ = "http://127.0.0.1:" + std::to_string(*port) + std::string(devserver::kBatchPath);
    serving_ = std::jthread([this] { server_.Run(); });
  }
  ~DevIntake() {
    server_.Stop();
    serving_.join();
  }
  const std::string& URL() const { return url_; }
  // Waits, polling, until `n` events in all were accepted.
  void WaitFor(int64_t n) const {
    while (intake_->AcceptedEvents() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  devserver::Server server_;
  std::unique_ptr<devserver::EventSink> sink_;
  std::unique_ptr<devserver::Intake> intake_;
  std::string url_;
  std::jthread serving_;
};

// Counts the batches the router wrote to spool files because the forwarder was busy at that instant
// (debug lines; a few per batch of 250 lines, a small cost).
class SpoolCounter final : public log::Writer {
 public:
  void Write(log::Level, std::string_view line) override {
    if (line.find("Forwarder is not available, saving batch to file") != std::string_view::npos) ++spooled_;
    if (line.find("New batch to route") != std::string_view::npos) ++routed_;
  }
  int64_t Spooled() const { return spooled_.load(); }
  int64_t Routed() const { return routed_.load(); }

 private:
  std::atomic<int64_t> spooled_{0};
  std::atomic<int64_t> routed_{0};
};

enum class Target { kCounting, kDevserver };

void runWatcher(benchmark::State& state, Target target) {
  const BenchFile& file = benchFile();
  auto spools = std::make_shared<SpoolCounter>();
  const auto previousOutputs = log::Outputs();
  log::SetOutputs({spools});
  log::SetLevel(log::Level::kDebug);
  std::unique_ptr<DevIntake> dev;
  if (target == Target::kDevserver) dev = std::make_unique<DevIntake>(state.range(1) != 0);
  int64_t lines = 0;
  int64_t delivered = 0;
  uint64_t allocations = 0;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path work = file.Dir() / ("run-" + std::to_string(run++));
    fs::create_directories(work);
    auto sender = std::make_shared<CountingSender>();
    agent::event::pipeline::Config pc;
    pc.FilePath = (work / "events").string();
    pc.MaxNumEvents = kBatch;
    if (dev) {
      pc.IntakeBatchURL = dev->URL();
    } else {
      pc.NewSender = [sender](
                         const core::Context&, const std::string&,
                         const std::string&) -> core::Result<std::shared_ptr<agent::event::shipper::Sender>> {
        return std::shared_ptr<agent::event::shipper::Sender>(sender);
      };
    }
    agent::logstail::WatcherOptions options;
    options.OffsetsCachePath = (work / "offsets.json").string();
    options.Tailer.BatchLines = static_cast<size_t>(state.range(0));
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    auto watcher = agent::logstail::NewWatcher(ctx, {{file.Path(), "bench-key", ""}}, pc, options);
    if (!watcher.ok()) {
      state.SkipWithError(watcher.error().Message().c_str());
      return;
    }
    const uint64_t allocationsBefore = AllocationCount();
    state.ResumeTiming();
    std::jthread task([&] { (*watcher)->Run(); });
    if (dev) {
      dev->WaitFor(delivered + file.Lines());
    } else {
      sender->WaitFor(file.Lines());
    }
    state.PauseTiming();
    allocations += AllocationCount() - allocationsBefore;
    cancel();
    task.join();
    std::error_code ec;
    fs::remove_all(work, ec);
    state.ResumeTiming();
    lines += file.Lines();
    delivered += file.Lines();
  }
  state.SetItemsProcessed(lines);
  state.SetBytesProcessed(lines * static_cast<int64_t>(kLineSize));
  log::SetLevel(log::Level::kWarn);
  log::SetOutputs(previousOutputs);
  state.counters["spooled_share"] =
      spools->Routed() > 0 ? static_cast<double>(spools->Spooled()) / static_cast<double>(spools->Routed())
                           : 0;
  state.counters["allocs_per_line"] =
      lines > 0 ? static_cast<double>(allocations) / static_cast<double>(lines) : 0;
}

// Argument: lines per hand-over from the tail (the watcher's default is 256).
void BM_WatcherToCountingSender(benchmark::State& state) { runWatcher(state, Target::kCounting); }
BENCHMARK(BM_WatcherToCountingSender)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WatcherToDevserver(benchmark::State& state) { runWatcher(state, Target::kDevserver); }
// Second argument: TCP_NODELAY on the development server's sockets.
BENCHMARK(BM_WatcherToDevserver)
    ->ArgNames({"batch", "nodelay"})
    ->Args({256, 0})
    ->Args({256, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The ceiling the development server sets: the intake shipper alone posting full batches of the
// same lines to it, one after the other, as the pipeline's single forwarder consumer does.
void BM_ShipperToDevserver(benchmark::State& state) {
  log::SetLevel(log::Level::kWarn);
  DevIntake dev(state.range(0) != 0);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto shipper =
      agent::event::shipper::NewShipper({.Context = ctx, .URL = dev.URL(), .IntakeKey = "bench-key"});
  if (!shipper.ok()) {
    state.SkipWithError(shipper.error().Message().c_str());
    return;
  }
  std::vector<agent::event::RawEvent> batch;
  for (int i = 0; i < kBatch; ++i) {
    std::string line =
        "2026-12-15T04:00:00.000Z INFO request served id=" + std::to_string(i) + " path=/api/v1/items ";
    line.resize(kLineSize - 1, 'x');
    batch.emplace_back(std::move(line));
  }
  int64_t lines = 0;
  for (auto _ : state) {
    if (auto ack = (*shipper)->Send(batch); ack.Error) {
      state.SkipWithError(ack.Error.Message().c_str());
      break;
    }
    lines += kBatch;
  }
  dev.WaitFor(lines);
  cancel();
  state.SetItemsProcessed(lines);
  state.SetBytesProcessed(lines * static_cast<int64_t>(kLineSize));
}
BENCHMARK(BM_ShipperToDevserver)
    ->ArgName("nodelay")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

// Reference: the file copied to /dev/null by cat (a shell and a process start included, which the
// file sizes of interest dwarf).
void BM_Cat(benchmark::State& state) {
  const BenchFile& file = benchFile();
  const std::string command = "cat '" + file.Path() + "' > /dev/null";
  int64_t lines = 0;
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("cat failed");
      return;
    }
    lines += file.Lines();
  }
  state.SetItemsProcessed(lines);
  state.SetBytesProcessed(lines * static_cast<int64_t>(kLineSize));
}
BENCHMARK(BM_Cat)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: read the file in 4096-byte blocks and cut it into line strings.
void BM_BareReadAndSplit(benchmark::State& state) {
  const std::string& path = benchFile().Path();
  const int64_t lines = RunReadAndSplit(state, path);
  state.SetItemsProcessed(lines);
  state.SetBytesProcessed(lines * static_cast<int64_t>(kLineSize));
}
BENCHMARK(BM_BareReadAndSplit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
