#pragma once
// What every query this agent runs shares, whichever way it arrives (the management server through
// the runner, or `ostrel-agent query` on the host): the scope it is evaluated in and how its rows
// decide its outcome. One definition, so a query behaves the same on both paths.
//
// Thread-safety: both functions are safe from any thread; each scope belongs to one query.

#include <string>

#include "agent/arql/engine/engine.h"

namespace ostrel::agent::arql {

// The outcome a row gives its query.
struct RowOutcome {
  bool success = true;
  std::string error;
};

// Failure when the row is a dictionary holding "Failed" with the boolean true; the text is then
// the string in "Error" (empty when absent or not a string). Keys are compared exactly.
RowOutcome isSuccess(const Value& row);

// A new root scope with the engine's built-ins, then the response plugins exec, list_processes,
// kill_process and docker over this host's facilities. Make one per query and Close() it at the
// end: that stops what its plugins started.
ScopePtr NewAgentScope();

}  // namespace ostrel::agent::arql
