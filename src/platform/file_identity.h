#pragma once
// File information for followers of files by name: which file a name currently denotes (device and
// inode here, volume serial and file index on Windows), its size and its modification time.
//
// Failures carry one of the sentinels below as their cause when the condition is one callers
// react to (the name is gone, or access is refused), so that they can be tested with core::Is.
//
// Thread-safety: free functions without shared state.

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/result.h"

namespace ostrel::platform {

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct FileStat {
  FileIdentity identity;
  int64_t size = 0;          // bytes
  int64_t modTimeNanos = 0;  // modification time, nanoseconds since the Unix epoch
};

// The name does not exist (or a directory on its path does not).
const core::Error& ErrFileNotFound();
// The caller may not look at the file.
const core::Error& ErrFilePermission();

// Information on the file the name denotes now (following symbolic links).
[[nodiscard]] core::Result<FileStat> StatFile(const std::string& name);

// True when both describe the same file, whatever names it has had.
inline bool SameFile(const FileStat& a, const FileStat& b) { return a.identity == b.identity; }

}  // namespace ostrel::platform
