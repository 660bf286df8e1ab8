#pragma once
// Crash-safe file creation: the bytes go to `tempPath`, are flushed to stable storage, the file is
// renamed to `path` and the directory is flushed so the new name survives a power loss too. At
// any instant `path` either does not exist or holds every byte.
//
// Thread-safety: safe from any thread for distinct paths.

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace ostrel::agent::event::buffer {

struct DurableWriteError {
  core::Error err;
  // True when `path` holds the complete content although a later step (flushing the directory)
  // failed; the content is usable, its name may not survive a power loss.
  bool renamed = false;
};

// Empty `err` on success. On failure before the rename the temporary file is removed.
[[nodiscard]] DurableWriteError writeFileDurably(const std::filesystem::path& path,
                                                 const std::filesystem::path& tempPath,
                                                 std::string_view bytes, unsigned mode);

}  // namespace ostrel::agent::event::buffer
