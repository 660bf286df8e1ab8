#pragma once
// Which process a thread belongs to, for the process tracker (kernel events name threads only).
// /proc here (the Tgid of /proc/<tid>/status); OpenThread and GetProcessIdOfThread on Windows.
//
// A Thread is a handle on one thread, opened by thread ID and closed when destroyed. Opening an ID
// that no running thread has fails with an error that core::Is() matches against
// ErrThreadNotExist(); a thread that ends after OpenThread() answers ProcessID() with an error.
//
// Thread-safety: a ThreadInfo may be shared between threads; a Thread handle belongs to one thread
// at a time.

#include <cstdint>
#include <memory>

#include "core/error.h"
#include "core/result.h"

namespace ostrel::platform {

// "thread does not exist".
const core::Error& ErrThreadNotExist();

class Thread {
 public:
  virtual ~Thread() = default;
  // The ID of the process the thread belongs to.
  [[nodiscard]] virtual core::Result<int64_t> ProcessID() = 0;
};

class ThreadInfo {
 public:
  virtual ~ThreadInfo() = default;
  // A handle with the right to query the thread's owner only.
  [[nodiscard]] virtual core::Result<std::unique_ptr<Thread>> OpenThread(int64_t tid) = 0;
};

// The host's facility.
std::unique_ptr<ThreadInfo> NewThreadInfo();

}  // namespace ostrel::platform
