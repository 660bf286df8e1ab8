#pragma once
// File: one file being tailed (a concrete path with its entry's intake key and character set) and
// how far it has been read.
//
// Thread-safety: the names are immutable; `offset` is written by the file's tail task and read by
// the watcher task, atomically.

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

namespace ostrel::agent::logstail {

struct File {
  File(std::string filePath, std::string intakeKey, std::string encoding, int64_t startOffset = 0)
      : FilePath(std::move(filePath)),
        IntakeKey(std::move(intakeKey)),
        Encoding(std::move(encoding)),
        offset(startOffset) {}

  const std::string FilePath;
  const std::string IntakeKey;
  const std::string Encoding;
  // Byte position just after the last line the pipeline accepted; 0 for a file never read.
  std::atomic<int64_t> offset;
};

}  // namespace ostrel::agent::logstail
