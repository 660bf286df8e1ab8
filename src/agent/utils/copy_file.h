#pragma once
// A file copy that keeps the source's permission bits and leaves the destination on stable
// storage.
//
// Thread-safety: keeps no state.

#include <string>

#include "core/error.h"

namespace ostrel::agent::utils {

// Copies a regular file onto a regular (or absent) destination, truncating it first. Copying a
// file onto itself succeeds without writing. Errors: the stat failures, "CopyFile: non-regular
// source file %s (%q)", "CopyFile: non-regular destination file %s (%q)", "failed to retrieve stats
// for file: %s, err: %w", and the first failure of copying, flushing or closing the destination.
[[nodiscard]] core::Error CopyFile(const std::string& source, const std::string& destination);

// The permission text of a mode, as in "-rw-r--r--" or "drwxr-xr-x" (exposed for tests).
std::string modeText(unsigned mode);

}  // namespace ostrel::agent::utils
