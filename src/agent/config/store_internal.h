#pragma once
// Pieces shared by the configuration sources: the store's layers and lock, the YAML form of
// values, and whole-file writes. Internal to agent/config.

#include <filesystem>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "core/value.h"

namespace ostrel::agent::config::internal {

// The process-wide store. Lock `mu` shared to read, exclusively to change a layer.
struct Store {
  std::shared_mutex mu;
  core::Value::Map override;  // Set() at run time
  core::Value::Map file;      // the file layer, keys lowercase
  std::string fileUsed;
};
Store& TheStore();

std::string Lower(std::string_view s);

// Lookups and merges on the layers; the caller holds the lock (shared at least).
core::Value GetLocked(const Store& s, std::string_view key);
core::Value::Map AllSettingsLocked(const Store& s);

// YAML text <-> values. Map keys are lowercased except inside lists.
[[nodiscard]] core::Result<core::Value::Map> ParseYAMLConfig(const std::string& text);
std::string EmitYAML(const core::Value::Map& settings);

// True when the settings hold a non-empty intake key or token: such files are owner-only.
bool HoldsSecrets(const core::Value::Map& settings);

[[nodiscard]] core::Result<std::string> ReadFile(const std::filesystem::path& path);
// Replaces `path` with `data`: written to a sibling temporary file that already has `mode`, then
// renamed over the destination, so a reader never sees a partial file nor a wider mode.
[[nodiscard]] core::Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                                          std::filesystem::perms mode);
// Creates the directory and its parents; new ones are owner-only.
[[nodiscard]] core::Error MakeDirs(const std::filesystem::path& dir);

}  // namespace ostrel::agent::config::internal
