#pragma once
// Processor time of the calling thread: the machines the benchmarks run on are shared, and wall time
// mostly measures the other users. Benchmarks that time only part of an iteration report it as
// manual time.

#include <time.h>

inline double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
