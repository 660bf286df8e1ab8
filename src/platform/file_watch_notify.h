#pragma once
// Change notifications for files and directories (inotify here, directory change notifications
// on Windows). One notifier serves many watched paths; its events name the path that changed.
//
// Thread-safety: Add, Remove, Read and Close may be called from different threads; Read is meant
// for a single reader thread. Close wakes a blocked Read, which then reports ErrNotifierClosed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace ostrel::platform {

enum ChangeOp : unsigned {
  kChangeCreate = 1u << 0,
  kChangeWrite = 1u << 1,
  kChangeRemove = 1u << 2,
  kChangeRename = 1u << 3,
  kChangeAttrib = 1u << 4,
};

struct ChangeEvent {
  std::string name;  // the watched path, joined with the entry's name for events inside a directory
  unsigned ops = 0;  // ChangeOp bits
};

// The notifier was closed; Read will not deliver more events.
const core::Error& ErrNotifierClosed();
// A system call was interrupted; harmless, the caller reads again.
const core::Error& ErrNotifierInterrupted();

class ChangeNotifier {
 public:
  virtual ~ChangeNotifier() = default;
  // Watches a file or a directory (a directory reports changes of its entries).
  [[nodiscard]] virtual core::Error Add(const std::string& path) = 0;
  [[nodiscard]] virtual core::Error Remove(const std::string& path) = 0;
  // Waits for events; returns what is pending (at least one event), or an error.
  [[nodiscard]] virtual core::Result<std::vector<ChangeEvent>> Read() = 0;
  virtual void Close() = 0;
};

[[nodiscard]] core::Result<std::unique_ptr<ChangeNotifier>> NewChangeNotifier();

}  // namespace ostrel::platform
