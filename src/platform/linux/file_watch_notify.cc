#include "platform/file_watch_notify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/linux/file_identity_errno.h"

namespace ostrel::platform {

const core::Error& ErrNotifierClosed() {
  static const core::Error kErr = core::Error::New("change notifier closed");
  return kErr;
}

const core::Error& ErrNotifierInterrupted() {
  static const core::Error kErr = core::Error::New("interrupted system call");
  return kErr;
}

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_MOVED_FROM;

unsigned opsOf(uint32_t mask) {
  unsigned ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kChangeCreate;
  if (mask & IN_MODIFY) ops |= kChangeWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= kChangeRemove;
  if (mask & (IN_MOVE_SELF | IN_MOVED_FROM)) ops |= kChangeRename;
  if (mask & IN_ATTRIB) ops |= kChangeAttrib;
  return ops;
}

class InotifyNotifier final : public ChangeNotifier {
 public:
  InotifyNotifier(int inotifyFd, int wakeFd) : fd_(inotifyFd), wakeFd_(wakeFd) {}
  ~InotifyNotifier() override {
    ::close(fd_);
    ::close(wakeFd_);
  }
  InotifyNotifier(const InotifyNotifier&) = delete;
  InotifyNotifier& operator=(const InotifyNotifier&) = delete;

  core::Error Add(const std::string& path) override {
    std::lock_guard lock(mu_);
    if (closed_) return ErrNotifierClosed();
    const int wd = ::inotify_add_watch(fd_, path.c_str(), kWatchMask);
    if (wd < 0) return linux_impl::FileErrno("inotify_add_watch", path, errno);
    paths_[wd] = path;
    return {};
  }

  core::Error Remove(const std::string& path) override {
    std::lock_guard lock(mu_);
    for (auto it = paths_.begin(); it != paths_.end(); ++it) {
      if (it->second != path) continue;
      const int wd = it->first;
      paths_.erase(it);
      // The kernel may already have dropped the watch (the file is gone): not an error.
      if (::inotify_rm_watch(fd_, wd) != 0 && errno != EINVAL) {
        return linux_impl::FileErrno("inotify_rm_watch", path, errno);
      }
      return {};
    }
    return core::Error::New("can't remove non-existent inotify watch for: " + path);
  }

  core::Result<std::vector<ChangeEvent>> Read() override {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) return ErrNotifierInterrupted();
        return linux_impl::FileErrno("poll", "", errno);
      }
      if (fds[1].revents) return ErrNotifierClosed();
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EAGAIN) continue;
        if (errno == EINTR) return ErrNotifierInterrupted();
        return linux_impl::FileErrno("read", "inotify", errno);
      }
      std::vector<ChangeEvent> events;
      std::lock_guard lock(mu_);
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event ev;
        std::memcpy(&ev, buffer + off, sizeof ev);
        const char* name = buffer + off + sizeof(inotify_event);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
        auto it = paths_.find(ev.wd);
        if (it == paths_.end()) continue;
        std::string full = it->second;
        if (ev.len > 0) {
          const std::string entry(name, strnlen(name, ev.len));
          if (!entry.empty()) full += (full.empty() || full.back() != '/' ? "/" : "") + entry;
        }
        if (ev.mask & IN_IGNORED) {
          paths_.erase(it);
          continue;
        }
        if (const unsigned ops = opsOf(ev.mask); ops != 0) events.push_back({std::move(full), ops});
      }
      if (!events.empty()) return events;
    }
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }

 private:
  const int fd_;
  const int wakeFd_;
  std::mutex mu_;
  std::map<int, std::string> paths_;  // guarded by mu_
  bool closed_ = false;               // guarded by mu_
};

}  // namespace

core::Result<std::unique_ptr<ChangeNotifier>> NewChangeNotifier() {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return linux_impl::FileErrno("inotify_init1", "", errno);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return linux_impl::FileErrno("eventfd", "", err);
  }
  return std::unique_ptr<ChangeNotifier>(std::make_unique<InotifyNotifier>(fd, wake));
}

}  // namespace ostrel::platform
