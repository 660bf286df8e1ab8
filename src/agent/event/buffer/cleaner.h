#pragma once
// The cleaner: every Interval keeps the spool directory under MaxDirSize megabytes (of 1,000,000
// bytes) by deleting the oldest entries first, and retries deletions that failed earlier.
//
// Thread-safety: Monitor() is the cleaner's task body and runs on one thread.

#include <cstdint>
#include <memory>
#include <string>

#include "agent/event/buffer/spool_files.h"
#include "core/context.h"
#include "core/result.h"

namespace ostrel::agent::event::buffer {

inline constexpr core::Duration kDefaultCleanerInterval = std::chrono::minutes(10);
inline constexpr int64_t kDefaultMaxDirSize = 100;  // megabytes

struct CleanerConfig {
  core::Context Context{};    // the pipeline's cleaner context
  std::string FilePath{};     // the spool directory
  core::Duration Interval{};  // 0: 10 minutes
  int64_t MaxDirSize = 0;     // megabytes of 1,000,000 bytes; 0: 100
};

class Cleaner {
 public:
  // Checks every Interval (the first one Interval after the start) until the context ends.
  void Monitor();
  // One pass: pending removals, then the quota.
  void cleanIfNeeded();

 private:
  friend core::Result<std::unique_ptr<Cleaner>> NewCleaner(CleanerConfig config);
  explicit Cleaner(CleanerConfig config) : config_(std::move(config)) {}

  void cleanFilePendingRemoval();
  [[nodiscard]] core::Error clean(int64_t excess);
  int64_t removeFile(const FileEntry& entry);

  const CleanerConfig config_;
};

// Fails with "filePath must be provided", then "context must be provided"; applies the defaults.
[[nodiscard]] core::Result<std::unique_ptr<Cleaner>> NewCleaner(CleanerConfig config);

}  // namespace ostrel::agent::event::buffer
