#pragma once
// Owner-only (mode 0600) files written whole: the content goes to a temporary file in the same
// directory, is flushed to disk, and only then takes the final name, so a crash never leaves a
// truncated key or identifier behind.

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace ostrel::agent::cnc {

enum class ExistingFile { kReplace, kKeep };

// Writes `data` to `path` with mode 0600. With kKeep an existing file wins: the call fails with an
// error whose code is EEXIST and the file is left as it was.
[[nodiscard]] core::Error WritePrivateFile(const std::filesystem::path& path, std::string_view data,
                                           ExistingFile existing);

}  // namespace ostrel::agent::cnc
