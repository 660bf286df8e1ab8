#pragma once
// Runs the agent service in the foreground: Start, wait for the console's interrupt, Stop.

#include <functional>

#include "agent/program/program.h"

namespace ostrel::agent::program {

// The process status after a fault that reaches the entry.
inline constexpr int kEntryPanicStatus = 2;

// Returns the process status: 0 after a clean stop, 1 when Start or Stop failed. A fault that
// escapes them is handled by GuardEntry with the process's own exit.
int RunForeground(Program& program);

// Runs `body`, the service from the moment its logging is set up. A fault that escapes it is
// logged at error level "Service exited because of panic error" (with the error and a stack when
// it is an error), then `exit` ends the process with kEntryPanicStatus without waiting for the
// tasks the fault may have left running; an empty `exit` flushes stdio and ends the process at
// once. Returns the body's status, or kEntryPanicStatus when `exit` returns (tests).
int GuardEntry(const std::function<int()>& body, const std::function<void(int status)>& exit = {});

}  // namespace ostrel::agent::program
