#pragma once
// Event records for the agent's own log lines.

#include <string_view>

#include "agent/event/event_pool.h"
#include "core/log.h"

namespace ostrel::agent::event {

// A record from the process-wide pool with log.logger and event.provider "OSTREL-Endpoint",
// event.kind "event", event.category ["host"], event.reason `message`, log.level the level's name
// as the logger spells it, and @timestamp now. The caller finishes it with ToRawEvent.
Event NewLogEvent(std::string_view message, log::Level level);

}  // namespace ostrel::agent::event
