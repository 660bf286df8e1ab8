#include "platform/file_metadata.h"

#include <sys/stat.h>

#include "platform/linux/file_identity_errno.h"

namespace ostrel::platform {

namespace {

core::Result<struct stat> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return linux_impl::FileErrno("stat", path, errno);
  return st;
}

// The relative identifier authority Windows uses for Unix users without an account of their own.
constexpr char kUnixUserSIDPrefix[] = "S-1-22-1-";

}  // namespace

core::Result<FileMetadata> StatFileMetadata(const std::string& path) {
  auto st = statPath(path);
  if (!st.ok()) return st.error();
  FileMetadata out;
  out.directory = S_ISDIR(st->st_mode);
  out.readOnly = (st->st_mode & S_IWUSR) == 0;
  out.size = static_cast<int64_t>(st->st_size);
  out.modTimeNanos = static_cast<int64_t>(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec;
  return out;
}

core::Result<std::string> FileOwnerSID(const std::string& path) {
  auto st = statPath(path);
  if (!st.ok()) return st.error();
  return kUnixUserSIDPrefix + std::to_string(st->st_uid);
}

}  // namespace ostrel::platform
