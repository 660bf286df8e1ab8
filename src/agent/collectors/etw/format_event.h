#pragma once
// formatEvent: the formatting every accepted ETW event goes through, whatever its provider. It
// turns the event's header and decoded property map into a record: header fields, well-known
// property names mapped onto record fields, the provider's own Format, process details from the
// process tracker, and the derived fields (addresses, URL parts, hashes, argument lists, file
// name parts, registry parts, user and domain), in that order, since provider formatters rely on
// what runs before and after them.
//
// Formatting never fails as a whole: a property that does not convert gives its field's zero value
// (with the coercion's warning), a derived field whose input does not parse is left as it is, and
// a process the tracker does not know leaves the process fields alone. A fault raised anyway (by a
// provider's Format, say) propagates; the collector isolates it to the event.
//
// Thread-safety: safe from any number of sessions' threads at once; the tables are built once and
// only read, and the record pool and the tracker are safe for concurrent use.

#include "agent/collectors/etw/provider.h"
#include "agent/collectors/process_tracker.h"
#include "agent/event/event_pool.h"
#include "etw/event.h"

namespace ostrel::agent::collectors::etw {

// The record for `event`, taken from the process-wide event pool; the caller owns it (and
// finishes it with ToRawEvent or Reset). The record owns `properties` from then on: they become
// action.properties, without the entries moved onto fields and with ProviderGuid, SourceName,
// Severity and Keywords added. Only the event's header is read; the payload is never decoded
// here. Processes are looked up in `tracker` (the process-wide one unless a test passes its own)
// unless the provider is one whose events name processes themselves.
event::Event formatEvent(const Provider& provider, const ostrel::etw::Event& event, Properties properties,
                         ProcessTracker& tracker = GetProcessTracker());

// The name of an event level: 0 "LOG_ALWAYS", 1 "CRITICAL", 2 "ERROR", 3 "WARNING", 4 "INFO",
// 5 "VERBOSE", any other "UNKNOWN".
std::string_view SeverityName(uint8_t level);

}  // namespace ostrel::agent::collectors::etw
