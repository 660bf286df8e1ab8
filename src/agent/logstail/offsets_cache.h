#pragma once
// The offsets cache: one JSON object mapping the concrete path of each tailed file to the byte
// position just after the last line handed to its pipeline, so that a restart resumes there.
// Format and guarantees: docs/offsets-cache.md.
//
// Thread-safety: the functions have no shared state; the watcher task is the only writer of the
// file.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace ostrel::agent::logstail {

inline constexpr std::string_view kOffsetsCacheFileName = "offsets.json";

using Offsets = std::map<std::string, int64_t>;

// The JSON text: members sorted by path, "<", ">" and "&" written as \u003c, \u003e, \u0026, no
// trailing newline.
std::string EncodeOffsets(const Offsets& offsets);
// Reads an object of path -> integer; anything else is an error and yields nothing.
[[nodiscard]] core::Result<Offsets> DecodeOffsets(std::string_view text);

// Reads the cache at `path`. A missing file is normal and gives nothing; another read failure logs
// "Could not read offsets cache file", a decoding failure "Could not unmarshall offsets from file",
// and both give nothing.
Offsets LoadOffsetsCache(const std::string& path);
// Replaces the cache at `path` with `offsets`; a failure logs "Could not save offsets to file".
void StoreOffsetsCache(const std::string& path, const Offsets& offsets);

// Writes `bytes` to `path` so that at any instant the file is either its previous content or all
// of `bytes`: a temporary file beside it, flushed to disk, renamed over it, then the directory
// flushed. The file gets exactly `mode`, whatever the process's umask.
[[nodiscard]] core::Error WriteFileAtomically(const std::string& path, std::string_view bytes, unsigned mode);

}  // namespace ostrel::agent::logstail
