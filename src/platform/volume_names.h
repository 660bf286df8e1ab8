#pragma once
// The drive names of the host's volumes, for paths that kernel events write in device form
// ("\Device\HarddiskVolume3\Users\x" on the volume that is mounted as "C:").
//
// Windows binding: FilterGetDosName (fltlib) with the device name and a 260-unit buffer.
//
// This platform has no drive names, and the device paths it sees come from recorded Windows
// events, so the stand-in answers from the recorded host's volume table, a text file beside the
// recordings (docs/etw-replay.md): one volume per line, the device name, blanks, the drive name
// ("\Device\HarddiskVolume3 C:"); blank lines and lines starting with "#" are skipped. The table
// is read afresh on every lookup, as the system would answer afresh, so a re-mapped volume shows
// once the caller's own cache of answers expires.
//
// Errors: a device name the table does not hold, a missing or unreadable table ("volume names are
// not available: ..."), a malformed table line ("<file>:<line>: ...").
//
// Thread-safety: DosName may be called from any number of threads at once.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace ostrel::platform {

class VolumeNames {
 public:
  virtual ~VolumeNames() = default;
  // The drive name ("C:") of the volume `deviceName` ("\Device\HarddiskVolume3") denotes.
  [[nodiscard]] virtual core::Result<std::string> DosName(std::string_view deviceName) = 0;
};

// The name of the recorded host's volume table inside the replay directory.
inline constexpr std::string_view kVolumeTableName = "volumes.txt";

// The host's facility. `dataDirectory`: the agent's data directory, under which this platform's
// stand-in finds the volume table (<dataDirectory>/etw-replay/volumes.txt, beside the recorded
// events); the Windows binding asks the system and ignores it.
std::unique_ptr<VolumeNames> NewVolumeNames(const std::filesystem::path& dataDirectory);

}  // namespace ostrel::platform
