#pragma once
// PollingFileWatcher: looks at the file's information every interval (250 ms by default) and
// derives the changes from its size, modification time and identity (device and inode).
//
// Thread-safety: see FileWatcher. One polling task per subscription; the destructor waits for it,
// so the lifetime must have been killed (or the file gone) before the watcher is destroyed.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tail/watch/file_watcher.h"

namespace ostrel::tail::watch {

inline constexpr std::chrono::milliseconds kDefaultPollInterval{250};

class PollingFileWatcher final : public FileWatcher {
 public:
  explicit PollingFileWatcher(std::string filename, std::chrono::nanoseconds interval = kDefaultPollInterval);
  ~PollingFileWatcher() override;

  core::Error BlockUntilExists(const std::shared_ptr<util::Lifetime>& lifetime) override;
  core::Result<std::shared_ptr<FileChanges>> ChangeEvents(
      const std::shared_ptr<util::Lifetime>& lifetime, int64_t position,
      std::optional<platform::FileIdentity> opened) override;

  const std::string& Filename() const { return filename_; }
  // The last size seen by the polling task.
  int64_t Size() const { return size_.load(); }

 private:
  const std::string filename_;
  const std::chrono::nanoseconds interval_;
  std::atomic<int64_t> size_{0};
  std::jthread poller_;
};

}  // namespace ostrel::tail::watch
