#include <windows.h>

#include <memory>

#include "platform/thread_info.h"
#include "platform/windows/win_error.h"

namespace ostrel::platform {
namespace {

using windows_impl::SystemMessage;

class WindowsThread : public Thread {
 public:
  WindowsThread(HANDLE h, int64_t tid) : h_(h), tid_(tid) {}

  core::Result<int64_t> ProcessID() override {
    const DWORD pid = ::GetProcessIdOfThread(h_.Get());
    if (pid == 0) {
      const DWORD code = ::GetLastError();
      return core::Error::WithCode(
          "GetProcessIdOfThread " + std::to_string(tid_) + ": " + SystemMessage(code),
          static_cast<int64_t>(code));
    }
    return static_cast<int64_t>(pid);
  }

 private:
  windows_impl::UniqueHandle h_;
  int64_t tid_;
};

class WindowsThreadInfo : public ThreadInfo {
 public:
  core::Result<std::unique_ptr<Thread>> OpenThread(int64_t tid) override {
    if (tid <= 0 || tid > 0xffffffffLL) return ErrThreadNotExist();
    HANDLE h = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(tid));
    if (!h) {
      const DWORD code = ::GetLastError();
      std::string message = "OpenThread " + std::to_string(tid) + ": " + SystemMessage(code);
      // An ID that names no thread is refused as an invalid parameter.
      if (code == ERROR_INVALID_PARAMETER) {
        return core::Error::Make<core::ErrorData>(std::move(message), ErrThreadNotExist().Data(),
                                                  static_cast<int64_t>(code));
      }
      return core::Error::WithCode(std::move(message), static_cast<int64_t>(code));
    }
    return std::unique_ptr<Thread>(std::make_unique<WindowsThread>(h, tid));
  }
};

}  // namespace

const core::Error& ErrThreadNotExist() {
  static const core::Error kErr = core::Error::New("thread does not exist");
  return kErr;
}

std::unique_ptr<ThreadInfo> NewThreadInfo() { return std::make_unique<WindowsThreadInfo>(); }

}  // namespace ostrel::platform
