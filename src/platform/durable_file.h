#pragma once
// Crash-safe creation of a file: the bytes go to a temporary name, are flushed to stable storage,
// the file is renamed to its final name and the directory is flushed so that the new name survives
// a power loss too. At any instant the final name either does not exist or holds every byte, so a
// reader that only looks at final names never sees a torn file.
//
// Windows binding: CreateFileW on the temporary name, WriteFile, FlushFileBuffers, then
// MoveFileExW(MOVEFILE_REPLACE_EXISTING, with MOVEFILE_WRITE_THROUGH when the directory is to be
// flushed).
//
// Thread-safety: safe from any thread for distinct paths.

#include <string>
#include <string_view>

#include "core/error.h"

namespace ostrel::platform {

struct DurableWriteResult {
  // Empty on success.
  core::Error err;
  // True when the final name holds the complete content although a later step (flushing the
  // directory) failed: the content is usable, only its name may not survive a power loss.
  bool renamed = false;
};

// Writes `bytes` to `tempPath` (created or truncated, permissions `mode` where the system has
// them), flushes it, renames it to `path` (replacing a file of that name) and, unless
// `flushDirectory` is false, flushes the directory of `path`. On a failure before the rename the
// temporary file is removed. Both paths must be in the same directory.
//
// Without the directory flush the content is still on stable storage before the rename, but a
// power loss may leave it under the temporary name; callers that skip it must recover complete
// temporary files when they start (the spool does).
[[nodiscard]] DurableWriteResult WriteFileDurably(const std::string& path, const std::string& tempPath,
                                                  std::string_view bytes, unsigned mode,
                                                  bool flushDirectory = true);

}  // namespace ostrel::platform
