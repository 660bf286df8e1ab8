#include "platform/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/file_identity_errno.h"
#include "platform/linux/unique_fd.h"

namespace ostrel::platform {
namespace {

using linux_impl::FileErrno;
using linux_impl::UniqueFd;

core::Error writeAll(int fd, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileErrno("write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

core::Error writeTemp(const std::string& tempPath, std::string_view bytes, unsigned mode) {
  UniqueFd fd(::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (fd.get() < 0) return FileErrno("open", tempPath, errno);
  // The umask must not narrow the mode of a file that other tools of the host read.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return FileErrno("chmod", tempPath, errno);
  if (auto err = writeAll(fd.get(), tempPath, bytes)) return err;
  if (::fsync(fd.get()) != 0) return FileErrno("sync", tempPath, errno);
  if (fd.Close() != 0) return FileErrno("close", tempPath, errno);
  return {};
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

core::Error syncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return FileErrno("open", dir, errno);
  if (::fsync(fd.get()) != 0) return FileErrno("sync", dir, errno);
  return {};
}

}  // namespace

DurableWriteResult WriteFileDurably(const std::string& path, const std::string& tempPath,
                                    std::string_view bytes, unsigned mode, bool flushDirectory) {
  if (auto err = writeTemp(tempPath, bytes, mode)) {
    ::unlink(tempPath.c_str());
    return {err, false};
  }
  if (::rename(tempPath.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(tempPath.c_str());
    return {FileErrno("rename", tempPath, code), false};
  }
  if (!flushDirectory) return {};
  if (auto err = syncDirectory(directoryOf(path))) return {err, true};
  return {};
}

}  // namespace ostrel::platform
