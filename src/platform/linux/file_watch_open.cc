#include "platform/file_watch_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/file_identity_errno.h"

namespace ostrel::platform {

namespace linux_impl {
FileStat FromStat(const struct stat& st);  // file_identity.cc

namespace {

class FdFile final : public SharedFile {
 public:
  FdFile(std::string name, int fd) : SharedFile(std::move(name)), fd_(fd) {}
  ~FdFile() override { ::close(fd_); }
  FdFile(const FdFile&) = delete;
  FdFile& operator=(const FdFile&) = delete;

  core::Result<size_t> Read(char* buffer, size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return FileErrno("read", Name(), errno);
    }
  }
  core::Result<size_t> Write(const char* data, size_t size) override {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd_, data + done, size - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return FileErrno("write", Name(), errno);
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }
  core::Result<int64_t> Seek(int64_t offset, Whence whence) override {
    int w;
    switch (whence) {
      case Whence::kStart:
        w = SEEK_SET;
        break;
      case Whence::kCurrent:
        w = SEEK_CUR;
        break;
      case Whence::kEnd:
        w = SEEK_END;
        break;
      default:
        return FileErrno("seek", Name(), EINVAL);
    }
    const off_t pos = ::lseek(fd_, static_cast<off_t>(offset), w);
    if (pos < 0) return FileErrno("seek", Name(), errno);
    return static_cast<int64_t>(pos);
  }
  core::Result<FileStat> Stat() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return FileErrno("stat", Name(), errno);
    return FromStat(st);
  }

 private:
  const int fd_;
};

}  // namespace
}  // namespace linux_impl

core::Result<std::unique_ptr<SharedFile>> Open(const std::string& name, unsigned flags, uint32_t mode) {
  if (name.empty()) return linux_impl::FileErrno("open", name, ENOENT);
  int oflags = O_RDONLY;
  if (flags & kOpenWriteOnly) oflags = O_WRONLY;
  if (flags & kOpenReadWrite) oflags = O_RDWR;
  if (flags & kOpenCreate) oflags |= O_CREAT;
  if (flags & kOpenExclusive) oflags |= O_EXCL;
  if (flags & kOpenTruncate) oflags |= O_TRUNC;
  if (flags & kOpenAppend) oflags |= O_APPEND;
  if (flags & kOpenNoInherit) oflags |= O_CLOEXEC;
  int fd;
  do {
    fd = ::open(name.c_str(), oflags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return linux_impl::FileErrno("open", name, errno);
  return std::unique_ptr<SharedFile>(std::make_unique<linux_impl::FdFile>(name, fd));
}

core::Result<std::unique_ptr<SharedFile>> OpenFile(const std::string& name, unsigned flags, uint32_t mode) {
  return Open(name, flags | kOpenNoInherit, mode);
}

}  // namespace ostrel::platform
