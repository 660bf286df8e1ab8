#pragma once
// Duration text, in the common "1h30m", "100ms", "1.5s" syntax.

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"

namespace ostrel::core {

// Units ns, us (µs, μs), ms, s, m, h; a sign and fractions allowed ("-1.5h"). A bare integer counts
// nanoseconds (configuration values written without a unit). Errors read
// `time: invalid duration "x"` and `time: unknown unit "x" in duration "1x"`.
Result<Duration> ParseDuration(std::string_view text);

// The shortest form with units: "0s", "100ms", "1.5µs", "1h30m0s", "-2m3.5s".
std::string FormatDuration(Duration d);

}  // namespace ostrel::core
