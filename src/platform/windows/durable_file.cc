#include "platform/durable_file.h"

#include "platform/windows/win_error.h"

namespace ostrel::platform {
namespace {

using windows_impl::LastFileError;
using windows_impl::UniqueHandle;
using windows_impl::Widen;

core::Error writeTemp(const std::wstring& wideTemp, const std::string& tempPath, std::string_view bytes) {
  UniqueHandle h(::CreateFileW(wideTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) return LastFileError("open", tempPath);
  while (!bytes.empty()) {
    const DWORD ask = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD wrote = 0;
    if (!::WriteFile(h.Get(), bytes.data(), ask, &wrote, nullptr)) return LastFileError("write", tempPath);
    bytes.remove_prefix(wrote);
  }
  if (!::FlushFileBuffers(h.Get())) return LastFileError("sync", tempPath);
  if (!h.Close()) return LastFileError("close", tempPath);
  return {};
}

}  // namespace

// Windows keeps no permission bits: `mode` has nothing to act on, and the file takes the access
// rules its directory passes on (the agent's directories are restricted when they are made).
// MOVEFILE_WRITE_THROUGH returns only once the rename is on disk, which is the directory flush of
// other systems; without it the rename may still sit in the cache when the call returns.
DurableWriteResult WriteFileDurably(const std::string& path, const std::string& tempPath,
                                    std::string_view bytes, unsigned /*mode*/, bool flushDirectory) {
  const std::wstring wideTemp = Widen(tempPath);
  if (auto err = writeTemp(wideTemp, tempPath, bytes)) {
    ::DeleteFileW(wideTemp.c_str());
    return {err, false};
  }
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | (flushDirectory ? MOVEFILE_WRITE_THROUGH : 0);
  if (!::MoveFileExW(wideTemp.c_str(), Widen(path).c_str(), flags)) {
    const core::Error err = LastFileError("rename", tempPath);
    ::DeleteFileW(wideTemp.c_str());
    return {err, false};
  }
  return {};
}

}  // namespace ostrel::platform
