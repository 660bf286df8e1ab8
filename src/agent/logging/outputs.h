#pragma once
// The process-wide list of the agent's log outputs (rotating file, console, log-to-event writer).
// Every configuration call appends to it and then hands the whole list to the logger, so each line
// goes to every output.
//
// Thread-safety: safe from any thread; replacing the logger's outputs is safe while others log.

#include <memory>
#include <vector>

#include "core/log.h"

namespace ostrel::agent::logging {

// Appends `output` and rebuilds the logger's output over the whole list.
void AddOutput(std::shared_ptr<log::Writer> output);
// The current list.
std::vector<std::shared_ptr<log::Writer>> ConfiguredOutputs();
// Empties the list and gives the logger no output. For tests.
void ResetOutputsForTest();

}  // namespace ostrel::agent::logging
