#pragma once
// The host's ETW facility, as the agent's collector opens it.
//
// On Windows this is the system's tracing; on this platform it is the replay stand-in
// (linux/replay_etw.h), which delivers the events recorded under
// <dataDirectory>/etw-replay/*.jsonl (docs/etw-replay.md) through the same session calls.

#include <filesystem>
#include <memory>

#include "core/result.h"
#include "platform/etw/etw_api.h"

namespace ostrel::platform::etw {

// Errors: recorded events that cannot be read or parsed (with their file and line).
[[nodiscard]] core::Result<std::shared_ptr<EtwApi>> OpenPlatformEtw(
    const std::filesystem::path& dataDirectory);

}  // namespace ostrel::platform::etw
