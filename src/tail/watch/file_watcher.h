#pragma once
// FileWatcher: how a tail learns that its file appeared, grew, shrank or went away.
//
// Thread-safety: one watcher belongs to one tail; its methods are called from the tail's task.
// A subscription's background work ends when the lifetime dies or the file is gone.

#include <cstdint>
#include <memory>
#include <optional>

#include "core/error.h"
#include "core/result.h"
#include "platform/file_identity.h"
#include "tail/util/lifetime.h"
#include "tail/watch/file_changes.h"

namespace ostrel::tail::watch {

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
  // Returns once the file exists; util::ErrDying() when the lifetime ended first.
  [[nodiscard]] virtual core::Error BlockUntilExists(const std::shared_ptr<util::Lifetime>& lifetime) = 0;
  // Starts watching the file, whose reader stands at byte `position`. `opened` is the identity of
  // the file the reader has open, when known: if the name already denotes another file (it was
  // replaced before the watch began), the change is reported as a deletion at once.
  [[nodiscard]] virtual core::Result<std::shared_ptr<FileChanges>> ChangeEvents(
      const std::shared_ptr<util::Lifetime>& lifetime, int64_t position,
      std::optional<platform::FileIdentity> opened) = 0;
};

}  // namespace ostrel::tail::watch
