#include "tail/watch/file_changes.h"

#include <memory>

namespace ostrel::tail::watch {

void FileChanges::notify(bool& slot) {
  {
    std::lock_guard lock(mu_);
    slot = true;
  }
  cv_.notify_all();
}

Change FileChanges::takeLocked() {
  if (truncated_) {
    truncated_ = false;
    return Change::kTruncated;
  }
  if (deleted_) {
    deleted_ = false;
    return Change::kDeleted;
  }
  if (modified_) {
    modified_ = false;
    return Change::kModified;
  }
  return Change::kNone;
}

Change FileChanges::Take() {
  std::lock_guard lock(mu_);
  return takeLocked();
}

Change FileChanges::Next(const core::Context& dying) {
  // Wakes this wait when the lifetime ends; the lock orders the wake-up after the wait began.
  const uint64_t token = dying.OnDone([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  Change got;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return truncated_ || deleted_ || modified_ || dying.Ended(); });
    got = dying.Ended() ? Change::kNone : takeLocked();
  }
  dying.RemoveOnDone(token);
  return got;
}

}  // namespace ostrel::tail::watch
