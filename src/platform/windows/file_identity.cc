#include "platform/file_identity.h"

#include "platform/windows/file_info.h"
#include "platform/windows/win_error.h"

namespace ostrel::platform {

const core::Error& ErrFileNotFound() {
  static const core::Error kErr = core::Error::New("file does not exist");
  return kErr;
}

const core::Error& ErrFilePermission() {
  static const core::Error kErr = core::Error::New("permission denied");
  return kErr;
}

core::Result<FileStat> StatFile(const std::string& name) {
  auto info = windows_impl::FileInformation(name);
  if (!info) return info.error();
  const BY_HANDLE_FILE_INFORMATION& fi = *info;
  FileStat out;
  out.identity.device = fi.dwVolumeSerialNumber;
  out.identity.inode = (static_cast<uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow;
  out.size = static_cast<int64_t>((static_cast<uint64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow);
  out.modTimeNanos = windows_impl::FileTimeToUnixNanos(fi.ftLastWriteTime);
  return out;
}

}  // namespace ostrel::platform
