#pragma once
// The Windows blocks the session library passes to the tracing calls, built byte for byte
// (layouts in platform/etw/layout.h).

#include <cstdint>
#include <string_view>
#include <vector>

#include "etw/options.h"

namespace ostrel::etw {

inline constexpr EnableFlag kExtendedFlags[] = {0x80000040};
bool IsExtendedFlag(EnableFlag flag);

// Windows version code from RtlGetVersion's major/minor: >6 → 4, 6.2+ → 3, 6.1 → 2, 6.0 → 1, else 0.
int WindowsVersionCode(uint32_t major, uint32_t minor);

// EVENT_TRACE_PROPERTIES for starting, updating and stopping a session: 120 bytes plus room for
// the UTF-16 name (`nameUnits` including the terminating zero); names and other sizes left zero.
std::vector<uint8_t> generateTraceProperties(const SessionOptions& options, size_t nameUnits,
                                             int windowsVersion);

// The 2168-byte block of a session query.
std::vector<uint8_t> QueryPropertiesBlock();

// The block of a stop by name: 2 × `nameUnits` + 1144 bytes with only the size set.
std::vector<uint8_t> KillPropertiesBlock(size_t nameUnits);

// ENABLE_TRACE_PARAMETERS (version 2) followed in the same buffer by its filter descriptors, so
// the pointer inside stays valid as long as the buffer is not reallocated.
struct EnableParameters {
  std::vector<uint8_t> bytes;
  const uint8_t* data() const { return bytes.data(); }
};
EnableParameters BuildEnableParameters(uint32_t enableProperty, const std::vector<FilterDescriptor>& filters);

}  // namespace ostrel::etw
