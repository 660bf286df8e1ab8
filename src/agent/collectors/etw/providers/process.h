#pragma once
// The kernel process provider: process start and end events become the agent's own "process-created"
// (code 1) and "process-ended" (code 5) records, and keep the process tracker in step with the system.
//
// Windows reuses process IDs, so a parent ID alone may name a later process. Creation links a child to
// its parent through the tracker only when the tracked parent is certainly the right instance: looked
// up strictly (the system may be asked) while the child is known to be alive, and otherwise only when
// the tracked parent was registered more than kParentAgeThreshold ago. An end event is matched by the
// kernel's per-process key before its PID.
//
// Nothing here fails an event: an unknown parent, a process already gone, an executable that belongs
// to another program or an unreadable start time leave the parent fields empty, are logged, and the
// record is still emitted.
//
// Thread-safety: the records and formatters keep no state of their own; the tracker and the process
// facility they use are safe for concurrent use, so any number of sessions may format at once.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/collectors/etw/provider.h"
#include "agent/collectors/process_tracker.h"
#include "agent/event/record.h"
#include "core/result.h"
#include "core/timefmt.h"

namespace ostrel::platform {
class ProcessInfo;
}  // namespace ostrel::platform

namespace ostrel::agent::collectors::etw::providers {

// How long before now a tracked parent must have been registered to be trusted by a lenient lookup.
inline constexpr std::chrono::nanoseconds kParentAgeThreshold = std::chrono::seconds(3);

// What the process and thread formatters work with. Empty members take the process-wide values: the
// tracker of GetProcessTracker(), the host's process facility and the system clock.
struct ProcessProviderOptions {
  // Borrowed; must outlive the records built with it.
  ProcessTracker* Tracker = nullptr;
  std::shared_ptr<platform::ProcessInfo> Processes;
  std::function<core::SystemTime()> Now;
};

// The "Kernel-Process" record of the kernel session: process enable flag, opcodes 1 (start) and 2
// (end) only, and processFormatter. Null when the record cannot be built.
std::shared_ptr<const Provider> NewProcessProvider(ProcessProviderOptions options);

// ---- Supporting operations (shared with the thread provider, and tested on their own) ----

// Reads a time written in the event time form (RFC 3339, up to nine fraction digits, "Z" or an
// offset). Nothing when the text is not one.
std::optional<core::SystemTime> parseEventTime(std::string_view text);

// False when `info` has no Timestamp; false, with the error-level log "Failed to parse timestamp",
// when it does not parse; otherwise whether it lies strictly before `threshold`.
bool isProcessOldEnough(const ProcessInfo& info, core::SystemTime threshold);

// Looks the record's process.parent.pid up (the system may be asked only when `strict`) and, when it
// is found and either `strict` or registered before `threshold`, sets ostrel.process.parent_guid,
// process.parent.command_line and process.parent.executable from it and returns it.
std::optional<ProcessInfo> enrichParent(event::ECSEvent& record, bool strict, ProcessTracker& tracker,
                                        core::SystemTime threshold);

// "<UniqueProcessKey property>:<process.pid>" when the property is a text, else empty.
std::string getUniqueProcessKey(const event::ECSEvent& record);

// Whether the tracked `info` describes the process the record names: never when both unique keys are
// known and differ; otherwise by equal command lines, else by the tracked executable ending with the
// record's process.name.
bool isSameProcess(const event::ECSEvent& record, const ProcessInfo& info);

// The image path of `pid` as the system reports it now, without a leading "\??\". An ID no running
// process has fails with an error matching platform::ErrProcessNotExist().
[[nodiscard]] core::Result<std::string> getExecutable(platform::ProcessInfo& processes, int64_t pid);

}  // namespace ostrel::agent::collectors::etw::providers
