// Lines per second from a log file through the log watcher (tail, unbuffered intake queue, batch
// buffer, router, forwarder) to a sender that only counts, against a bare read-and-split loop over
// the same file in the same run. The file (200-byte lines, 80 MB) is generated once in a temporary
// directory; the page cache holds it after the first pass, so both sides measure CPU work.
//
//   logstail_bench --benchmark_counters_tabular=true
// Ratio = items_per_second of BM_Watcher / items_per_second of BM_BareReadAndSplit.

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

#include "agent/logstail/watcher.h"
#include "core/log.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel;

constexpr int64_t kLines = 400000;
constexpr size_t kLineSize = 200;  // bytes, newline included
constexpr int kBatch = 250;        // kLines is a multiple: every batch leaves full, none waits for a timer

class BenchFile {
 public:
  BenchFile() {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-logstail-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    path_ = (dir_ / "app.log").string();
    std::ofstream out(path_, std::ios::binary);
    std::string line;
    for (int64_t i = 0; i < kLines; ++i) {
      line = "2026-12-15T04:00:00.000Z INFO request served id=" + std::to_string(i) + " path=/api/v1/items ";
      line.resize(kLineSize - 1, 'x');
      line.push_back('\n');
      out << line;
    }
  }
  ~BenchFile() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& Path() const { return path_; }
  const fs::path& Dir() const { return dir_; }

 private:
  fs::path dir_;
  std::string path_;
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

void BM_Watcher(benchmark::State& state) {
  const BenchFile& file = benchFile();
  log::SetLevel(log::Level::kWarn);
  int64_t lines = 0;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path work = file.Dir() / ("run-" + std::to_string(run++));
    fs::create_directories(work);
    auto sender = std::make_shared<CountingSender>();
    agent::event::pipeline::Config pc;
    pc.FilePath = (work / "events").string();
    pc.MaxNumEvents = kBatch;
    pc.NewSender = [sender](
                       const core::Context&, const std::string&,
                       const std::string&) -> core::Result<std::shared_ptr<agent::event::shipper::Sender>> {
      return std::shared_ptr<agent::event::shipper::Sender>(sender);
    };
    agent::logstail::WatcherOptions options;
    options.OffsetsCachePath = (work / "offsets.json").string();
    options.Tailer.LinesBuffer = static_cast<size_t>(state.range(0));
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    auto watcher = agent::logstail::NewWatcher(ctx, {{file.Path(), "bench-key", ""}}, pc, options);
    if (!watcher.ok()) {
      state.SkipWithError(watcher.error().Message().c_str());
      return;
    }
    state.ResumeTiming();
    std::jthread task([&] { (*watcher)->Run(); });
    sender->WaitFor(kLines);
    state.PauseTiming();
    cancel();
    task.join();
    std::error_code ec;
    fs::remove_all(work, ec);
    state.ResumeTiming();
    lines += kLines;
  }
  state.SetItemsProcessed(lines);
}
// Argument: read-ahead of the tail's line queue (0: unbuffered; 256 is the watcher's default).
BENCHMARK(BM_Watcher)->Arg(0)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: read the file in 4096-byte blocks and cut it into line strings.
void BM_BareReadAndSplit(benchmark::State& state) {
  const std::string& path = benchFile().Path();
  int64_t lines = 0;
  std::vector<char> buf(4096);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("open failed");
      return;
    }
    std::string pending;
    int64_t got = 0;
    size_t bytes = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      const char* p = buf.data();
      const char* end = p + n;
      while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!nl) {
          pending.append(p, end);
          break;
        }
        pending.append(p, nl);
        std::string line = std::move(pending);
        pending.clear();
        bytes += line.size();
        ++got;
        p = nl + 1;
      }
    }
    ::close(fd);
    benchmark::DoNotOptimize(bytes);
    lines += got;
  }
  state.SetItemsProcessed(lines);
}
BENCHMARK(BM_BareReadAndSplit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
