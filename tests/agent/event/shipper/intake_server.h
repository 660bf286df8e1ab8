#pragma once
// An in-process intake for tests: cpp-httplib on 127.0.0.1 with a free port, answering "/batch"
// with a scripted status and recording every request.

#include <httplib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/running_http_server.h"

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
    http_.server.Post("/batch", [this](const httplib::Request& req, httplib::Response& res) {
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
    http_.start();
  }
  IntakeServer(const IntakeServer&) = delete;
  IntakeServer& operator=(const IntakeServer&) = delete;

  int Port() const { return http_.port; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(http_.port) + "/batch"; }
  std::vector<ReceivedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  Script script_;
  mutable std::mutex mu_;
  std::vector<ReceivedRequest> requests_;
  // Last, so that it stops serving before what its handler uses goes away.
  ostrel::testing::RunningHTTPServer<> http_;
};

}  // namespace ostrel::agent::event::testing
