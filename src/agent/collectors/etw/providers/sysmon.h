#pragma once
// Sysmon ("Microsoft-Windows-Sysmon"): the events the agent does not already report itself from
// the kernel providers, completed with the fields the generic formatting cannot know.
//
// Thread-safety: the functions keep no state; the zone-transfer pattern is compiled once and only
// read (RE2 is safe for concurrent matching).

#include <string_view>

#include "agent/event/record.h"
#include "etw/event.h"

namespace ostrel::agent::collectors::etw::providers {

namespace sysmon {
// Drops process creation (1), network connection (3), process terminated (5), remote thread (8),
// file create (11), DNS query (22), file delete (23) and file delete detected (26): the agent
// reports these itself from its kernel providers. Keeps every other event.
bool headerFilter(const ostrel::etw::EventHeader& header);
}  // namespace sysmon

// By event.code: 6 (driver loaded), 7 (image loaded), 10 (process accessed), 15 (file stream
// created). Other codes get nothing beyond the generic formatting.
void sysmonFormatter(event::ECSEvent& record);

// Driver loaded: the driver is what ran, process.executable = ImageLoaded.
void formatSysmonEvent6(event::ECSEvent& record);
// Image loaded: dll.path = ImageLoaded, dll.name = OriginalFileName (the Hashes property then
// fills dll.hash).
void formatSysmonEvent7(event::ECSEvent& record);
// Process accessed: the accessing process, process.executable = SourceImage.
void formatProcessExecutableFromSourceImage(event::ECSEvent& record);
// File stream created: a Zone.Identifier stream's Contents ("[ZoneTransfer]", then ZoneId=,
// ReferrerUrl= and HostUrl= lines, each optional) gives the properties ZoneId, ReferrerUrl and
// HostUrl, each when present and not empty.
void formatSysmonEvent15(event::ECSEvent& record);

}  // namespace ostrel::agent::collectors::etw::providers
