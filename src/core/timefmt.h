#pragma once
// The agent's three written time forms, all in UTC.

#include <chrono>
#include <string>

namespace ostrel::core {

using SystemTime = std::chrono::system_clock::time_point;

// Event timestamps: RFC 3339 with the nanoseconds, trailing zeros dropped (none when whole),
// "Z": 2024-03-05T08:09:10.25Z.
std::string FormatEventTime(SystemTime t);
// Appends the same form to `out` without a temporary string (hot path).
void AppendEventTime(std::string& out, SystemTime t);

// Log timestamps: milliseconds, one to three digits with trailing zeros dropped:
// 2024-03-05T08:09:10.5Z, 2024-03-05T08:09:10Z.
std::string FormatLogTime(SystemTime t);

// Spool-file names: nanoseconds since 1970-01-01 UTC in decimal.
std::string FormatUnixNanos(SystemTime t);

// Nanoseconds since 1970-01-01 UTC.
int64_t UnixNanos(SystemTime t);

}  // namespace ostrel::core
