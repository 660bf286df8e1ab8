#pragma once
// The remote-thread provider: thread starts of "Microsoft-Windows-Kernel-Process" (user session)
// where one process creates a thread inside another become "remote-thread-created" records
// (code 8), with the receiving process as the target and the creating process as the source.
//
// Ordinary thread starts (in the creator's own process), the agent's and the System process's own,
// and the injections that Windows services, browsers and audio do as a matter of course are left
// out before formatting, as are threads a process starts in its own child or in a sibling.
//
// Thread-safety: as process.h.

#include <cstdint>
#include <memory>

#include "agent/collectors/etw/providers/process.h"

namespace ostrel::agent::collectors::etw::providers {

// The thread-start record (keyword 0x20, event 3) that leaves out threads created by `ownPid` or by
// the System process, with the property filter and formatter described above. Null when the record
// cannot be built.
std::shared_ptr<const Provider> NewThreadProvider(uint32_t ownPid, ProcessProviderOptions options);

}  // namespace ostrel::agent::collectors::etw::providers
