#pragma once
// The reference that the log benchmarks compare against: a bare loop that reads a file in
// 4096-byte blocks and cuts it into one string per line, with nothing else on the way.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Reads `path` to its end; returns the number of lines and adds their bytes to `bytes`, or -1
// when the file cannot be opened.
inline int64_t ReadAndSplitLines(const std::string& path, size_t& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<char> buf(4096);
  std::string pending;
  int64_t got = 0;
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
  return got;
}

// The reference as a benchmark body: the loop over `path` once per iteration; returns the lines
// read in all, 0 after reporting a file that cannot be opened.
inline int64_t RunReadAndSplit(benchmark::State& state, const std::string& path) {
  int64_t lines = 0;
  for (auto _ : state) {
    size_t bytes = 0;
    const int64_t got = ReadAndSplitLines(path, bytes);
    if (got < 0) {
      state.SkipWithError("open failed");
      return 0;
    }
    benchmark::DoNotOptimize(bytes);
    lines += got;
  }
  return lines;
}
