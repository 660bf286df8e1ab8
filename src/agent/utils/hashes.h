#pragma once
// File hashes: MD5, SHA-1 and SHA-256 of a file's bytes in one pass, an exclusion list from the
// configuration (HashesExcludedPaths) and a cache keyed by path.
//
// Thread-safety: every function is safe from any thread; the cache must allow concurrent use.

#include <string>

#include "agent/utils/bytecache/bytecache.h"
#include "core/error.h"
#include "core/result.h"

namespace ostrel::agent::utils {

// Lowercase hexadecimal digests (32, 40 and 64 characters), or all empty for an excluded path.
struct Hashes {
  std::string MD5;
  std::string SHA1;
  std::string SHA256;

  friend bool operator==(const Hashes&, const Hashes&) = default;
};

// True when `path` begins, byte for byte, with any entry of HashesExcludedPaths (read from the
// configuration on every call).
bool IsPathExcluded(const std::string& path);

// Empty hashes for an excluded path; otherwise the digests of the whole file read once. Only
// regular files are read. Errors: the open or stat failure, "path is a directory", "path is not a
// regular file" (a FIFO, a device, a socket), or the read failure (each logged).
[[nodiscard]] core::Result<Hashes> CalculateFileHashes(const std::string& path);

// The cached hashes of `path`, or CalculateFileHashes stored under the path on a miss. Failures
// are not cached.
[[nodiscard]] core::Result<Hashes> ComputeHashWithCache(const std::string& path, bytecache::Cache& cache);

// The cached form of Hashes: the three digests separated by "\n" (exposed for tests).
std::string encodeHashes(const Hashes& h);
core::Result<Hashes> decodeHashes(std::string_view data);

}  // namespace ostrel::agent::utils
