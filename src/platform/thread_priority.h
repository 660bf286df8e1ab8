#pragma once
// Background work on its own thread: the calling thread yields the CPU to every thread of normal
// priority whenever they compete for it, and still runs whenever a CPU is free.
//
// Windows binding: SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST).
//
// Thread-safety: affects the calling thread only.

namespace ostrel::platform {

// Best effort: false when the system refused, and the thread then keeps its priority.
bool LowerCurrentThreadPriority();

}  // namespace ostrel::platform
