#pragma once
// The Security event log's audit events ("Eventlog-Security", read as "Microsoft-Windows-Security-
// Auditing"): which of them are worth a record, and what the generic formatting leaves for this
// provider to say.
//
// Kept: everything except the firewall and IPsec noise (4985, 5447, 5449), handle requests and
// closes (4656, 4658) by the few security products whose own file scanning floods the log, and
// privilege uses (4673, 4674) of privileges that do not matter for an attack.
//
// Thread-safety: the functions keep no state; the tables are constant. The header filter reads the
// process tracker (safe for concurrent use) from cache only: it runs before any payload decoding,
// on the session's processing thread, and must never wait for the system.

#include <memory>
#include <string_view>

#include "agent/collectors/etw/provider.h"
#include "agent/collectors/process_tracker.h"
#include "agent/event/record.h"
#include "etw/event.h"

namespace ostrel::agent::collectors::etw::providers {

// True for the executables of the security products above: compared lower-cased, equal to
// c:\program files (x86)\egambit\das\dasc.exe, or starting with
// c:\program files\sentinelone\sentinel agent and ending with sentinelagent.exe (its folder carries
// the version).
bool isExcludedExecutable(std::string_view path);

// For 4673 and 4674: true when `privileges` (the event's PrivilegeList) names a privilege of that
// event's sensitive list. A list of several privileges, one per line, must contain one of the
// names; a single privilege must be one of them exactly. Other event IDs: true.
bool privilegeFilter(uint16_t eventID, std::string_view privileges);

// Drops 4985, 5447 and 5449; drops 4656 and 4658 of a process `tracker` knows (cache only) to run
// an excluded executable. Keeps everything else. A null `tracker` is the process-wide one.
bool securityAuditingHeaderFilter(const ostrel::etw::EventHeader& header, ProcessTracker* tracker);

// Drops 4656 and 4658 whose ProcessName is an excluded executable, and 4673 and 4674 whose
// PrivilegeList is not a text naming a sensitive privilege. Keeps everything else.
bool securityAuditingPropertiesFilter(const ostrel::etw::Event& event, const Properties& properties);

// 4663 on a file or process object: file.path = ObjectName. Group-membership events (4727 to 4737,
// 4754 to 4758, 4764, 4799): the target user fields name the group, so they move to user.group.
void securityAuditingFormatter(event::ECSEvent& record);

// The security session's record: the name "Microsoft-Windows-Security-Auditing", no GUID and no
// options (the session is consumed, not enabled), with the filters and formatter above. Processes
// are looked up in `tracker`, which must outlive the record; null: the process-wide tracker.
std::shared_ptr<const Provider> NewSecurityAuditingProvider(ProcessTracker* tracker = nullptr);

}  // namespace ostrel::agent::collectors::etw::providers
