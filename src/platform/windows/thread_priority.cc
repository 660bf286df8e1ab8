#include "platform/thread_priority.h"

#include <windows.h>

namespace ostrel::platform {

// GetCurrentThread is a pseudo-handle that always names the caller, so nothing needs closing.
bool LowerCurrentThreadPriority() {
  return ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_LOWEST) != 0;
}

}  // namespace ostrel::platform
