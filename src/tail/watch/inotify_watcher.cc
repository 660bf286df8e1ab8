#include "tail/watch/inotify_watcher.h"

#include <filesystem>

#include "core/errorf.h"
#include "platform/file_identity.h"

namespace ostrel::tail::watch {

InotifyFileWatcher::InotifyFileWatcher(std::string filename, InotifyTracker* tracker)
    : filename_(std::move(filename)), tracker_(tracker) {}

InotifyFileWatcher::~InotifyFileWatcher() = default;

core::Result<InotifyTracker*> InotifyFileWatcher::tracker() {
  if (tracker_) return tracker_;
  return InotifyTracker::Shared();
}

core::Error InotifyFileWatcher::BlockUntilExists(const std::shared_ptr<util::Lifetime>& lifetime) {
  auto tr = tracker();
  if (!tr.ok()) return tr.error();
  InotifyTracker* tracker = *tr;
  // Subscribed before the watch is placed and the name checked, so a creation in between is seen.
  auto events = tracker->Events(filename_);
  if (core::Error err = tracker->WatchCreate(filename_)) {
    tracker->Cleanup(events);
    return err;
  }
  auto done = [&](core::Error err) {
    tracker->Cleanup(events);
    (void)tracker->RemoveWatchCreate(filename_);
    return err;
  };
  auto st = platform::StatFile(filename_);
  if (st.ok()) return done({});
  if (!core::Is(st.error(), platform::ErrFileNotFound())) return done(st.error());

  std::error_code ec;
  const auto want = std::filesystem::absolute(filename_, ec).lexically_normal();
  for (;;) {
    auto r = events->Recv(lifetime->Dying());
    if (r.status == core::RecvStatus::kCanceled) return done(util::ErrDying());
    if (!r.ok()) return done(core::Error::New("inotify watcher has been closed"));
    if (!(r.value->ops & platform::kChangeCreate)) continue;
    const auto got = std::filesystem::absolute(r.value->name, ec).lexically_normal();
    if (got == want) return done({});
  }
}

core::Result<std::shared_ptr<FileChanges>> InotifyFileWatcher::ChangeEvents(
    const std::shared_ptr<util::Lifetime>& lifetime, int64_t position,
    std::optional<platform::FileIdentity> opened) {
  auto tr = tracker();
  if (!tr.ok()) return tr.error();
  InotifyTracker* tracker = *tr;
  auto changes = std::make_shared<FileChanges>();
  size_.store(position);
  auto events = tracker->Events(filename_);
  if (core::Error err = tracker->Watch(filename_)) {
    tracker->Cleanup(events);
    if (!core::Is(err, platform::ErrFileNotFound())) return err;
    changes->NotifyDeleted();  // gone before the watch could be placed
    return changes;
  }
  // What happened between the reader's last read and the watch being placed produced no event:
  // compare with the reader's file once now.
  auto st = platform::StatFile(filename_);
  if (!st.ok() || (opened && st->identity != *opened)) {
    tracker->Cleanup(events);
    (void)tracker->RemoveWatch(filename_);
    changes->NotifyDeleted();
    return changes;
  }
  if (st->size < position) {
    changes->NotifyTruncated();
  } else if (st->size > position) {
    changes->NotifyModified();
  }
  task_ = std::jthread([this, lifetime, changes, events, tracker, opened] {
    auto finish = [&] {
      tracker->Cleanup(events);
      (void)tracker->RemoveWatch(filename_);
    };
    for (;;) {
      const int64_t prevSize = size_.load();
      auto r = events->Recv(lifetime->Dying());
      if (!r.ok()) return finish();
      const unsigned ops = r.value->ops;
      if (ops & (platform::kChangeRemove | platform::kChangeRename)) {
        finish();
        changes->NotifyDeleted();
        return;
      }
      if (!(ops & (platform::kChangeWrite | platform::kChangeAttrib))) continue;
      auto st = platform::StatFile(filename_);
      if (!st.ok()) {
        finish();
        if (core::Is(st.error(), platform::ErrFileNotFound())) {
          changes->NotifyDeleted();
        } else {
          lifetime->Kill(core::Errorf("Failed to stat file {}: {}", filename_, st.error()));
        }
        return;
      }
      // The event came from the watched file, but the name may already lead to its replacement
      // (a rotation: rename, then a new, still short, file). That is a file gone, not a truncation:
      // the reader must first drain the file it holds.
      if (opened && st->identity != *opened) {
        finish();
        changes->NotifyDeleted();
        return;
      }
      size_.store(st->size);
      if (prevSize > 0 && st->size < prevSize) {
        changes->NotifyTruncated();
      } else {
        changes->NotifyModified();
      }
    }
  });
  return changes;
}

}  // namespace ostrel::tail::watch
