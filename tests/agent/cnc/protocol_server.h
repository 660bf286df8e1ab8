#pragma once
// A scriptable management server on 127.0.0.1 for the command channel's tests: cpp-httplib for
// HTTP, the development server's protocol implementation (through test_server.h) for the sealing.
// Unlike the development server itself it knows the agent's key from the start (no enrolment
// needed) and can be told to answer any payload, status or delay per path. It checks the agent's
// signatures, answers polls (empty, a queued query or a queued payload), accepts enrolments (and
// checks their certificate request), decrypts results, and can be told to answer any status.
//
// Thread-safety: every member is safe from any thread (handlers run on the server's threads).

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/cnc/test_server.h"

namespace ostrel::agent::cnc::testing {

class ProtocolServer {
 public:
  struct Request {
    size_t sequence = 0;  // arrival order across all paths
    std::string path;
    std::string method;
    httplib::Headers headers;
    std::string body;
    int status = 0;       // the status answered
    bool opened = false;  // the body verified and decoded
    TestServer::Opened message;
    std::string csrCommonName;  // enrolments: the CN of a certificate request for the agent's key
  };

  // `agentPublicKey`: the raw Ed25519 key the agent signs with.
  explicit ProtocolServer(std::string agentPublicKey);
  ~ProtocolServer();
  ProtocolServer(const ProtocolServer&) = delete;
  ProtocolServer& operator=(const ProtocolServer&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The next request to `path` is answered with `status` (and no body), before any processing.
  void QueueStatus(const std::string& path, int status);
  // Every request to `path` without a queued status is answered with `status` (0: normal).
  void SetStatus(const std::string& path, int status);
  // The next poll answered normally carries this query (encrypted) or this payload.
  void QueueQuery(const ::cnc::v1::Query& query);
  void QueuePayload(const ::cnc::v1::Payload& payload, bool encrypt);
  // Handlers on `path` wait this long before answering (simulates a slow server).
  void SetDelay(const std::string& path, std::chrono::milliseconds delay);

  std::vector<Request> Requests(const std::string& path = "") const;
  size_t Count(const std::string& path) const;
  // Waits until `n` requests to `path` have been answered; false after `timeout`.
  bool WaitFor(const std::string& path, size_t n,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The most polls handled at the same instant.
  int MaxConcurrentPolls() const;

 private:
  struct Reply {
    ::cnc::v1::Payload payload;
    bool encrypt = false;
  };
  void handle(const httplib::Request& req, httplib::Response& res);
  void finish(Request record);

  const std::string agentPublicKey_;
  httplib::Server http_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  TestServer protocol_;                                      // guarded by mu_
  std::map<std::string, std::deque<int>> queued_;            // guarded by mu_
  std::map<std::string, int> statuses_;                      // guarded by mu_
  std::map<std::string, std::chrono::milliseconds> delays_;  // guarded by mu_
  std::deque<Reply> replies_;                                // guarded by mu_
  std::vector<Request> requests_;                            // guarded by mu_
  size_t sequence_ = 0;                                      // guarded by mu_
  int pollsInFlight_ = 0;                                    // guarded by mu_
  int maxPollsInFlight_ = 0;                                 // guarded by mu_
};

}  // namespace ostrel::agent::cnc::testing
