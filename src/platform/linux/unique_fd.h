#pragma once
// A file descriptor closed on every path. An explicit Close() reports its result, since close can be
// where a delayed write error surfaces.

#include <unistd.h>

namespace ostrel::platform::linux_impl {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace ostrel::platform::linux_impl
