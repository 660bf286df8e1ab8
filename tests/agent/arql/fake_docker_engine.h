#pragma once
// A container engine stand-in for tests: an HTTP/1.1 server on a unix socket that answers each
// request (one per connection) from a handler and records what it received.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::agent::arql::testing {

struct EngineRequest {
  std::string method;
  std::string target;  // path and query
  std::string body;
};

struct EngineResponse {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

class FakeDockerEngine {
 public:
  using Handler = std::function<EngineResponse(const EngineRequest&)>;

  explicit FakeDockerEngine(Handler handler) : handler_(std::move(handler)) {
    char dir[] = "/tmp/fake-engine-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    dir_ = dir;
    path_ = dir_ + "/docker.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 16) != 0)
      std::abort();
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDockerEngine() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  const std::string& SocketPath() const { return path_; }
  std::vector<EngineRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      handle(conn);
      ::close(conn);
    }
  }

  void handle(int conn) {
    std::string data;
    char buf[4096];
    size_t headerEnd;
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::read(conn, buf, sizeof(buf));
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    EngineRequest req;
    const std::string head = data.substr(0, headerEnd);
    const size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    req.method = head.substr(0, sp1);
    req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    for (std::string name : {"Content-Length:", "content-length:"}) {
      if (size_t at = head.find(name); at != std::string::npos)
        length = std::stoul(head.substr(at + name.size()));
    }
    req.body = data.substr(headerEnd + 4);
    while (req.body.size() < length) {
      const ssize_t n = ::read(conn, buf, sizeof(buf));
      if (n <= 0) return;
      req.body.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    const EngineResponse resp = handler_(req);
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) +
                      " X\r\nApi-Version: 1.41\r\nContent-Type: " + resp.contentType +
                      "\r\nContent-Length: " + std::to_string(resp.body.size()) +
                      "\r\nConnection: close\r\n\r\n" + resp.body;
    size_t sent = 0;
    while (sent < out.size()) {
      const ssize_t n = ::send(conn, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  Handler handler_;
  std::string dir_, path_;
  int fd_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<EngineRequest> requests_;
};

}  // namespace ostrel::agent::arql::testing
