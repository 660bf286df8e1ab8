#include "platform/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/file_identity_errno.h"
#include "platform/linux/unique_fd.h"

namespace ostrel::platform {

core::Error AppendWholeFile(const std::string& path, std::string& out) {
  using linux_impl::FileErrno;
  linux_impl::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return FileErrno("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return FileErrno("stat", path, errno);
  // Sized from the file's length (one byte more, to see the end in the same read); a file that
  // grows meanwhile, or reports no size, is read to its end all the same.
  const size_t start = out.size();
  size_t used = start;
  out.resize(start + static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 1);
  for (;;) {
    if (used == out.size()) out.resize(start + (out.size() - start) * 2);
    const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.resize(start);
      return FileErrno("read", path, errno);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  return {};
}

core::Result<std::string> ReadWholeFile(const std::string& path) {
  std::string bytes;
  if (core::Error err = AppendWholeFile(path, bytes)) return err;
  return bytes;
}

}  // namespace ostrel::platform
