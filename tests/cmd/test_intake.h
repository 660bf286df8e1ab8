#pragma once
// An in-process intake for tests of the real agent: cpp-httplib on 127.0.0.1 answering "/batch"
// with a scripted status, recording every batch it is sent (decoded), and able to go down and come
// back on the same port so that the agent meets refused connections in between.

#include <httplib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/loopback_port.h"
#include "core/value.h"
#include "json/decoder.h"

namespace ostrel::testing {

struct ReceivedBatch {
  std::string intakeKey;
  std::vector<std::string> events;  // the "jsons" strings
  int status = 0;                   // what the intake answered
};

class TestIntake {
 public:
  // Returns the status to answer a batch with; `attempt` counts earlier batches of the same key
  // and the same events (so 0 for a first delivery, 1 for its first retry, ...).
  using Script = std::function<int(const ReceivedBatch& batch, int attempt)>;

  explicit TestIntake(int port) : port_(port) {}
  ~TestIntake() { Down(); }
  TestIntake(const TestIntake&) = delete;
  TestIntake& operator=(const TestIntake&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/batch"; }

  void SetScript(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }

  // Starts listening; false when the port cannot be bound.
  bool Up() {
    Down();
    server_ = std::make_unique<httplib::Server>();
    // Without it every answer on a reused connection waits for the client's delayed ACK (~40 ms).
    server_->set_tcp_nodelay(true);
    server_->Post("/batch",
                  [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    if (!server_->bind_to_port("127.0.0.1", port_)) return false;
    thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
    return true;
  }
  // Stops listening: new connections are refused.
  void Down() {
    if (!server_) return;
    server_->stop();
    thread_.join();
    server_.reset();
  }

  std::vector<ReceivedBatch> Batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  // The events of the batches answered with a 2xx status and the given key, in arrival order.
  std::vector<std::string> Accepted(const std::string& intakeKey) const {
    std::vector<std::string> out;
    for (const ReceivedBatch& b : Batches()) {
      if (b.intakeKey != intakeKey || b.status < 200 || b.status > 299) continue;
      out.insert(out.end(), b.events.begin(), b.events.end());
    }
    return out;
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    ReceivedBatch batch;
    core::Value body;
    if (json::Decode(req.body, body) || !body.IsMap() || !body.Find("intake_key") ||
        !body.Find("intake_key")->IsString() || !body.Find("jsons") || !body.Find("jsons")->IsList()) {
      res.status = 400;
      return;
    }
    batch.intakeKey = body.Find("intake_key")->AsString();
    for (const core::Value& e : body.Find("jsons")->AsList()) {
      if (!e.IsString()) {
        res.status = 400;
        return;
      }
      batch.events.push_back(e.AsString());
    }
    std::lock_guard lock(mu_);
    int attempt = 0;
    for (const ReceivedBatch& b : batches_) {
      if (b.intakeKey == batch.intakeKey && b.events == batch.events) ++attempt;
    }
    batch.status = script_ ? script_(batch, attempt) : 200;
    res.status = batch.status;
    res.set_content("{}", "application/json");
    batches_.push_back(std::move(batch));
  }

  const int port_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  Script script_;
  std::vector<ReceivedBatch> batches_;
};

}  // namespace ostrel::testing
