#pragma once
// Converts event-log records in the forwarder form of the recorded datasets (one flat JSON object
// per line: header facts, the event's properties and the forwarder's own fields side by side) into
// the replay format of the ETW stand-in (docs/etw-replay.md).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/value.h"
#include "platform/etw/linux/replay_format.h"

namespace ostrel::tools::etwconvert {

struct Options {
  // Session for every event; empty: "Eventlog-Security" for the Security log's provider and
  // "Generic.User.Tracing.Session" for the others, the sessions the collector reads them from.
  std::string session;
};

core::Result<platform::etw::ReplayEvent> ConvertRecord(const core::Value::Map& record,
                                                       const Options& options);

struct Converted {
  std::vector<platform::etw::ReplayEvent> events;
  size_t skippedBlankLines = 0;
};

// Converts JSON lines; a line that cannot be converted fails the whole input with its number.
core::Result<Converted> ConvertLines(std::string_view text, const Options& options, std::string_view origin);

// Reads a ".zip" of JSON-lines members, or a plain JSON-lines file, and converts it.
core::Result<Converted> ConvertFile(const std::string& path, const Options& options);

}  // namespace ostrel::tools::etwconvert
