#pragma once
// Runs the agent service in the foreground: Start, wait for the console's interrupt, Stop.

#include "agent/program/program.h"

namespace ostrel::agent::program {

// Returns the process status: 0 after a clean stop, 1 when Start or Stop failed.
int RunForeground(Program& program);

}  // namespace ostrel::agent::program
