#pragma once
// An in-process intake for tests: cpp-httplib on 127.0.0.1 with a free port, answering "/batch"
// with a scripted status and recording every request.

#include <httplib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::agent::event::testing {

struct ReceivedRequest {
  std::string body;
  std::string contentType;
  std::string userAgent;
  size_t headerCount = 0;
  bool hasAuthorization = false;
  bool hasAcceptEncoding = false;
};

class IntakeServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };
  // Called for each request with its index (from 0); returns the answer.
  using Script = std::function<Answer(int index, const ReceivedRequest& request)>;

  explicit IntakeServer(Script script) : script_(std::move(script)) {
    server_.Post("/batch", [this](const httplib::Request& req, httplib::Response& res) {
      ReceivedRequest r{
          req.body,           req.get_header_value("Content-Type"), req.get_header_value("User-Agent"),
          req.headers.size(), req.has_header("Authorization"),      req.has_header("Accept-Encoding")};
      int index = 0;
      {
        std::lock_guard lock(mu_);
        index = static_cast<int>(requests_.size());
        requests_.push_back(r);
      }
      Answer a = script_(index, r);
      res.status = a.status;
      if (!a.body.empty()) res.set_content(a.body, "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The socket already listens after the bind; connections wait in its backlog until accepted.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is ignored until the accept loop runs, so wait for it.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~IntakeServer() {
    server_.stop();
    thread_.join();
  }
  IntakeServer(const IntakeServer&) = delete;
  IntakeServer& operator=(const IntakeServer&) = delete;

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/batch"; }
  std::vector<ReceivedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  Script script_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<ReceivedRequest> requests_;
};

}  // namespace ostrel::agent::event::testing
