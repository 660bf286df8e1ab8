#pragma once
// The /proc implementation of ProcessInfo, with its inputs exposed so that tests can point it at a
// recorded /proc tree.

#include <memory>
#include <string>

#include "platform/process_info.h"

namespace ostrel::platform {

struct ProcfsOptions {
  std::string root = "/proc";
  long clockTicksPerSecond = 0;  // 0: sysconf(_SC_CLK_TCK)
  long pageSize = 0;             // 0: sysconf(_SC_PAGESIZE)
};

std::unique_ptr<ProcessInfo> NewProcfsProcessInfo(ProcfsOptions options);

// The one-letter state for a state character of /proc/<pid>/stat.
std::string ProcfsStateLetter(char state);

}  // namespace ostrel::platform
