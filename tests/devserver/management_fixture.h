#pragma once
// The development server's management side on 127.0.0.1 (a port of its own choosing) with results
// written to a file, and the agent's real command channel (key, HTTPMedium, CryptoManager) aimed
// at it. Every answered request is recorded with its status.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/cnc/crypto.h"
#include "agent/cnc/incoming.h"
#include "agent/cnc/medium_http.h"
#include "agent/cnc/result_sender.h"
#include "agent/cnc/signing_key.h"
#include "agent/cnc/temp_dir.h"
#include "agent/config/config.h"
#include "core/log.h"
#include "devserver/management.h"
#include "support/eventually.h"

namespace ostrel::devserver::testing {

inline constexpr const char* kIntakeKey = "intake-key-for-tests";
inline constexpr const char* kSequenceHeader = "X-Test-Sequence";

using ::ostrel::testing::Eventually;

struct Seen {
  size_t sequence = 0;  // arrival order
  std::string path;
  int status = 0;
  std::string body;
  ::cnc::v1::Header header;  // of a sealed request, as sent (unverified)
};

class ManagementFixture : public ::testing::Test {
 protected:
  virtual ManagementOptions options() { return {.IntakeKey = kIntakeKey}; }

  void SetUp() override {
    agent::config::ResetForTest();
    sinkPath_ = (dir_.Path() / "results.jsonl").string();
    sink_ = EventSink::OpenFile(sinkPath_).value();
    management_ = Management::New(options(), *sink_).value();
    management_->Register(http_);
    // The logger runs after the answer has gone out, so a client may act on an answer before it is
    // recorded; counting arrivals lets seen() wait until every arrived request is recorded.
    // The arrival order rides on the answer, since loggers of concurrent requests may run in any order.
    http_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response& res) {
      res.set_header(kSequenceHeader, std::to_string(arrived_.fetch_add(1)));
      return httplib::Server::HandlerResponse::Unhandled;
    });
    http_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      Seen seen{std::stoul(res.get_header_value(kSequenceHeader)), req.path, res.status, req.body, {}};
      ::cnc::v1::SealedMessage sealed;
      if (sealed.ParseFromString(req.body)) seen.header.ParseFromString(sealed.header());
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(seen));
    });
    port_ = http_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    serving_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::yield();

    agentKey_ = agent::cnc::Ed25519PrivateKey::Generate().value();
    std::tie(ctx_, cancel_) = core::WithCancel(core::Context::Background());
    medium_ = newMedium(kIntakeKey, "");
    crypto_ = agent::cnc::NewCryptoManager({agentKey_, nullptr}, medium_).value();
  }

  void TearDown() override {
    stop();
    // The agent's client keeps its connections open; the server would wait for them to idle out.
    crypto_.reset();
    medium_.reset();
    http_.stop();
    if (serving_.joinable()) serving_.join();
    agent::config::ResetForTest();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::shared_ptr<agent::cnc::HTTPMedium> newMedium(const std::string& intakeKey, const std::string& token) {
    return agent::cnc::NewHTTPMedium({intakeKey, token, URL(), ctx_, nullptr}).value();
  }
  std::shared_ptr<agent::cnc::IncomingReader> newReader(core::Duration interval) {
    return agent::cnc::NewIncomingReader({medium_, kIntakeKey, ctx_, nullptr, interval}, crypto_).value();
  }
  std::shared_ptr<agent::cnc::ResultSender> newSender(core::Duration initial, core::Duration maxInterval,
                                                      core::Duration maxElapsed,
                                                      std::shared_ptr<agent::cnc::IncomingReader> reader) {
    agent::cnc::ResultSenderConfig config;
    config.medium = medium_;
    config.backoffInitialInterval = initial;
    config.backoffMaxInterval = maxInterval;
    config.backoffMaxElapsedTime = maxElapsed;
    config.context = ctx_;
    return agent::cnc::NewResultSender(config, crypto_, std::move(reader)).value();
  }

  void start(std::function<void()> body) { tasks_.emplace_back(std::move(body)); }
  // Cancels the agent's context and waits for the started tasks.
  void stop() {
    cancel_();
    tasks_.clear();
  }

  // The requests answered so far, once every request that has arrived is recorded.
  std::vector<Seen> seen(const std::string_view path = "") const {
    EXPECT_TRUE(Eventually([this] {
      std::lock_guard lock(mu_);
      return seen_.size() == arrived_.load();
    }));
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_) {
      if (path.empty() || s.path == path) out.push_back(s);
    }
    std::sort(out.begin(), out.end(), [](const Seen& a, const Seen& b) { return a.sequence < b.sequence; });
    return out;
  }
  size_t answered(std::string_view path, int status) const {
    size_t n = 0;
    for (const auto& s : seen(path)) n += s.status == status ? 1 : 0;
    return n;
  }

  // The lines written to the result sink so far.
  std::vector<std::string> lines() const {
    std::ifstream in(sinkPath_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  log::CaptureForTest logs_{log::Level::kDebug};
  agent::cnc::testing::TempDir dir_;
  std::string sinkPath_;
  std::unique_ptr<EventSink> sink_;
  std::unique_ptr<Management> management_;
  httplib::Server http_;
  int port_ = 0;
  std::thread serving_;

  std::shared_ptr<const agent::cnc::Ed25519PrivateKey> agentKey_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  std::shared_ptr<agent::cnc::HTTPMedium> medium_;
  std::shared_ptr<agent::cnc::CryptoManager> crypto_;
  std::vector<std::jthread> tasks_;

 private:
  std::atomic<size_t> arrived_{0};
  mutable std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
};

}  // namespace ostrel::devserver::testing
