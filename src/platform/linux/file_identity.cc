#include "platform/file_identity.h"

#include <sys/stat.h>

#include "platform/linux/file_identity_errno.h"

namespace ostrel::platform {

const core::Error& ErrFileNotFound() {
  static const core::Error kErr = core::Error::New("file does not exist");
  return kErr;
}

const core::Error& ErrFilePermission() {
  static const core::Error kErr = core::Error::New("permission denied");
  return kErr;
}

namespace linux_impl {
FileStat FromStat(const struct stat& st) {
  FileStat out;
  out.identity.device = static_cast<uint64_t>(st.st_dev);
  out.identity.inode = static_cast<uint64_t>(st.st_ino);
  out.size = static_cast<int64_t>(st.st_size);
  out.modTimeNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return out;
}
}  // namespace linux_impl

core::Result<FileStat> StatFile(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return linux_impl::FileErrno("stat", name, errno);
  return linux_impl::FromStat(st);
}

}  // namespace ostrel::platform
