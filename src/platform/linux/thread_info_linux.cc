#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/linux/unique_fd.h"
#include "platform/thread_info.h"

namespace ostrel::platform {

const core::Error& ErrThreadNotExist() {
  static const core::Error kErr = core::Error::New("thread does not exist");
  return kErr;
}

namespace {

using linux_impl::UniqueFd;

// The one place where errno values become errors: a thread directory that is missing, or whose
// thread has ended (ESRCH on a directory opened before), means the thread does not exist.
core::Error threadErrno(const std::string& what, int err) {
  std::string message = what + ": " + std::strerror(err);
  if (err == ENOENT || err == ESRCH) {
    return core::Error::Make<core::ErrorData>(std::move(message), ErrThreadNotExist().Data(), err);
  }
  return core::Error::WithCode(std::move(message), err);
}

// /proc/<tid> reaches every thread by its ID (threads other than a process's first are not listed
// in /proc, but their directories answer). The open directory plays the thread handle.
class ProcfsThread : public Thread {
 public:
  ProcfsThread(int64_t tid, int dirFd) : tid_(tid), dir_(dirFd) {}

  core::Result<int64_t> ProcessID() override {
    const std::string what = "/proc/" + std::to_string(tid_) + "/status";
    const int fd = ::openat(dir_.get(), "status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return threadErrno(what, errno);
    UniqueFd file(fd);
    std::string text;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(file.get(), buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return threadErrno(what, errno);
      break;
    }
    return tgid(what, text);
  }

 private:
  static core::Result<int64_t> tgid(const std::string& what, std::string_view status) {
    constexpr std::string_view kKey = "Tgid:";
    size_t at = 0;
    while (at < status.size()) {
      size_t end = status.find('\n', at);
      if (end == std::string_view::npos) end = status.size();
      std::string_view line = status.substr(at, end - at);
      at = end + 1;
      if (line.substr(0, kKey.size()) != kKey) continue;
      line.remove_prefix(kKey.size());
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      int64_t pid = 0;
      auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
      if (ec == std::errc() && p == line.data() + line.size() && pid > 0) return pid;
      break;
    }
    return core::Error::New(what + ": no thread group ID");
  }

  const int64_t tid_;
  UniqueFd dir_;
};

class ProcfsThreadInfo : public ThreadInfo {
 public:
  core::Result<std::unique_ptr<Thread>> OpenThread(int64_t tid) override {
    const std::string path = "/proc/" + std::to_string(tid);
    // Thread IDs are positive 32-bit numbers; "/proc/0" or "/proc/-1" name nothing either, but are
    // refused here so that no other entry of /proc can be reached through an odd ID.
    if (tid <= 0 || tid > INT32_MAX) {
      return core::Error::Make<core::ErrorData>(path + ": " + std::strerror(ENOENT),
                                                ErrThreadNotExist().Data(), ENOENT);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return threadErrno(path, errno);
    return std::unique_ptr<Thread>(std::make_unique<ProcfsThread>(tid, fd));
  }
};

}  // namespace

std::unique_ptr<ThreadInfo> NewThreadInfo() { return std::make_unique<ProcfsThreadInfo>(); }

}  // namespace ostrel::platform
