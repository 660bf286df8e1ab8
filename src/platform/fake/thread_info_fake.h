#pragma once
// A scripted thread table for tests of the callers of ThreadInfo. Handles read the table when
// asked, so a thread removed after OpenThread() answers with "thread does not exist". Operations
// can be scripted to fail with an error or to throw, and the fake counts the handles it opened and
// that were closed.
//
// Thread-safety: safe from any thread (one mutex over the table). Handles must not outlive it.

#include <exception>
#include <map>
#include <mutex>
#include <string>

#include "platform/thread_info.h"

namespace ostrel::platform::fake {

class FakeThreadInfo : public ThreadInfo {
 public:
  // Thread `tid` belongs to process `pid`.
  void Add(int64_t tid, int64_t pid);
  void Remove(int64_t tid);
  // Every call of `operation` ("OpenThread" or "ProcessID") fails with `err` until cleared with an
  // empty error.
  void SetFailure(const std::string& operation, core::Error err);
  // Every call of `operation` throws `fault` until cleared with a null pointer.
  void SetFault(const std::string& operation, std::exception_ptr fault);
  int OpenedHandles() const;
  int ClosedHandles() const;

  core::Result<std::unique_ptr<Thread>> OpenThread(int64_t tid) override;

  // Used by the handles.
  core::Result<int64_t> processOf(int64_t tid);
  void closed();

 private:
  // Throws the scripted fault, or returns the scripted error, of `operation`.
  core::Error scripted(const std::string& operation) const;

  mutable std::mutex mu_;
  std::map<int64_t, int64_t> table_;
  std::map<std::string, core::Error> failures_;
  std::map<std::string, std::exception_ptr> faults_;
  int opened_ = 0;
  int closed_ = 0;
};

}  // namespace ostrel::platform::fake
