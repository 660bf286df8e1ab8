#pragma once
// The task scheduler's events ("Microsoft-Windows-TaskScheduler"): what each says, from its table.
// Every task event is an outcome of its own: a failure when it reports an error, a success
// otherwise.
//
// Thread-safety: the table is built on first use and only read afterwards.

#include <cstdint>
#include <vector>

#include "agent/event/record.h"

namespace ostrel::agent::collectors::etw::providers {

void taskSchedulerFormatter(event::ECSEvent& record);

// The IDs of the table, ascending: the provider is enabled with exactly these.
std::vector<uint16_t> TaskSchedulerEventIDs();

}  // namespace ostrel::agent::collectors::etw::providers
