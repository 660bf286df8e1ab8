#pragma once
// A scripted Medium: answers each path with a configured body or error and records every request.
// Thread-safe.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/cnc/medium.h"

namespace ostrel::agent::cnc::testing {

class FakeMedium : public Medium {
 public:
  struct Request {
    std::string path;
    std::string method;
    std::string body;
  };

  core::Result<std::string> SendBytes(std::string_view path, std::string_view method,
                                      std::string_view body) override {
    std::lock_guard lock(mu_);
    requests_.push_back({std::string(path), std::string(method), std::string(body)});
    auto it = answers_.find(std::string(path));
    if (it == answers_.end()) return core::Error::New("no answer scripted for " + std::string(path));
    if (it->second.err) return it->second.err;
    return it->second.body;
  }

  void Answer(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    answers_[path] = {std::move(body), core::Error()};
  }
  void Fail(const std::string& path, core::Error err) {
    std::lock_guard lock(mu_);
    answers_[path] = {std::string(), std::move(err)};
  }
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t CountFor(const std::string& path) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& r : requests_) n += r.path == path ? 1 : 0;
    return n;
  }

 private:
  struct Scripted {
    std::string body;
    core::Error err;
  };
  mutable std::mutex mu_;
  std::map<std::string, Scripted> answers_;
  std::vector<Request> requests_;
};

}  // namespace ostrel::agent::cnc::testing
