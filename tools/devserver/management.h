#pragma once
// The management side of the development server: the agent-facing endpoints of the command
// channel, speaking the protocol as a real management server does.
//
//   GET  /v1/xdr-agent/cert            the certificate holding the server's Ed25519 signing key
//   POST /v1/xdr-agent/agents/enroll   an enrolment: the certificate request must be signed by the
//                                      agent's Ed25519 key and name the agent certificate name of
//                                      that key, which must also sign the request's header
//   POST /v1/xdr-agent/agents/jobs     a poll: answered with an empty payload or the next query
//                                      queued for that agent (or for any agent)
//   POST /v1/xdr-agent/agents/results  a query's result: decrypted and written to the sink as one
//                                      JSON line
//
// Requests must carry "Authorization: IntakeKey <key>" or "Authorization: Bearer <token>" (401
// otherwise; a configured key or token must match). A poll or result from an agent that has not
// enrolled is answered 449; a bad signature 401; anything malformed, or a result for a transaction
// that carried no query to that agent, 400 with a short reason. Replies to polls echo the nonce and
// are encrypted under the transaction's keys; the server forgets a transaction after an empty
// reply and after a query's final result.
//
// The signing key lives in memory, or in "management_signing_key.pem" (PKCS #8 PEM, mode 0600) in
// the state directory when one is given, so that agents keep trusting a restarted server. Enrolled
// agents, queued queries and transactions live in memory: after a restart agents enrol again on
// their next poll.
//
// Thread-safety: the handlers run on the HTTP server's threads; QueueQuery, ForceStatus and Agents
// may be called from any thread. Lifetime: the object must outlive every server it registered on.

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "devserver/event_sink.h"
#include "devserver/management_protocol.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace ostrel::devserver {

inline constexpr std::string_view kManagementCertPath = "/v1/xdr-agent/cert";
inline constexpr std::string_view kManagementEnrollPath = "/v1/xdr-agent/agents/enroll";
inline constexpr std::string_view kManagementJobsPath = "/v1/xdr-agent/agents/jobs";
inline constexpr std::string_view kManagementResultsPath = "/v1/xdr-agent/agents/results";
inline constexpr std::string_view kManagementKeyFileName = "management_signing_key.pem";

struct ManagementOptions {
  std::string StateDirectory{};  // empty: the signing key lives in memory only
  std::string IntakeKey{};       // empty: any non-empty intake key is accepted
  std::string Token{};           // empty: any non-empty bearer token is accepted
  size_t MaxTransactions = ServerProtocol::kDefaultMaxTransactions;
};

class Management {
 public:
  // Loads or creates the signing key. Fails with the key file's error.
  [[nodiscard]] static core::Result<std::unique_ptr<Management>> New(ManagementOptions options,
                                                                     EventSink& sink);

  Management(const Management&) = delete;
  Management& operator=(const Management&) = delete;

  void Register(httplib::Server& server);

  // Queues `query` for the agent `agentId` (an agent certificate name; it need not have enrolled
  // yet), or for the next agent that polls when `agentId` is empty. Returns the message ID that the
  // agent's results carry. Fails with "query must be provided" or "invalid agent id %q".
  [[nodiscard]] core::Result<std::string> QueueQuery(std::string agentId, std::string query);

  // The next `times` agent requests (any of the four endpoints; every request when `times` <= 0)
  // are answered with `status` and no body before anything else is checked. Status 0 clears; a
  // status outside 100-599 is refused and changes nothing.
  void ForceStatus(int status, int times);

  // The enrolled agents' IDs, sorted.
  std::vector<std::string> Agents() const;
  // How many queries wait for `agentId` ("" for any agent).
  size_t QueuedQueries(const std::string& agentId) const;
  // Transactions whose server key is held (queries delivered and not yet finished).
  size_t OpenTransactions() const { return protocol_.Transactions(); }

  const std::string& CertificatePem() const { return protocol_.Key().CertificatePem(); }

 private:
  struct Queued {
    std::string messageId;
    std::string query;
  };
  struct Delivered {
    std::string agentId;
    std::string messageId;
  };
  // A sealed request from an enrolled agent, checked.
  struct Checked {
    std::string agentId;
    Opened message;
  };
  // Why a request is refused: its status and a short reason.
  struct Refusal {
    int status = 0;
    std::string reason;
  };

  Management(ManagementOptions options, std::shared_ptr<const SigningKey> key, EventSink& sink);

  // Runs `handle` unless a forced status or the credentials decide the answer first.
  void serve(const httplib::Request& req, httplib::Response& res,
             Refusal (Management::*handle)(const httplib::Request&, httplib::Response&));
  bool takeForcedStatus(int* status);
  bool authorized(const std::string& authorization) const;
  std::variant<Checked, Refusal> checkAgentRequest(const std::string& body);

  Refusal handleCert(const httplib::Request& req, httplib::Response& res);
  Refusal handleEnroll(const httplib::Request& req, httplib::Response& res);
  Refusal handleJobs(const httplib::Request& req, httplib::Response& res);
  Refusal handleResults(const httplib::Request& req, httplib::Response& res);

  const ManagementOptions options_;
  EventSink& sink_;
  ServerProtocol protocol_;

  mutable std::mutex mu_;
  std::map<std::string, std::string> agents_;         // guarded by mu_; agent ID to raw public key
  std::map<std::string, std::deque<Queued>> queued_;  // guarded by mu_; "" holds queries for any agent
  std::map<std::string, Delivered> delivered_;        // guarded by mu_; by transaction
  int forcedStatus_ = 0;                              // guarded by mu_; 0: none
  int forcedTimes_ = 0;                               // guarded by mu_; <= 0: until cleared
};

// The JSON line written for one received result.
std::string ResultLine(const std::string& agentId, const std::string& transaction, bool encrypted,
                       const ::cnc::v1::QueryResult& result);

}  // namespace ostrel::devserver
