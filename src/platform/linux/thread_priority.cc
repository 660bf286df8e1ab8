#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

namespace ostrel::platform {

bool LowerCurrentThreadPriority() {
  // On Linux a nice value belongs to one thread when addressed by its thread id. Raising it needs
  // no privilege; 19 is the lowest priority the ordinary scheduler gives.
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19) == 0;
}

}  // namespace ostrel::platform
