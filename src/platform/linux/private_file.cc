#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace ostrel::platform {

namespace {

core::Error errnoError(std::string_view op, const std::filesystem::path& path, int err) {
  return core::Error::WithCode(std::string(op) + " " + path.string() + ": " + std::strerror(err), err);
}

// Closes the descriptor on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

core::Error writeAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return core::Error();
}

void syncDirectory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

core::Error WriteOwnerOnlyFile(const std::string& name, std::string_view data, bool keepExisting) {
  const std::filesystem::path path(name);
  std::string tmpl = path.string() + ".tmp-XXXXXX";
  // mkstemp creates the file with mode 0600 and O_EXCL, so nobody else can have it open.
  Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) return errnoError("open", path, errno);
  const std::filesystem::path tmp(tmpl);
  auto fail = [&](core::Error err) {
    ::unlink(tmp.c_str());
    return err;
  };
  if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) return fail(errnoError("chmod", tmp, errno));
  if (core::Error err = writeAll(fd.get(), data, tmp)) return fail(err);
  if (::fsync(fd.get()) != 0) return fail(errnoError("sync", tmp, errno));
  if (::close(fd.release()) != 0) return fail(errnoError("close", tmp, errno));
  if (keepExisting) {
    // link() refuses to replace an existing name, unlike rename().
    if (::link(tmp.c_str(), path.c_str()) != 0) return fail(errnoError("create", path, errno));
    ::unlink(tmp.c_str());
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(errnoError("rename", path, errno));
  }
  syncDirectory(path.parent_path());
  return core::Error();
}

}  // namespace ostrel::platform
