#pragma once
// Memory figures of the calling process that the allocator and the threads hold, for the agent's
// statistics events.
//
// Heap: bytes the allocator has handed out and not yet taken back (small blocks in the arenas plus
// blocks mapped on their own), from the allocator's statistics; an error when the allocator keeps
// none.
// Stacks: bytes of the threads' stacks that are backed by memory, summed over every thread of the
// process; a stack's untouched reserve does not count. An error when no stack can be located.
//
// Thread-safety: free functions without shared state; safe from any thread.

#include <cstdint>

#include "core/result.h"

namespace ostrel::platform {

[[nodiscard]] core::Result<uint64_t> HeapBytesInUse();
[[nodiscard]] core::Result<uint64_t> StackBytesInUse();

}  // namespace ostrel::platform
