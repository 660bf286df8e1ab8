#include "tail/watch/polling_watcher.h"

#include <optional>

#include "core/errorf.h"
#include "platform/file_identity.h"

namespace ostrel::tail::watch {

PollingFileWatcher::PollingFileWatcher(std::string filename, std::chrono::nanoseconds interval)
    : filename_(std::move(filename)), interval_(interval) {}

PollingFileWatcher::~PollingFileWatcher() = default;

core::Error PollingFileWatcher::BlockUntilExists(const std::shared_ptr<util::Lifetime>& lifetime) {
  for (;;) {
    auto st = platform::StatFile(filename_);
    if (st.ok()) return {};
    if (!core::Is(st.error(), platform::ErrFileNotFound())) return st.error();
    if (lifetime->Dying().WaitFor(interval_)) return util::ErrDying();
  }
}

core::Result<std::shared_ptr<FileChanges>> PollingFileWatcher::ChangeEvents(
    const std::shared_ptr<util::Lifetime>& lifetime, int64_t position,
    std::optional<platform::FileIdentity> opened) {
  auto changes = std::make_shared<FileChanges>();
  size_.store(position);
  auto orig = platform::StatFile(filename_);
  if (!orig.ok()) {
    // Gone between the last read and now: that is a deletion, not a failure of the tail.
    if (!core::Is(orig.error(), platform::ErrFileNotFound())) return orig.error();
    changes->NotifyDeleted();
    return changes;
  }
  if (opened) orig->identity = *opened;
  // A previous subscription's task has ended (it ends before reporting the file gone); join it.
  poller_ = std::jthread([this, lifetime, changes, origStat = *orig] {
    int64_t prevSize = size_.load();
    std::optional<int64_t> prevModTime;
    while (!lifetime->Dying().WaitFor(interval_)) {
      auto st = platform::StatFile(filename_);
      if (!st.ok()) {
        if (core::Is(st.error(), platform::ErrFileNotFound()) ||
            core::Is(st.error(), platform::ErrFilePermission())) {
          changes->NotifyDeleted();
          return;
        }
        lifetime->Kill(core::Errorf("Failed to stat file {}: {}", filename_, st.error()));
        return;
      }
      if (!platform::SameFile(origStat, *st)) {
        changes->NotifyDeleted();
        return;
      }
      const int64_t size = st->size;
      size_.store(size);
      if (prevSize > 0 && size < prevSize) {
        prevSize = size;
        changes->NotifyTruncated();
        continue;
      }
      if (prevSize > 0 && size > prevSize) {
        prevSize = size;
        changes->NotifyModified();
        continue;
      }
      prevSize = size;
      if (!prevModTime || *prevModTime != st->modTimeNanos) {
        prevModTime = st->modTimeNanos;
        changes->NotifyModified();
      }
    }
  });
  return changes;
}

}  // namespace ostrel::tail::watch
