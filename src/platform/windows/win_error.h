#pragma once
// The one place where Windows error codes of file operations become Errors: "<op> <name>:
// <system text>", with the code kept and the matching sentinel of file_identity.h as the cause.

#include <windows.h>

#include <memory>
#include <string>

#include "core/error.h"
#include "platform/file_identity.h"
#include "platform/windows/wide.h"

namespace ostrel::platform::windows_impl {

// The system's own text for `code`, without the line break it ends with.
inline std::string SystemMessage(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0 && text) out = Narrow(std::wstring_view(text, n));
  if (text) ::LocalFree(text);
  while (!out.empty() &&
         (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  if (out.empty()) out = "Windows error " + std::to_string(code);
  return out;
}

inline bool IsNotFound(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME ||
         code == ERROR_BAD_NETPATH;
}

inline core::Error FileError(const std::string& op, const std::string& name, DWORD code) {
  std::string message = op;
  if (!name.empty() || op == "open") message += " " + name;
  message += ": ";
  message += SystemMessage(code);
  std::shared_ptr<const core::ErrorData> cause;
  if (IsNotFound(code)) cause = ErrFileNotFound().Data();
  if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) cause = ErrFilePermission().Data();
  return core::Error::Make<core::ErrorData>(std::move(message), std::move(cause), static_cast<int64_t>(code));
}

// The last error of the calling thread, taken at once so that no later call can replace it.
inline core::Error LastFileError(const std::string& op, const std::string& name) {
  return FileError(op, name, ::GetLastError());
}

// Owns a handle from CreateFileW and closes it once.
class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  ~UniqueHandle() { Close(); }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  bool Valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE Get() const { return h_; }
  // False when closing failed: for a written file that is where a late write error shows.
  bool Close() {
    if (!Valid()) return true;
    const BOOL ok = ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return ok != 0;
  }

 private:
  HANDLE h_;
};

// 100-nanosecond intervals since 1601 to nanoseconds since the Unix epoch.
inline int64_t FileTimeToUnixNanos(const FILETIME& ft) {
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr int64_t kEpochDelta = 116444736000000000;  // 1601-01-01 to 1970-01-01 in ticks
  return (static_cast<int64_t>(ticks) - kEpochDelta) * 100;
}

}  // namespace ostrel::platform::windows_impl
