#pragma once
// What Windows tells of the file a name denotes now, through a handle opened for its attributes
// only: such a handle follows symbolic links, opens directories too (backup semantics) and shares
// everything, so it never stands in the way of a writer, a renamer or a deleter.

#include <windows.h>

#include <string>

#include "core/result.h"
#include "platform/windows/win_error.h"

namespace ostrel::platform::windows_impl {

inline core::Result<BY_HANDLE_FILE_INFORMATION> FileInformation(const std::string& name) {
  UniqueHandle h(::CreateFileW(Widen(name).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.Valid()) return LastFileError("stat", name);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.Get(), &info)) return LastFileError("stat", name);
  return info;
}

}  // namespace ostrel::platform::windows_impl
