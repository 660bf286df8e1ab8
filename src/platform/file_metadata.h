#pragma once
// What the agent reports about a file named in an event: its kind, size, modification time,
// whether it is read-only, and who owns it.
//
// Windows binding: the file system's stat (GetFileAttributesExW: the directory and read-only
// attributes, size and last-write time) and GetNamedSecurityInfoW with SE_FILE_OBJECT and
// OWNER_SECURITY_INFORMATION, the owner SID converted to its S-1-... text, the descriptor freed
// with LocalFree.
//
// Here: stat(2), a file without its owner's write permission counting as read-only, and the
// owner's user ID written as the SID Windows gives Unix users it has no account for
// ("S-1-22-1-<uid>"), so that owners read the same way on either platform.
//
// Thread-safety: free functions without shared state.

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/result.h"

namespace ostrel::platform {

struct FileMetadata {
  bool directory = false;
  bool readOnly = false;
  int64_t size = 0;          // bytes
  int64_t modTimeNanos = 0;  // last modification, nanoseconds since the Unix epoch
};

// Following symbolic links. Errors: "stat <path>: <reason>", with ErrFileNotFound or
// ErrFilePermission (file_identity.h) as the cause where they apply.
[[nodiscard]] core::Result<FileMetadata> StatFileMetadata(const std::string& path);

// The owner's SID text. Errors as StatFileMetadata.
[[nodiscard]] core::Result<std::string> FileOwnerSID(const std::string& path);

}  // namespace ostrel::platform
