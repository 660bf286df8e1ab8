#pragma once
// The resolved options of the process and thread providers, shared by their formatters (internal to
// this directory).
//
// Thread-safety: immutable once built; the tracker and the facility are safe for concurrent use.

#include <functional>
#include <memory>

#include "agent/collectors/etw/providers/process.h"

namespace ostrel::agent::collectors::etw::providers {

struct ProcessDeps {
  // The given tracker, else the process-wide one, taken on first use: the catalogue is built before
  // the agent identity that the process-wide tracker needs may be known.
  ProcessTracker& tracker() const { return Tracker != nullptr ? *Tracker : GetProcessTracker(); }

  ProcessTracker* Tracker = nullptr;
  std::shared_ptr<platform::ProcessInfo> Processes;
  std::function<core::SystemTime()> Now;
};

// Fills what `options` leaves empty with the process-wide values.
ProcessDeps resolveProcessDeps(ProcessProviderOptions options);

}  // namespace ostrel::agent::collectors::etw::providers
