#include "platform/file_metadata.h"

// clang-format off
// The security headers need the base types of windows.h declared before them.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include "platform/windows/file_info.h"
#include "platform/windows/win_error.h"

namespace ostrel::platform {

core::Result<FileMetadata> StatFileMetadata(const std::string& path) {
  auto info = windows_impl::FileInformation(path);
  if (!info) return info.error();
  FileMetadata out;
  out.directory = (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out.readOnly = (info->dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  out.size = static_cast<int64_t>((static_cast<uint64_t>(info->nFileSizeHigh) << 32) | info->nFileSizeLow);
  out.modTimeNanos = windows_impl::FileTimeToUnixNanos(info->ftLastWriteTime);
  return out;
}

core::Result<std::string> FileOwnerSID(const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring wide = windows_impl::Widen(path);
  // GetNamedSecurityInfoW returns its status rather than setting the thread's last error.
  const DWORD rc = ::GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                           nullptr, nullptr, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return windows_impl::FileError("stat", path, rc);
  wchar_t* text = nullptr;
  const bool converted = owner != nullptr && ::ConvertSidToStringSidW(owner, &text);
  const DWORD convertErr = converted ? ERROR_SUCCESS : ::GetLastError();
  std::string sid = converted ? windows_impl::Narrow(text) : std::string();
  if (text) ::LocalFree(text);
  ::LocalFree(descriptor);
  if (!converted) return windows_impl::FileError("stat", path, owner ? convertErr : ERROR_INVALID_SID);
  return sid;
}

}  // namespace ostrel::platform
