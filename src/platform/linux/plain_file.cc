#include "platform/plain_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrel::platform {
namespace {

void fill(const struct stat& st, FileStatus& out) {
  out.mode = static_cast<uint32_t>(st.st_mode);
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  out.size = static_cast<int64_t>(st.st_size);
}

int openFlags(OpenMode how) {
  switch (how) {
    case OpenMode::kRead:
      // Non-blocking, so that a name swapped for a FIFO cannot make the open wait for a writer.
      return O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    case OpenMode::kWriteTruncate:
      return O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    case OpenMode::kWriteExclusive:
      return O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    case OpenMode::kAppend:
      return O_WRONLY | O_APPEND | O_CLOEXEC;
    case OpenMode::kAppendNew:
      return O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC;
  }
  return O_RDONLY | O_CLOEXEC;
}

}  // namespace

int PlainFile::Open(const std::string& path, OpenMode how, unsigned mode) {
  Close();
  const int fd = ::open(path.c_str(), openFlags(how), static_cast<mode_t>(mode));
  if (fd < 0) return errno;
  handle_ = fd;
  return 0;
}

int PlainFile::Stat(FileStatus& out) const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return errno;
  fill(st, out);
  return 0;
}

int PlainFile::Read(void* buf, size_t size, size_t& got) {
  got = 0;
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buf, size);
    if (n >= 0) {
      got = static_cast<size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int PlainFile::WriteAll(std::string_view data, size_t& written) {
  written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(static_cast<int>(handle_), data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    written += static_cast<size_t>(n);
  }
  return 0;
}

int PlainFile::Sync() { return ::fsync(static_cast<int>(handle_)) == 0 ? 0 : errno; }

int PlainFile::Close() {
  if (handle_ == kClosed) return 0;
  const int fd = static_cast<int>(handle_);
  handle_ = kClosed;
  return ::close(fd) == 0 ? 0 : errno;
}

int StatPath(const std::string& path, FileStatus& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  fill(st, out);
  return 0;
}

int MakeDirectory(const std::string& path, unsigned mode) {
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

bool IsNotFoundCode(int code) { return code == ENOENT; }

bool IsExistsCode(int code) { return code == EEXIST; }

std::string SystemErrorText(int code) { return std::strerror(code); }

size_t PageSize() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page < 16 ? 16 : static_cast<size_t>(page);
}

void WriteStandardError(std::string_view text) { (void)!::write(2, text.data(), text.size()); }

void WriteStandardOutput(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace ostrel::platform
