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
#include "platform/file_identity.h"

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

// The identities of the files whose offsets the cache holds, kept beside it so that the cache's own
// format stays as it is: path -> the offset recorded with it and the file (device and inode here,
// volume serial number and file ID on Windows) that offset belongs to. An identity counts only while
// its offset equals the cache's offset for the path. Format: docs/offsets-cache.md.
struct IdentityEntry {
  int64_t offset = 0;
  platform::FileIdentity identity;

  friend bool operator==(const IdentityEntry&, const IdentityEntry&) = default;
};
using Identities = std::map<std::string, IdentityEntry>;

// "offsets-identity.json" beside the cache at `offsetsPath`.
std::string IdentityCachePath(const std::string& offsetsPath);
std::string EncodeIdentities(const Identities& identities);
[[nodiscard]] core::Result<Identities> DecodeIdentities(std::string_view text);
// A missing file gives nothing; an unreadable or undecodable one logs "Could not read file
// identities of the offsets cache" and gives nothing (offsets are then used without identity).
Identities LoadIdentityCache(const std::string& path);
// A failure logs "Could not save file identities of the offsets cache".
void StoreIdentityCache(const std::string& path, const Identities& identities);

// Writes `bytes` to `path` so that at any instant the file is either its previous content or all
// of `bytes`: a temporary file beside it, flushed to disk, renamed over it, then the directory
// flushed. The file gets exactly `mode`, whatever the process's umask.
[[nodiscard]] core::Error WriteFileAtomically(const std::string& path, std::string_view bytes, unsigned mode);

}  // namespace ostrel::agent::logstail
