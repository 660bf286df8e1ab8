#pragma once
// PowerShell ("Microsoft-Windows-PowerShell"): the host and script of a pipeline or script-block
// event, read from the ContextInfo block PowerShell writes into its module-logging events.
//
// Thread-safety: no state.

#include "agent/event/record.h"

namespace ostrel::agent::collectors::etw::providers {

// When ContextInfo is a text of exactly 16 "Name = value" lines (CR LF separated, after no-break
// spaces become spaces and the block is trimmed): line 2 gives the property HostName, line 5 the
// property HostApplication and line 11 file.path (the script), each when it splits at " = " into
// exactly two parts. ContextInfo itself stays as it was. Sets no category, action or type.
void powershellFormatter(event::ECSEvent& record);

}  // namespace ostrel::agent::collectors::etw::providers
