#pragma once
// The process-wide pseudo-random source of the delivery path: spool-name suffixes and back-off
// jitter. Uniqueness and spread are needed, not unpredictability.
//
// Thread-safety: safe from any thread.

#include <cstdint>

namespace ostrel::agent::event::buffer {

// A value in [0, n); n must be positive.
int64_t RandomIntn(int64_t n);
// A value in [0, 1).
double RandomFloat();

}  // namespace ostrel::agent::event::buffer
