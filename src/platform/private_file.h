#pragma once
// Files only their owner may read (keys, identifiers), written whole: the content goes to a new
// temporary file in the same directory, is flushed to stable storage, and only then takes the
// final name, so a crash never leaves a truncated file behind.
//
// Windows binding: CreateFileW(CREATE_NEW) with a protected DACL granting SYSTEM and the process's
// user full access (OpenProcessToken, GetTokenInformation(TokenUser), ConvertSidToStringSidW,
// ConvertStringSecurityDescriptorToSecurityDescriptorW), WriteFile, FlushFileBuffers,
// MoveFileExW with MOVEFILE_WRITE_THROUGH (and MOVEFILE_REPLACE_EXISTING to replace).
//
// Thread-safety: safe from any thread for distinct paths.

#include <string>
#include <string_view>

#include "core/error.h"

namespace ostrel::platform {

// Writes `data` to `path` (mode 0600 where the system has modes). With `keepExisting` an existing
// file wins: the call fails with an error whose code is EEXIST and the file is left as it was.
[[nodiscard]] core::Error WriteOwnerOnlyFile(const std::string& path, std::string_view data,
                                             bool keepExisting);

}  // namespace ostrel::platform
