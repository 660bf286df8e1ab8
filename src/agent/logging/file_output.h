#pragma once
// The rotating log file. When a write would make the file exceed MaxSize bytes, the file is
// renamed to a backup "<name>-<UTC time as 2006-01-02T15-04-05.000><ext>" in the same directory
// and a new file is started. When the file is first opened and after each rotation, backups beyond the
// MaxBackups newest and those whose name time is older than MaxAge are deleted; backups are not compressed. A
// line larger than MaxSize is refused. The file is created owner-only (0600).
//
// Thread-safety: Write is safe from any thread; lines are written whole, one at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/log.h"
#include "platform/plain_file.h"

namespace ostrel::agent::logging {

struct RotatingFileOptions {
  std::string Filename;
  int64_t MaxSize = 100 * 1048576;
  int MaxBackups = 5;
  std::chrono::hours MaxAge{24 * 30};
  // The current time; the system clock when empty. Injected by tests.
  std::function<std::chrono::system_clock::time_point()> Now;
};

class RotatingFile : public log::Writer {
 public:
  explicit RotatingFile(RotatingFileOptions options);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes one line; failures are reported on standard error (a log output has nowhere else).
  void Write(log::Level level, std::string_view line) override;
  // The same, returning the failure.
  [[nodiscard]] core::Error WriteLine(std::string_view line);
  // Closes the current file; the next write reopens it.
  void Close();

  // Backup name for a rotation at `t` (exposed for tests).
  std::string BackupName(std::chrono::system_clock::time_point t) const;

 private:
  core::Error openExistingOrNew(size_t writeLen);
  core::Error openNew();
  core::Error rotate();
  void removeOldBackups();
  std::chrono::system_clock::time_point now() const;

  const RotatingFileOptions options_;
  std::mutex mu_;
  platform::PlainFile file_;  // guarded by mu_
  int64_t size_ = 0;          // guarded by mu_
  // Set by the first pass over the backups, at the first open or rotation.
  bool backupsPruned_ = false;  // guarded by mu_
};

}  // namespace ostrel::agent::logging
