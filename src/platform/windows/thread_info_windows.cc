// Which process a thread belongs to, on Windows: a thread handle with the limited query right
// (granted even for threads of protected processes) and GetProcessIdOfThread.

#include <string>

#include "platform/thread_info.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_api.h"

namespace ostrel::platform {

const core::Error& ErrThreadNotExist() {
  static const core::Error kErr = core::Error::New("thread does not exist");
  return kErr;
}

namespace {

using windows_impl::OwnedHandle;

// The one place where system error codes of this facility become errors: OpenThread answers an ID
// that no thread has with ERROR_INVALID_PARAMETER.
core::Error threadError(const std::string& what, DWORD code) {
  std::string message = what + ": " + windows_impl::SystemMessage(code);
  if (code == ERROR_INVALID_PARAMETER) {
    return core::Error::Make<core::ErrorData>(std::move(message), ErrThreadNotExist().Data(), code);
  }
  return core::Error::WithCode(std::move(message), code);
}

class WindowsThread : public Thread {
 public:
  WindowsThread(int64_t tid, OwnedHandle handle, bool canWait)
      : tid_(tid), handle_(std::move(handle)), canWait_(canWait) {}

  core::Result<int64_t> ProcessID() override {
    // The handle keeps the thread object, and with it the owner's ID, after the thread ends; the
    // contract is to answer for running threads only.
    if (canWait_ && ::WaitForSingleObject(handle_.get(), 0) == WAIT_OBJECT_0) {
      return core::Error::Make<core::ErrorData>("thread " + std::to_string(tid_) + " has ended",
                                                ErrThreadNotExist().Data(), std::nullopt);
    }
    const DWORD pid = ::GetProcessIdOfThread(handle_.get());
    if (pid == 0) return threadError("GetProcessIdOfThread " + std::to_string(tid_), ::GetLastError());
    return static_cast<int64_t>(pid);
  }

 private:
  const int64_t tid_;
  OwnedHandle handle_;
  const bool canWait_;
};

class WindowsThreadInfo : public ThreadInfo {
 public:
  core::Result<std::unique_ptr<Thread>> OpenThread(int64_t tid) override {
    const std::string what = "OpenThread " + std::to_string(tid);
    // Thread IDs are 32-bit; anything else names no thread rather than a truncated other one.
    if (tid <= 0 || tid > 0xFFFFFFFFLL) return threadError(what, ERROR_INVALID_PARAMETER);
    const DWORD id = static_cast<DWORD>(tid);
    HANDLE h = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id);
    bool canWait = true;
    if (!h && ::GetLastError() == ERROR_ACCESS_DENIED) {
      h = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, id);
      canWait = false;
    }
    if (!h) return threadError(what, ::GetLastError());
    return std::unique_ptr<Thread>(std::make_unique<WindowsThread>(tid, OwnedHandle(h), canWait));
  }
};

}  // namespace

std::unique_ptr<ThreadInfo> NewThreadInfo() { return std::make_unique<WindowsThreadInfo>(); }

}  // namespace ostrel::platform
