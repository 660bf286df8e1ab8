#include "agent/event/buffer/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ostrel::agent::event::buffer {
namespace {

core::Error errnoError(std::string_view op, const std::filesystem::path& path, int code) {
  return core::Error::WithCode(std::string(op) + " " + path.string() + ": " + std::strerror(code), code);
}

// Closes on every path; the result of an explicit Close() is reported.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

core::Error writeAll(int fd, const std::filesystem::path& path, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

core::Error writeTemp(const std::filesystem::path& tempPath, std::string_view bytes, unsigned mode) {
  Fd fd(::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (fd.get() < 0) return errnoError("open", tempPath, errno);
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return errnoError("chmod", tempPath, errno);
  if (auto err = writeAll(fd.get(), tempPath, bytes)) return err;
  if (::fsync(fd.get()) != 0) return errnoError("sync", tempPath, errno);
  if (fd.Close() != 0) return errnoError("close", tempPath, errno);
  return {};
}

core::Error syncDirectory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errnoError("open", dir, errno);
  if (::fsync(fd.get()) != 0) return errnoError("sync", dir, errno);
  return {};
}

}  // namespace

DurableWriteError writeFileDurably(const std::filesystem::path& path, const std::filesystem::path& tempPath,
                                   std::string_view bytes, unsigned mode) {
  if (auto err = writeTemp(tempPath, bytes, mode)) {
    ::unlink(tempPath.c_str());
    return {err, false};
  }
  if (::rename(tempPath.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(tempPath.c_str());
    return {errnoError("rename", tempPath, code), false};
  }
  const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  if (auto err = syncDirectory(dir)) return {err, true};
  return {};
}

}  // namespace ostrel::agent::event::buffer
