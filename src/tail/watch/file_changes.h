#pragma once
// FileChanges: what a watcher has noticed about a followed file since the reader last looked.
// Three one-slot queues (modified, truncated, deleted); a notice on a full slot merges with the
// one waiting, so watchers never block.
//
// Thread-safety: every member is safe from any thread; Next is meant for the single reader.

#include <condition_variable>
#include <mutex>

#include "core/context.h"

namespace ostrel::tail::watch {

enum class Change { kNone, kModified, kTruncated, kDeleted };

class FileChanges {
 public:
  void NotifyModified() { notify(modified_); }
  void NotifyTruncated() { notify(truncated_); }
  void NotifyDeleted() { notify(deleted_); }

  // Waits for a notice and takes it; kNone when `dying` ended first. When several are waiting,
  // truncation is reported first, then deletion, then modification.
  Change Next(const core::Context& dying);
  // Takes a waiting notice without blocking (kNone when there is none).
  Change Take();

 private:
  void notify(bool& slot);
  Change takeLocked();  // requires mu_

  std::mutex mu_;
  std::condition_variable cv_;
  bool modified_ = false;   // guarded by mu_
  bool truncated_ = false;  // guarded by mu_
  bool deleted_ = false;    // guarded by mu_
};

}  // namespace ostrel::tail::watch
