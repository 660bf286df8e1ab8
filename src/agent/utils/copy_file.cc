#include "agent/utils/copy_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/errorf.h"
#include "core/log.h"

namespace ostrel::agent::utils {
namespace {

core::Error pathError(std::string_view op, const std::string& path, int err) {
  return core::Error::WithCode(fmt::format("{} {}: {}", op, path, std::strerror(err)), err);
}

core::Error copyFileContents(const std::string& source, const std::string& destination) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return pathError("open", source, errno);
  core::Error result;
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    result = core::Errorf("failed to retrieve stats for file: {}, err: {}", source,
                          pathError("stat", source, errno));
  } else {
    const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
      result = pathError("open", destination, errno);
    } else {
      char buf[64 * 1024];
      for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
          if (errno == EINTR) continue;
          result = pathError("read", source, errno);
          break;
        }
        ssize_t done = 0;
        while (done < n) {
          const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
          if (w < 0) {
            if (errno == EINTR) continue;
            result = pathError("write", destination, errno);
            break;
          }
          done += w;
        }
        if (result) break;
      }
      if (!result && ::fsync(out) != 0) result = pathError("sync", destination, errno);
      if (::close(out) != 0 && !result) result = pathError("close", destination, errno);
    }
  }
  if (::close(in) != 0) log::Error().Err(pathError("close", source, errno)).Msg("Error closing the file");
  return result;
}

}  // namespace

std::string modeText(unsigned mode) {
  std::string s(10, '-');
  if (S_ISDIR(mode))
    s[0] = 'd';
  else if (S_ISLNK(mode))
    s[0] = 'L';
  else if (S_ISFIFO(mode))
    s[0] = 'p';
  else if (S_ISSOCK(mode))
    s[0] = 'S';
  else if (S_ISCHR(mode))
    s[0] = 'c';
  else if (S_ISBLK(mode))
    s[0] = 'D';
  static const char* kRwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    if (mode & (1u << (8 - i))) s[static_cast<size_t>(i + 1)] = kRwx[i];
  }
  return s;
}

core::Error CopyFile(const std::string& source, const std::string& destination) {
  struct stat src {};
  if (::stat(source.c_str(), &src) != 0) return pathError("stat", source, errno);
  if (!S_ISREG(src.st_mode)) {
    return core::Error::New(fmt::format("CopyFile: non-regular source file {} ({})",
                                        std::filesystem::path(source).filename().string(),
                                        core::Quote(modeText(src.st_mode))));
  }
  struct stat dst {};
  if (::stat(destination.c_str(), &dst) != 0) {
    if (errno != ENOENT) return pathError("stat", destination, errno);
    return copyFileContents(source, destination);
  }
  if (!S_ISREG(dst.st_mode)) {
    return core::Error::New(fmt::format("CopyFile: non-regular destination file {} ({})",
                                        std::filesystem::path(destination).filename().string(),
                                        core::Quote(modeText(dst.st_mode))));
  }
  if (src.st_dev == dst.st_dev && src.st_ino == dst.st_ino) return {};
  return copyFileContents(source, destination);
}

}  // namespace ostrel::agent::utils
