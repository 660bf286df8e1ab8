#pragma once
// Windows path and file-time texts of event properties, read the way the file group of a record
// needs them. Pure text work: the paths name files of the monitored host, never of this one.
//
// Thread-safety: keeps no state.

#include <string>
#include <string_view>

namespace ostrel::agent::collectors::etw {

// The volume of a Windows path as file.drive_letter shows it (a slice of `path`, empty when the
// path has none):
// - a drive path "C:\x" or "C:x" gives "C";
// - a UNC path "\\server\share\x" gives "\\server\share" (either slash; server and share must
//   both be named, else there is no volume);
// - a device path naming a drive ("\\?\C:\x", "\\.\C:\x") or the kernel's form of it
//   ("\??\C:\x") gives "C"; a device path to a share ("\\?\UNC\server\share\x") gives its prefix
//   up to the share; another device path ("\\?\Volume{...}\x") gives its prefix up to the device
//   name;
// - anything else ("\Device\HarddiskVolume3\x", a relative path) gives "".
std::string_view DriveLetter(std::string_view path);

// Rewrites a file time written as "2024-03-05 08:09:10.250" (UTC, exactly three fraction digits,
// a valid date and time) into the event time form "2024-03-05T08:09:10.25Z". Any other text is
// left as it is; returns whether it was rewritten.
bool RewriteFileTime(std::string& text);

}  // namespace ostrel::agent::collectors::etw
