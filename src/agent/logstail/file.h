#pragma once
// File: one file being tailed (a concrete path with its entry's intake key and character set) and
// how far it has been read.
//
// Two positions are kept. The accepted one (`offset`, and with its file identity Accepted()) is
// just after the last line the pipeline took; it is where a new tail of the path resumes during this
// run. The settled one is just after the last line that is delivered, durably spooled or finally
// refused with every line before it; it is what the offsets cache records, so that a crash loses
// nothing and repeats only what was still in flight.
//
// Thread-safety: the names are immutable; `offset` is written by the file's tail task and read by
// others atomically; the positions are guarded by the file's own lock.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/file_identity.h"

namespace ostrel::agent::logstail {

// A byte position and the file it belongs to (none when unknown, as for a cache written without
// identities).
struct FilePosition {
  int64_t offset = 0;
  std::optional<platform::FileIdentity> identity;

  friend bool operator==(const FilePosition&, const FilePosition&) = default;
};

struct File {
  File(std::string filePath, std::string intakeKey, std::string encoding, int64_t startOffset = 0)
      : FilePath(std::move(filePath)),
        IntakeKey(std::move(intakeKey)),
        Encoding(std::move(encoding)),
        offset(startOffset),
        accepted_{startOffset, std::nullopt},
        settled_{startOffset, std::nullopt} {}

  const std::string FilePath;
  const std::string IntakeKey;
  const std::string Encoding;
  // Byte position just after the last line the pipeline accepted; 0 for a file never read.
  std::atomic<int64_t> offset;

  // Where the tail starts, before it starts: both positions begin there.
  void Start(const FilePosition& at) {
    std::lock_guard lock(mu_);
    offset.store(at.offset);
    accepted_ = settled_ = at;
  }
  FilePosition Accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  void SetAccepted(const FilePosition& at) {
    std::lock_guard lock(mu_);
    offset.store(at.offset);
    accepted_ = at;
  }
  FilePosition Settled() const {
    std::lock_guard lock(mu_);
    return settled_;
  }
  void SetSettled(const FilePosition& at) {
    std::lock_guard lock(mu_);
    settled_ = at;
  }

 private:
  mutable std::mutex mu_;
  FilePosition accepted_;  // guarded by mu_
  FilePosition settled_;   // guarded by mu_
};

}  // namespace ostrel::agent::logstail
