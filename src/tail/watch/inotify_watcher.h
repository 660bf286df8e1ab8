#pragma once
// InotifyFileWatcher: learns of changes from change notifications through the process-wide
// InotifyTracker, with no polling.
//
// Thread-safety: see FileWatcher. One task per subscription; the destructor waits for it, so the
// lifetime must have been killed (or the file gone) before the watcher is destroyed.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "tail/watch/file_watcher.h"
#include "tail/watch/inotify_tracker.h"

namespace ostrel::tail::watch {

class InotifyFileWatcher final : public FileWatcher {
 public:
  // `tracker` null: the process-wide one.
  explicit InotifyFileWatcher(std::string filename, InotifyTracker* tracker = nullptr);
  ~InotifyFileWatcher() override;

  core::Error BlockUntilExists(const std::shared_ptr<util::Lifetime>& lifetime) override;
  core::Result<std::shared_ptr<FileChanges>> ChangeEvents(
      const std::shared_ptr<util::Lifetime>& lifetime, int64_t position,
      std::optional<platform::FileIdentity> opened) override;

  const std::string& Filename() const { return filename_; }
  int64_t Size() const { return size_.load(); }

 private:
  core::Result<InotifyTracker*> tracker();

  const std::string filename_;
  InotifyTracker* tracker_;
  std::atomic<int64_t> size_{0};
  std::jthread task_;
};

}  // namespace ostrel::tail::watch
