// Lines per second through the tail library, against a bare read-and-split loop over the same
// file in the same run, and UTF-16LE lines against the same lines in UTF-8. The file (about 200-byte lines)
// is generated once in a temporary directory; the page cache holds it after the first pass, so both sides
// measure CPU work.
//
// On a shared machine the CPU column (the whole process, every thread of the tail included) is the
// figure to compare; real time also counts the waits for a CPU.
//
//   tail_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/read_and_split.h"
#include "tail/tail.h"

namespace {

constexpr int64_t kLines = 200000;
constexpr size_t kLineSize = 200;  // bytes, newline included

class BenchFile {
 public:
  BenchFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-tail-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    path_ = (dir_ / "app.log").string();
    utf16Path_ = (dir_ / "app-utf16.log").string();
    std::ofstream out(path_, std::ios::binary);
    // The same lines in UTF-16LE with a byte-order mark, as Windows programs write their logs.
    std::ofstream out16(utf16Path_, std::ios::binary);
    out16 << "\xFF\xFE";
    std::string line;
    std::string wide;
    for (int64_t i = 0; i < kLines; ++i) {
      line = "2026-12-15T04:00:00.000Z INFO request served id=" + std::to_string(i) + " path=/api/v1/items ";
      line.resize(kLineSize - 1, 'x');
      line.push_back('\n');
      out << line;
      wide.clear();
      for (char c : line) {
        wide.push_back(c);
        wide.push_back('\0');
      }
      out16 << wide;
    }
  }
  ~BenchFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& Path() const { return path_; }
  const std::string& UTF16Path() const { return utf16Path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
  std::string utf16Path_;
};

const BenchFile& benchFile() {
  static const BenchFile kFile;
  return kFile;
}

// Argument: capacity of the line queue (0: the default unbuffered hand-over).
void BM_TailFile(benchmark::State& state) {
  const std::string& path = benchFile().Path();
  int64_t lines = 0;
  for (auto _ : state) {
    ostrel::tail::Config config;
    config.MustExist = true;
    config.LinesBuffer = static_cast<size_t>(state.range(0));
    auto tail = ostrel::tail::TailFile(path, config);
    if (!tail.ok()) {
      state.SkipWithError(tail.error().Message().c_str());
      return;
    }
    int64_t got = 0;
    size_t bytes = 0;
    for (;;) {
      auto r = (*tail)->Lines().Recv();
      if (!r.ok()) break;
      bytes += r.value->Text.size();
      ++got;
    }
    benchmark::DoNotOptimize(bytes);
    if (got != kLines) state.SkipWithError("lines lost");
    lines += got;
  }
  state.SetItemsProcessed(lines);
}
BENCHMARK(BM_TailFile)->Arg(0)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arguments: lines per batch on Batches() (the log watcher hands over 256); 1 for the UTF-16LE copy
// of the file (detected from its mark and decoded), 0 for the UTF-8 one.
void BM_TailFileBatches(benchmark::State& state) {
  const std::string& path = state.range(1) != 0 ? benchFile().UTF16Path() : benchFile().Path();
  int64_t lines = 0;
  for (auto _ : state) {
    ostrel::tail::Config config;
    config.MustExist = true;
    config.BatchLines = static_cast<size_t>(state.range(0));
    auto tail = ostrel::tail::TailFile(path, config);
    if (!tail.ok()) {
      state.SkipWithError(tail.error().Message().c_str());
      return;
    }
    int64_t got = 0;
    size_t bytes = 0;
    for (;;) {
      auto r = (*tail)->Batches().Recv();
      if (!r.ok()) break;
      for (const ostrel::tail::LineBatch::Entry& line : *r.value) bytes += line.Text.size();
      got += static_cast<int64_t>(r.value->size());
    }
    benchmark::DoNotOptimize(bytes);
    if (got != kLines) state.SkipWithError("lines lost");
    lines += got;
  }
  state.SetItemsProcessed(lines);
}
BENCHMARK(BM_TailFileBatches)
    ->ArgNames({"batch", "utf16"})
    ->Args({256, 0})
    ->Args({256, 1})
    ->Args({1024, 0})
    ->Args({1024, 1})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The reference: read the file in 4096-byte blocks and cut it into line strings.
void BM_BareReadAndSplit(benchmark::State& state) {
  const std::string& path = benchFile().Path();
  const int64_t lines = RunReadAndSplit(state, path);
  state.SetItemsProcessed(lines);
}
BENCHMARK(BM_BareReadAndSplit)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
