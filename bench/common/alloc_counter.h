#pragma once
// Heap allocations made by the benchmark program so far. Link bench/common/alloc_counter.cc,
// which replaces the global operator new to count them.

#include <cstdint>

uint64_t AllocationCount();
